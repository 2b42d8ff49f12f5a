#ifndef CV_PEERS_STARTD_MACHINEREPORT_H
#define CV_PEERS_STARTD_MACHINEREPORT_H

#include <map>
#include <string>
#include <vector>

#include "config/OutboundTransAction.h"

// What the startd measures of its machine for a report.
struct MachineFacts {
    std::string name;             // the machine; "" for this host
    int cpus = 0;
    long long real_memory_mb = 0;
    long long free_memory_kb = 0;
    long long swap_kb = 0;
    long long disk_kb = 0;        // free in the execute directory
    double load_average = 0;
    std::string state;            // "Idle", "Busy", "Drained"
    std::string arch, opsys;
    std::string run_policy;       // the run policy's stream form, below
};

// The run policy the startd reports: the machine stanza's MACHINE_MODE,
// MAX_STARTERS (the online processors when negative) and CLASS entries
// ("name" or "name(count)"; No_Class when none), each class with the
// initiators `in_use` counts for it.
std::string run_policy_text(const std::string& machine, int cpus, const std::map<std::string, int>& in_use);

// Measures this machine; `execute_dir` is where the disk is measured.
MachineFacts measure_machine(const char* execute_dir, const std::string& state);

// The machine group the report names. A cluster without a machine_group
// stanza of that name has the central manager read it into a scratch group.
inline constexpr const char* kReportGroup = "default";

// The machine's record as the collector forwards it (lib/config/StartdReport.h):
// the group kReportGroup with this machine (a CvMachine in the library's
// stream form), then the end name, as XDR record bytes (record marks in).
std::vector<unsigned char> machine_record(const MachineFacts& facts);

// The startd's report to the central manager's collector port: the route
// word of a forwarded startd record (ForwardStartdInfoTransaction, daemon
// field 3, version 12) and the machine record as one opaque. No answer is
// read. A report that cannot be delivered is tried again at the queue's
// retry delay, at most kReportAttempts times, while it is the newest report
// this process made for its machine: the startd and the central manager are started
// together, and a first report refused by a central manager not yet
// listening would leave the machine unknown for a whole interval. A report
// a newer one follows is dropped, so no older state lands after it.
class MachineReportTransaction : public OutboundTransAction {
public:
    static constexpr int kReportAttempts = 6;

    MachineReportTransaction(std::vector<unsigned char> record, const std::string& machine);
    void do_command() override;
    int reInit(int attempts) override;

private:
    std::vector<unsigned char> record_;
    std::string machine_;
    unsigned long long generation_;
};

#endif
