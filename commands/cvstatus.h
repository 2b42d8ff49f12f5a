#ifndef CV_COMMANDS_CVSTATUS_H
#define CV_COMMANDS_CVSTATUS_H

// cvstatus: the options, the machine records and the listings of the
// machine and cluster levels.

#include <string>
#include <vector>

#include "cmdutil.h"

class CvAdapter;
class CvMachine;
class MachineGroupStatusRecord;
class ClusterStatusRecord;

enum DisplayFormat {
    STATUS_SHORT_FORMAT = 0,
    STATUS_LONG_FORMAT = 1,
    STATUS_USER_F_FORMAT = 2,
    STATUS_USER_R_FORMAT = 3,
    STATUS_ADAPTER_LONG_FORMAT = 4,
    STATUS_MACH_RES_FORMAT = 5,
    STATUS_MACH_MCM_FORMAT = 6,
    STATUS_FLOATING_RES_FORMAT = 7,
    STATUS_SUPER_FORMAT = 8,
};

// At most this many categories in a -f or -r list; each of the 19 may
// stand once, so a longer list is always refused.
inline constexpr int FORMAT_LIST_MAXSIZE = 32;

struct StatusOptions {
    QueryLevel level = CLUSTER_LEVEL;
    DisplayFormat display = STATUS_SHORT_FORMAT;
    int l_option = 0, f_option = 0, r_option = 0, L_option = 0, h_option = 0;
    int a_option = 0, R_option = 0, M_option = 0, F_option = 0, C_option = 0, e_option = 0, T_option = 0;
    int W_option = 0, debug = 0, X_option = 0;
    std::string super_group;  // the -T topology group
    SimpleVector<string> cluster_list;
    char** hostlist = nullptr;
    int format_list[FORMAT_LIST_MAXSIZE] = {};
    int format_list_size = 0;
};

// The pre-pass (-?, -H, -v, -L) and the main pass; every refusal prints its
// message and ends the command.
void status_prepass(int argc, char** argv, StatusOptions& o);
void status_main_pass(int argc, char** argv, StatusOptions& o);
[[noreturn]] void status_usage(int status);
// Says the listing is not offered and ends the command (status 1), giving
// back the configuration it read.
[[noreturn]] void status_not_available(const char* what);

// Reads the "%" categories of a -f or -r list into `codes`: the leading
// words that begin with "%", at most FORMAT_LIST_MAXSIZE of them. 0 when
// every word named a category once; -1 after an invalid, a repeated or a
// 33rd category (each reported) or an empty list.
int GetUserFormatList(char** words, int* codes, int* size);

// What the resource texts of the listing marked, for the footnotes of the
// resource listing.
struct ResourceMarks {
    bool not_scheduled = false;  // "*": the name is not in SCHEDULE_BY_RESOURCES
    bool from_startd = false;    // "+": the total is the one the startd reported
    bool generated = false;      // "<": made automatically
    bool startd_down = false;    // "#": a machine's startd is down
};
// One machine of a one-line listing, reduced to what is printed.
struct MACH_STATUS_SHORT {
    std::string name;
    int schedd_avail = 0, startd_avail = 0;
    std::string schedd_state;
    int schedd_jobq = 0, jobs_scheduled = 0;
    std::string startd_state;
    int startd_jobs_running = 0;
    double load_avg = 0;
    int kbd_idle = 0;
    std::string arch, op_sys;
    long long virt_mem = 0, real_mem = 0, exe_disk = 0;
    int max_tasks = -1, cpus = 0, custom_metric = 0;
    std::string consumable_res;
    std::string cluster_name;
    std::string mcms;  // the modules of a machine with MCM affinity, each line indented 13
    int supernode = -1;
};

MACH_STATUS_SHORT CreateMachStatusShort(CvMachine& m, const std::string& cluster_name);
// The short record with its resource text, for the resource listing: the
// texts joined with one blank, at most 2048 characters unless `widen`.
MACH_STATUS_SHORT CreateMachStatusShort(CvMachine& m, const std::string& cluster_name,
                                        const std::vector<std::string>& schedule_by, ResourceMarks& marks, int widen);
const char* ShortenState(const char* state);
const char* schedd_state_word(int code);
// The startd state as listed: "Drain" becomes "Drained" or "Draining".
std::string startd_state_text(const std::string& state, int tasks_running);
// Architecture, operating system, then name; a missing text compares as
// empty, so the order is strict and weak.
bool Name_Comp(const MACH_STATUS_SHORT& a, const MACH_STATUS_SHORT& b);
// Whether `group` is one of the machine's four topology names:
// "supernode_", "segment_", "shuffle_" or "sector_" and its super node,
// super segment, shuffle-exchange segment or sector as three digits (a
// number of -1 gives no name).
bool in_topology_group(const CvMachine& m, const std::string& group);

