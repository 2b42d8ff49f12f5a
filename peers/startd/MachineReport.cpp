/*
 * Builds a machine's status report and sends it to the central manager. Measured facts and the run
 * policy text are gathered in a MachineFacts, which is encoded into a self-contained byte record;
 * a transaction then carries those bytes, so a retry sends the same snapshot and measures nothing
 * again. Creating a transaction also registers it as its machine's newest report in a table shared
 * under a mutex. The retry decision consults that table, so reports for one machine must be
 * created in the order their facts were taken.
 */
#include "MachineReport.h"

#include <stdlib.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <mutex>

#include "StarterOrder.h"
#include "config/ConfigKeywords.h"
#include "config/CvConfig.h"
#include "config/CvMachine.h"
#include "config/StartdReport.h"
#include "fwork/RouteWords.h"
#include "sdo/CvFieldIds.h"
#include "sdo/CvStream.h"
#include "sdo/Element.h"
#include "sdo/datum.h"

// A probe that fails leaves its fields at the defaults of MachineFacts, so a zero can also mean
// "not measured". The name and run_policy stay empty here.
MachineFacts measure_machine(const char* execute_dir, const std::string& state) {
    MachineFacts f;
    f.cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    struct sysinfo si{};
    if (sysinfo(&si) == 0) {
        f.real_memory_mb = static_cast<long long>(si.totalram) * si.mem_unit / (1024 * 1024);
        // The kernel counts memory in units of mem_unit bytes: 2048 free units of 4096 bytes give
        // 8192 KB. The cast comes first so that the product is computed in 64 bits.
        f.free_memory_kb = static_cast<long long>(si.freeram) * si.mem_unit / 1024;
        f.swap_kb = static_cast<long long>(si.totalswap) * si.mem_unit / 1024;
    }
    struct statvfs vfs{};
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize, so space
    // reserved for root is left out.
    if (execute_dir && statvfs(execute_dir, &vfs) == 0)
        f.disk_kb = static_cast<long long>(vfs.f_bavail) * vfs.f_frsize / 1024;
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) f.load_average = load[0];
    utsname u{};
    if (uname(&u) == 0) {
        f.arch = u.machine;
        f.opsys = u.sysname;
    }
    f.state = state;
    return f;
}

std::string run_policy_text(const std::string& machine, int cpus, const std::map<std::string, int>& in_use) {
    KeywordValues values;
    values.init_defaults(CvMachine::keyword_table());
    CvConfig::machine_keywords(string(machine.c_str()), values);
    const long configured = values.number(CvMachine::K_MAX_STARTERS);
    // Only a negative setting falls back to the processor count; a configured 0 stays 0.
    const int max_starters = configured < 0 ? cpus : static_cast<int>(configured);
    std::string out = std::string("mode ") + values.text(CvMachine::K_MACHINE_MODE).data();
    out += "\nstarters " + std::to_string(max_starters) + " 0\ntasks -1 -1";
    std::vector<std::string> entries;
    const Vector<string>& list = values.list(CvMachine::K_CLASS);
    for (int i = 0; i < list.size(); ++i) entries.push_back(list[i].data());
    if (entries.empty()) entries.push_back(kDefaultClass);
    for (const std::string& entry : entries) {
        std::string name = entry;
        int count = max_starters;
        const size_t open = entry.find('(');
        // With 8 starters, "small(3)" gives name "small" and count 3, while plain "small" gets 8.
        // An entry that starts with '(' or lacks the final ')' is kept whole as a name.
        if (open != std::string::npos && open > 0 && entry.back() == ')') {
            name = entry.substr(0, open);
            count = std::atoi(entry.c_str() + open + 1);
        }
        // The lookup uses the name without its count, so the keys of in_use must be bare class
        // names.
        auto used = in_use.find(name);
        out += "\nclass " + name + " 0 " + std::to_string(count) + " " +
               std::to_string(used == in_use.end() ? 0 : used->second);
    }
    return out + "\nstart ";
}

std::vector<unsigned char> machine_record(const MachineFacts& facts) {
    CvMachine m;
    m.init(facts.name.empty() ? official_hostname() : string(facts.name.c_str()));
    m.set_architecture(string(facts.arch.c_str()));
    m.set_opsys(string(facts.opsys.c_str()));
    m.set_disk(facts.disk_kb);
    m.set_load_average(facts.load_average);
    m.set_free_real_memory(facts.free_memory_kb);
    m.set_startd_state(string(facts.state.c_str()));
    m.set_startd_running(1);
    m.set_startd_enteredstate(static_cast<int>(time(nullptr)));
    m.insert(CV_VarMachineCpus, Element::allocate_int(facts.cpus));
    m.insert(CV_VarMachineRealMemory, Element::allocate_int64(facts.real_memory_mb));
    if (!facts.run_policy.empty()) m.insert(CV_VarRunPolicy, Element::allocate_string(string(facts.run_policy.c_str())));

    // The forwarded form: one group of one machine, then the end name, as
    // XDR records the collector's worker reads back.
    CvStream out(XDR_ENCODE);
    // Stays empty when encoding fails; that is the caller's only sign of failure.
    std::vector<unsigned char> bytes;
    if (!startd_report::encodeGroup(out, string(kReportGroup), {&m}) || !startd_report::encodeEnd(out) ||
        !out.endofrecord(TRUE))
        return bytes;
    datum d = out.take_bytes();
    bytes.assign(reinterpret_cast<unsigned char*>(d.dptr), reinterpret_cast<unsigned char*>(d.dptr) + d.dsize);
    // The encoded buffer belongs to this function once taken, and is released after the copy.
    free(d.dptr);
    return bytes;
}

namespace {
// The newest report made for each machine this process reports (one, or
// each emulated machine).
std::mutex newest_mtx;
std::map<std::string, unsigned long long> newest_report;
// One counter serves all machines. It is incremented before use, so generations start at 1 and
// never match the 0 that a lookup creates for an unknown machine.
unsigned long long last_generation = 0;

unsigned long long newReport(const std::string& machine) {
    std::lock_guard<std::mutex> hold(newest_mtx);
    return newest_report[machine] = ++last_generation;
}

bool isNewest(const std::string& machine, unsigned long long generation) {
    std::lock_guard<std::mutex> hold(newest_mtx);
    return newest_report[machine] == generation;
}
}  // namespace

MachineReportTransaction::MachineReportTransaction(std::vector<unsigned char> record, const std::string& machine)
    : OutboundTransAction(ForwardStartdInfoTransaction, CvStreamSocket),
      record_(std::move(record)),
      machine_(machine),
      generation_(newReport(machine)) {
    setDaemonKind(CV_XactCM);
    setProtocolVersion(12);
}

// Attempts 0 to 5 are retried while the report is newest; 6 drops it.
int MachineReportTransaction::reInit(int attempts) {
    return attempts < kReportAttempts && isNewest(machine_, generation_) ? RETRY : DEQUEUE;
}

void MachineReportTransaction::do_command() {
    // The datum points into record_ without copying, so the bytes remain for another attempt.
    datum d{reinterpret_cast<char*>(record_.data()), static_cast<int>(record_.size())};
    noteResult(stream->route(&d) && stream->endofrecord(TRUE));
}
