#ifndef CV_COMMANDS_CVSTATUS_SUMMARY_H
#define CV_COMMANDS_CVSTATUS_SUMMARY_H

// The machine summary that follows cvstatus's standard and -f machine
// listings when no host list narrowed them.

#include <string>
#include <unordered_map>
#include <vector>

#include "cvstatus.h"

class ClusterStatusRecord;

// One name of the cluster's machine list, with what its record showed.
struct SummaryEntry {
    std::string name;
    bool submit_only = false, cm_present = false;
    int schedd_avail = 0, startd_avail = 0, schedd_jobq = 0, startd_jobs_running = 0;
};

// The machines of one architecture and operating system ("arch/opsys", or
// "Unknown Arch" when a machine reports neither).
struct ArchOpsysEntry {
    std::string arch_opsys;
    int machine_total = 0, schedd_jobq_total = 0, startd_jobs_running_total = 0;
};

struct MachineSummary {
    std::vector<SummaryEntry> machines;
    // In order of first appearance, "Unknown Arch" first.
    std::vector<ArchOpsysEntry> arch_opsys;
    // Machines that reported without being on the machine list.
    std::vector<std::string> non_admin_machines;
    // The entries of `machines` by their first name label in lower case
    // (every name that names the same machine has the same one), in list
    // order; made by the first update.
    std::unordered_map<std::string, std::vector<size_t>> by_first_label;
    size_t indexed = 0;
};

// An entry for every name of the cluster record's machine list that the
// configuration knows (with -D, a line for each one it does not).
MachineSummary CreateMachStatusSummary(const ClusterStatusRecord& cluster, int debug);
// Marks the record's machine present, or notes it as not on the list.
void UpdateMachStatusSummary(const MACH_STATUS_SHORT& r, MachineSummary& summary);
// Counts the record's machine under its architecture and operating system.
void AppendToArchOpsysSummary(const MACH_STATUS_SHORT& r, MachineSummary& summary);
void DisplaySummary(const MachineSummary& summary, const std::string& active_cm, const std::string& defined_cm,
                    const std::string& scheduler, const std::string& cluster_name);

#endif