// The listings print to the default printer.
void DisplayShortListing(std::vector<MACH_STATUS_SHORT>& records, const StatusOptions& o);
void DisplayUserListing(std::vector<MACH_STATUS_SHORT>& records, const StatusOptions& o);

// One machine of the long listing, reduced to what is printed. Texts the
// machine has no data for stay empty, counts 0.
struct MACH_STATUS_LONG {
    std::string name, full_name, machine_group, island;
    int startd_jobs_running = 0, schedd_avail = 0, startd_avail = 0;
    std::string startd_state, op_sys, arch;
    std::string start_expr, suspend_expr, continue_expr, vacate_expr, kill_expr, machine_mode;
    std::string mach_prio, sys_prio;
    long long virt_mem = 0, exe_disk = 0, tmp = 0, real_mem = 0, total_real_mem = 0;
    int entered_cur_state = 0, kbd_idle = 0;
    double load_avg = 0;
    long long free_real_memory = 0, pages_freed = 0, pages_scanned = 0, pages_paged_in = 0, pages_paged_out = 0;
    long long large_page_size = 0, large_page_count = 0, large_page_free = 0;
    std::string config_classes, avail_classes, draining_classes, drained_classes;
    std::string pool_list, switch_connectivity, adapter_list, feature_list, consumable_res, mcms, rset_sup_type;
    int max_tasks = -1, max_dstg_tasks = 0, prestarted_starters = 0, config_time_stamp = 0, cpus = 0;
    double speed = 0, master_mach_prio = 0;
    std::string subnet;
    int custom_metric = 0;
    int schedd_running = 0, schedd_pending = 0, schedd_starting = 0, schedd_idle = 0, schedd_unexpanded = 0;
    int schedd_held = 0, schedd_removed = 0, schedd_removed_pending = 0, schedd_completed = 0, schedd_jobq = 0;
    std::string schedd_state;
    int time_stamp = 0;
    std::string step_ids, reservation_ids;
    int reservation_permitted = 0;
    std::string cluster_name, smt_state;
    std::string supported_power_frequency;
    int current_power_frequency = 0, energy_aware_enabled = 0;
};

MACH_STATUS_LONG CreateMachStatusLong(CvMachine& m, const std::string& cluster_name,
                                      const std::vector<std::string>& schedule_by, ResourceMarks& marks);
void DisplayLongFormat(const MACH_STATUS_LONG& r);
// The separator line between the machines of the long and adapter listings.
void DisplayMachineSeparator();
// The adapter listing of one machine, after its separator line.
void DisplayAdapterLongFormat(CvMachine& m);
void DisplayMachineResourceFormat(const std::vector<MACH_STATUS_SHORT>& records, const ResourceMarks& marks, int widen);
void DisplayMCMFormat(const std::vector<MACH_STATUS_SHORT>& records);

// The switch networks of the machine's switch adapters (the members of its
// aggregate adapters when it has one) as "network:connected" entries, one
// per network in order of first appearance, joined by ",".
std::string MachineConnectivityInfo(CvMachine& m);
// The consumable resources of the machine, each "name(available,total)"
// with its marks ("*" for a name not in `schedule_by`, "+" for a total the
// startd reports), once each, in list order; ConsumableCpus on a machine
// with a CPU set support type lists its free and all CPUs.
std::vector<std::string> resource_texts(CvMachine& m, const std::vector<std::string>& schedule_by,
                                        ResourceMarks& marks);
// The machine's SCHEDULE_BY_RESOURCES names.
std::vector<std::string> schedule_by_resources();
// The multi-chip modules of a machine with MCM affinity, one line each;
// empty otherwise.
std::string mcm_text(CvMachine& m);
// The text form of an adapter: "name(network type,interface)", a switch
// adapter's also with its network and whether it is ready.
std::string adapter_text(const CvAdapter& a);
std::string load_text(double load);

