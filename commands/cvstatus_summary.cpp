// The machine summary after the standard and -f machine listings: the
// machines per architecture and operating system, the serving central
// manager and the scheduler, and which machines of the cluster's machine
// list are submit-only, absent, or present without being on the list.
#include "cvstatus_summary.h"

#include <cctype>
#include <cstdio>

#include "util/Printer.h"
#include "config/CvCluster.h"
#include "config/CvMachine.h"
#include "config/Machine.h"
#include "job/ClusterStatusRecord.h"

namespace {

// Gathers machine totals and presence over many records and prints them at the end.
// CreateMachStatusSummary must come first, since it makes the entries that UpdateMachStatusSummary
// looks for; a record without an entry is noted as not on the list. AppendToArchOpsysSummary
// counts the same records in separate totals and does not depend on the update. DisplaySummary
// only reads the result, so it belongs after the last record.
const char* const kUnknownArch = "Unknown Arch";

// Both parts must be missing for the unknown key. A record with only the architecture "A" gets
// "A/" and a row of its own.
std::string arch_opsys_key(const MACH_STATUS_SHORT& r) {
    if (r.arch.empty() && r.op_sys.empty()) return kUnknownArch;
    return r.arch + "/" + r.op_sys;
}

// "Node1.a.b" gives "node1"; a name without a dot is taken whole.
std::string first_label(const std::string& name) {
    std::string label = name.substr(0, name.find('.'));
    // The cast to unsigned char is needed because tolower is undefined for negative char values
    // other than EOF.
    for (char& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return label;
}

bool submit_only_in_configuration(const char* name) {
    Machine* m = Machine::find_machine(name);
    if (!m) return false;
    const auto* configured = dynamic_cast<CvMachine*>(m);
    // The flag is read before rel_ref, as the object must not be used after its reference is given
    // back. A Machine that is not a CvMachine counts as not submit-only.
    const bool submit_only = configured && configured->get_submit_only();
    m->rel_ref(nullptr);
    return submit_only;
}

// Callers check for an empty list first; with no names the plural heading would stand alone.
void names_with_heading(const std::vector<std::string>& names, int one_number, const char* one, int many_number,
                        const char* many, bool counted) {
    if (names.size() == 1)
        dprintfx(CMD_MSG, 17, one_number, one);
    else if (counted)
        dprintfx(CMD_MSG, 17, many_number, many, static_cast<int>(names.size()));
    else
        dprintfx(CMD_MSG, 17, many_number, many);
    for (const std::string& name : names) dprintfx(CMD_MSG, 17, 6, "%1$s\n", name.c_str());
}

}  // namespace

MachineSummary CreateMachStatusSummary(const ClusterStatusRecord& cluster, int debug) {
    MachineSummary summary;
    // Put in first so that the unknown group leads the list; DisplaySummary hides it while its
    // count is zero.
    summary.arch_opsys.push_back({kUnknownArch});
    for (int i = 0; i < cluster.machines.size(); ++i) {
        const char* name = cluster.machines[i].data();
        Machine* m = Machine::find_machine(name);
        if (!m) {
            if (debug) dprintfx(D_ALWAYS, "Cannot locate machine %s in configuration file.\n", name);
            continue;
        }
        // The lookup only shows that the name is known, so its reference is released at once. Each
        // path that finds a machine has to release it.
        m->rel_ref(nullptr);
        SummaryEntry entry;
        entry.name = name;
        entry.submit_only = submit_only_in_configuration(name);
        summary.machines.push_back(entry);
    }
    return summary;
}

// Indexing resumes at summary.indexed, so entries appended later are picked up by the next update.
// The map holds positions in machines, which means entries must not be removed or reordered once
// indexed.
void UpdateMachStatusSummary(const MACH_STATUS_SHORT& r, MachineSummary& summary) {
    // A hash of the first label finds the candidates at once: a scan of the
    // list for each reporting machine is quadratic on a large cluster.
    for (; summary.indexed < summary.machines.size(); ++summary.indexed)
        summary.by_first_label[first_label(summary.machines[summary.indexed].name)].push_back(summary.indexed);
    const auto bucket = summary.by_first_label.find(first_label(r.name));
    if (bucket != summary.by_first_label.end()) {
        for (size_t i : bucket->second) {
            SummaryEntry& e = summary.machines[i];
            // Sharing a first label is not enough: "a.x" and "a.y" land in the same bucket, and
            // nameCompare decides between them.
            if (Machine::nameCompare(e.name.c_str(), r.name.c_str()) != 0) continue;
            e.cm_present = true;
            e.schedd_avail = r.schedd_avail;
            e.startd_avail = r.startd_avail;
            e.schedd_jobq = r.schedd_jobq;
            e.startd_jobs_running = r.startd_jobs_running;
            return;
        }
    }
    summary.non_admin_machines.push_back(r.name);
}

void AppendToArchOpsysSummary(const MACH_STATUS_SHORT& r, MachineSummary& summary) {
    const std::string key = arch_opsys_key(r);
    ArchOpsysEntry* entry = nullptr;
    for (ArchOpsysEntry& e : summary.arch_opsys)
        if (e.arch_opsys == key) entry = &e;
    if (!entry) {
        summary.arch_opsys.push_back({key});
        // Taken anew after push_back, which may move the whole vector.
        entry = &summary.arch_opsys.back();
    }
    entry->machine_total += 1;
    entry->schedd_jobq_total += r.schedd_jobq;
    entry->startd_jobs_running_total += r.startd_jobs_running;
}

void DisplaySummary(const MachineSummary& summary, const std::string& active_cm, const std::string& defined_cm,
                    const std::string& scheduler, const std::string& cluster_name) {
    ArchOpsysEntry total;
    for (const ArchOpsysEntry& e : summary.arch_opsys) {
        total.machine_total += e.machine_total;
        total.schedd_jobq_total += e.schedd_jobq_total;
        total.startd_jobs_running_total += e.startd_jobs_running_total;
        if (e.arch_opsys == kUnknownArch && e.machine_total == 0) continue;
        // The key is both padded and cut to 22 characters, so a long one cannot shift the number
        // columns.
        dprintfx(CMD_MSG, 17, 234, "%1$-22.22s  %2$5d machines  %3$5d  jobs  %4$5d  running tasks\n",
                 e.arch_opsys.c_str(), e.machine_total, e.schedd_jobq_total, e.startd_jobs_running_total);
    }
    dprintfx(CMD_MSG, 17, 235, "Total Machines          %1$5d machines  %2$5d  jobs  %3$5d  running tasks\n",
             total.machine_total, total.schedd_jobq_total, total.startd_jobs_running_total);
    dprintfx(D_ALWAYS, "\n");
    central_manager_lines(active_cm, defined_cm);
    // The scheduler is named only while the serving central manager is the defined one, compared
    // as exact strings.
    if (active_cm == defined_cm) dprintfx(CMD_MSG, 17, 127, "The %1$s scheduler is in use\n\n", scheduler.c_str());
    if (!cluster_name.empty()) {
        dprintfx(CMD_MSG, 17, 151, "Cluster name is %1$s\n", cluster_name.c_str());
        dprintfx(D_ALWAYS, "\n");
    }
    std::vector<std::string> submit_only, absent;
    for (const SummaryEntry& e : summary.machines) {
        // A submit-only machine is never listed as absent, whether it reported or not. The active
        // central manager is also exempt, by nameCompare.
        if (e.submit_only)
            submit_only.push_back(e.name);
        else if (!e.cm_present && Machine::nameCompare(e.name.c_str(), active_cm.c_str()) != 0)
            absent.push_back(e.name);
    }
    if (!submit_only.empty()) {
        names_with_heading(submit_only, 78, "The following machine is marked SUBMIT_ONLY\n", 79,
                           "The following machines are marked SUBMIT_ONLY\n", false);
        dprintfx(D_ALWAYS, "\n");
    }
    if (!absent.empty()) {
        names_with_heading(absent, 80, "The following machine is absent\n", 81,
                           "The following %1$d machines are marked absent\n", true);
        dprintfx(D_ALWAYS, "\n");
    } else {
        // Printed when every entry is submit-only, has reported or is the active central manager.
        dprintfx(CMD_MSG, 17, 2, "All machines on the machine_list are present.\n");
    }
    if (!summary.non_admin_machines.empty()) {
        dprintfx(D_ALWAYS, "\n");
        names_with_heading(summary.non_admin_machines, 83,
                           "The following machine is present, but not on the machine_list.\n", 84,
                           "The following %1$d machines are present, but not on the machine_list.\n", true);
    }
}
