#ifndef CM_CMMACHINEGROUP_H
#define CM_CMMACHINEGROUP_H

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "MachineSummary.h"
#include "config/MachineResources.h"
#include "thread/Semaphore.h"
#include "util/BitVector.h"
#include "util/Hashtable.h"
#include "util/string.h"

class cmMachine;
class Machine_Allocation;

// Machines that agree in every attribute that can decide a placement, so
// that a check made on one member stands for the others. The group keeps a
// snapshot of its first machine (init) and its six summaries, its members
// (each holding a reference on the group, the group one on each) and the
// members whose new startd report is not regrouped yet (pending).
//
// The group's operations take no lock but ref_lock; the regrouping holds the
// machine's lock and the group's `lock` exclusively while it tests and
// changes membership, readers of the members hold `lock` shared.
class cmMachineGroup {
public:
    using iterator = std::optional<Hashtable<int, cmMachine*>::iterator>;

    cmMachineGroup();
    virtual ~cmMachineGroup();
    cmMachineGroup(const cmMachineGroup&) = delete;
    cmMachineGroup& operator=(const cmMachineGroup&) = delete;

    virtual int get_ref(const char* label);
    // Destroys the group when the last reference goes.
    virtual int rel_ref(const char* label);
    virtual int display_ref();

    // Names the group (numbers start at 1 and no two groups share one; a
    // group initialised again keeps its number) and takes the snapshot and
    // the summaries of `m`; the group must be empty.
    void init(cmMachine& m);

    // Whether a machine in no group can join (dynamic, static, then
    // configuration), and whether a member still belongs (configuration is
    // tested only on joining).
    bool canGroup(cmMachine* m);
    bool isIn(cmMachine* m);
    bool isGroupable_static(cmMachine* m);
    bool isGroupable_dynamic(cmMachine* m);
    bool isGroupable_config(cmMachine* m);

    void addMachine(cmMachine* m);
    void delMachine(cmMachine* m);
    void setPending(cmMachine* m);
    void unsetPending(cmMachine* m);
    bool isPending(cmMachine* m) const;
    bool isGrouped(cmMachine* m) const;
    // How many times a member joined or left any group or had its pending
    // mark set or cleared: a reader that finds the same count before and
    // after its reads of the groups saw their members and marks unchanged.
    static uint64_t membershipChanges();

    cmMachine* getFirstMachine(iterator& it);
    cmMachine* getNextMachine(iterator& it);

    void cleanAllSummary();

    // Whether the cluster enforces consumable-resource usage. The cluster
    // configuration carries no such setting yet: until it does the startd
    // intake's caller sets it here (off by default).
    static void setClusterEnforcesConsumables(bool on);
    static bool clusterEnforcesConsumables();

    const string& getName() const { return name; }
    int getIndex() const { return index; }
    int getCount() const { return countAll; }
    int getCountExclusive() const { return countExclusive; }
    Semaphore& groupLock() { return lock; }
    bool enforceResources() const { return _enforceResources; }
    bool enforceCpu() const { return _enforceCpu; }
    bool enforceMemory() const { return _enforceMemory; }
    bool enforceVMemory() const { return _enforceVMemory; }
    bool enforceLargePageMemory() const { return _enforceLargePageMemory; }
    RSetSupportType get_rset_support_type() const { return _rset_support_type; }
    const string& get_architecture() const { return architecture; }
    int get_cpus() const { return cpus; }
    int get_custom_metric() const { return custom_metric; }
    double get_machine_speed() const { return machine_speed; }
    int get_master_node_exclusive() const { return master_node_exclusive; }
    const string& get_opsys() const { return opsys; }
    int64_t get_real_memory() const { return real_memory; }
    bool check_state_avail() const { return state_avail; }
    int64_t get_large_page_size() const { return large_page_size; }
    int64_t get_large_page_count() const { return large_page_count; }
    int64_t get_total_real_memory() const { return total_real_memory; }
    SmtStateType get_smt_state() const { return smt_state; }
    const string& level() const { return level_buffer; }
    const string& get_machine_mode() const { return machine_mode; }
    int get_max_tasks_per_machine() const { return max_tasks_per_machine; }
    int get_dstg_max_tasks_per_machine() const { return dstg_max_tasks_per_machine; }
    const string& getSTARTExpr() const { return strStartExpr; }
    int getPCoreMgrSiblingCnt() const { return pcoreMgrSiblingCnt; }
    const ResourceListSummary_t& getResourceListSummary() const;
    const AdapterSummary_t& getAdapterSummary() const;
    const McmMgrSummary_t& getMcmMgrSummary() const;
    const FeatureListSummary_t& getFeatureListSummary() const;
    const PoolListSummary_t& getPoolListSummary() const;
    const RunclassSummary_t& getRunclassSummary() const;

    // Node selection's sample allocations; nothing fills them until node
    // selection is built, so they stay null.
    std::vector<Machine_Allocation*> sampleMachAllocs = std::vector<Machine_Allocation*>(2, nullptr);
    std::vector<int> byNode_isQualified = std::vector<int>(2, -255);
    int free_machine_slots = -1;

private:
    // The mark of log lines: 'E' for an exclusive machine, else 'S'.
    static char mark(cmMachine* m);
    bool differs(const char* getter) const;
    template <class V>
    bool attributeDiffers(const char* getter, const V& mine, const V& group) const;

    string name = "UNKNOWN";
    int index = 0;
    Semaphore lock;
    BitArray machines;
    BitArray pendingMachines;
    Hashtable<int, cmMachine*> htMachines;
    int countAll = 0;
    int countExclusive = 0;
    Semaphore ref_lock;
    int ref_count = 0;
    bool _enforceResources = false;
    bool _enforceCpu = false;
    bool _enforceMemory = false;
    bool _enforceVMemory = false;
    bool _enforceLargePageMemory = false;
    RSetSupportType _rset_support_type = RSET_NONE;
    string architecture = "UNKNOWN";
    int cpus = 0;
    int custom_metric = 0;
    double machine_speed = 1.0;
    int master_node_exclusive = 0;
    string opsys = "UNKNOWN";
    int64_t real_memory = 0;
    bool state_avail = false;
    int64_t large_page_size = 0;
    int64_t large_page_count = 0;
    int64_t total_real_memory = 0;
    SmtStateType smt_state = SMT_NOT_SUPPORT;
    string level_buffer = "UNKNOWN";
    string machine_mode = "UNKNOWN";
    int max_tasks_per_machine = 0;
    int dstg_max_tasks_per_machine = 0;
    string strStartExpr;
    int pcoreMgrSiblingCnt = 0;
    std::unique_ptr<ResourceListSummary_t> p_rlSummary;
    std::unique_ptr<AdapterSummary_t> p_adpSummary;
    std::unique_ptr<McmMgrSummary_t> p_mcmMgrSummary;
    std::unique_ptr<FeatureListSummary_t> p_flSummary;
    std::unique_ptr<PoolListSummary_t> p_plSummary;
    std::unique_ptr<RunclassSummary_t> p_runclassSummary;
};

#endif