// The cluster summary and long listing, from the cluster record of the
// cluster query: its totals and its unavailable and absent machines.
struct ClusterStatus {
    int total_machine = 0, absent_machine = 0;
    int schedd_total = 0, schedd_avail = 0, job_steps_in_queue = 0;
    int startd_total = 0, startd_avail = 0, tasks_running = 0;
    int startd_down = 0, startd_drained = 0, startd_draining = 0, startd_flush = 0, startd_suspend = 0;
    int schedd_down = 0, schedd_drained = 0, schedd_draining = 0;
    std::vector<std::string> unavailable_names, unavailable_schedd, unavailable_startd;
    std::vector<std::string> absent_names;
    std::string central_manager;
};

// The central manager lines: the defined one, or the defined one unusable
// and the serving one.
void central_manager_lines(const std::string& active_cm, const std::string& defined_cm);

ClusterStatus CreateClusterStatus(const ClusterStatusRecord& cluster);
void DisplayClusterShortFormat(const ClusterStatus& c, const std::string& active_cm, const std::string& defined_cm);
void DisplayClusterLongFormat(const ClusterStatus& c, const std::string& active_cm, const std::string& defined_cm,
                              int widen);

// ---- machine groups ----

// One row of the machine-group table.
struct MACHINE_GROUP_STATUS_SHORT {
    std::string machine_group_name;
    int schedd_avail = 0, schedd_total = 0, schedd_total_job_steps = 0, jobs_scheduled = 0;
    int startd_avail = 0, startd_total = 0, startd_total_running_tasks = 0, number_of_machines = 0;
};

// One machine group of the long listing. The configured fields the group
// stanza does not carry stay empty or 0.
struct MACHINE_GROUP_STATUS_LONG {
    std::string name, machine_list;
    int number_of_machines = 0;
    std::string configured_classes, pool, feature;
    int max_starters = 0, max_dstg_starters = 0, prestarted_starters = 0;
    double speed = 0;
    std::string machine_mode;
    int reservation_permitted = 0;
    std::string region, explicitly_defined;
    int startd_avail = 0;
    std::string state;
    int running_tasks = 0, schedd_avail = 0;
    std::string schedd_state;
    int schedd_running = 0, pending = 0, starting = 0, idle = 0, unexpanded = 0, held = 0, removed = 0;
    int remove_pending = 0, completed = 0, total_jobs = 0;
    std::string island;
};

MACHINE_GROUP_STATUS_SHORT CreateMachineGroupStatusShort(const MachineGroupStatusRecord& group);
// The "OTHERS" row: the machines that belong to no machine group.
MACHINE_GROUP_STATUS_SHORT CreateMachineGroupStatusShort(const std::vector<CvMachine*>& machines);
void DisplayMachineGroupShortFormat(const std::vector<MACHINE_GROUP_STATUS_SHORT>& records, int widen);
MACHINE_GROUP_STATUS_LONG CreateMachineGroupStatusLong(const MachineGroupStatusRecord& group);
// The group's lines after the separator line.
void DisplayMachineGroupLongFormat(const MACHINE_GROUP_STATUS_LONG& r);

// ---- topology ----

// The machines of one super node, or of one super segment,
// shuffle-exchange segment or sector; empty while no machine counts there.
struct SUPER_STATUS {
    std::string group;
    int machs_num = 0, idle_machs = 0;
};
inline constexpr int STATUS_BUFFER_SIZE = 512;
inline constexpr int ACROSS_SLOTS = 6;

// The machines per super node (512 slots) and per segment, shuffle and
// sector (6 slots each); a number without a slot (-1, negative, too large)
// counts nowhere.
struct TopologyCounts {
    std::vector<SUPER_STATUS> super_nodes = std::vector<SUPER_STATUS>(STATUS_BUFFER_SIZE);
    std::vector<SUPER_STATUS> across[3] = {std::vector<SUPER_STATUS>(ACROSS_SLOTS),
                                           std::vector<SUPER_STATUS>(ACROSS_SLOTS),
                                           std::vector<SUPER_STATUS>(ACROSS_SLOTS)};
    void count_super_node(const CvMachine& m);
    void count_across(const CvMachine& m);
};
void DisplaySuperFormat(const TopologyCounts& counts);
void DisplayAcrossSuperFormat(const TopologyCounts& counts);

// ---- energy ----

struct ENERGY_COEFFICIENTS {
    double power_frequency = 0;
    double power_factor_a = 0, power_factor_b = 0, power_factor_c = 0, power_factor_d = 0, power_factor_e = 0,
           power_factor_f = 0;
};
// The coefficient table of one cluster as the energy listing prints it.
void DisplayEnergyCoeffsStatusShort(const std::vector<ENERGY_COEFFICIENTS>& table);

#endif
