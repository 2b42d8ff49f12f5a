// Machine groups: naming and the snapshot of the first machine, the three
// groupability predicates and the membership bookkeeping. The predicates
// compare a machine's own summaries (built on demand) with the group's and
// stop at the first difference, which is logged under D_CM. Regrouping
// itself is the backfill scheduler's.
#include "cmMachineGroup.h"

#include <atomic>
#include <cmath>

#include "cmMachine.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

// Groups form around a first machine. init copies that machine's attributes and takes over its
// summaries, canGroup compares a candidate with this snapshot, and addMachine records the member
// in a bit array, a hash table and two counters. isIn repeats the dynamic and static tests for a
// member, and delMachine undoes what addMachine did. Group and member hold references on each
// other, so membership keeps both alive and leaving can destroy either one. The group number, the
// enforcement switch and the change counter are atomics shared by all groups, while a group's own
// reference count is guarded by its ref_lock.
std::atomic<int> next_group_number{1};
// While this is false, isGroupable_config accepts a machine without looking at its enforce flags.
std::atomic<bool> cluster_enforces_consumables{false};
// One counter for all groups together, so a change in one group also shows to a reader interested
// in another.
std::atomic<uint64_t> membership_changes{0};

string text_of(const string& v) { return v; }
string text_of(int v) {
    string s;
    s.sprintf("%d", v);
    return s;
}
// The cast fits the argument to %lld whatever type the platform uses for int64_t.
string text_of(int64_t v) {
    string s;
    s.sprintf("%lld", static_cast<long long>(v));
    return s;
}
// Six decimals are printed but attributeDiffers compares the full values, so speeds 1.0 and
// 1.0000001 differ although the log shows 1.000000 for both.
string text_of(double v) {
    string s;
    s.sprintf("%f", v);
    return s;
}
string text_of(bool v) { return v ? string("1") : string("0"); }

// Holds ref_lock for the length of a scope. It keeps a reference to the semaphore and unlocks
// through it at the end, so the scope must close before the group that owns the semaphore is
// deleted.
class RefHold {
public:
    RefHold(Semaphore& l, const char* fn, int line) : lock_(l), fn_(fn), line_(line) {
        lockNamedWrite(&lock_, "cmMachineGroup ref_lock", fn_, line_);
    }
    ~RefHold() { unlockNamed(&lock_, "cmMachineGroup ref_lock", fn_, line_); }

private:
    Semaphore& lock_;
    const char* fn_;
    int line_;
};

}  // namespace

void cmMachineGroup::setClusterEnforcesConsumables(bool on) { cluster_enforces_consumables.store(on); }
bool cmMachineGroup::clusterEnforcesConsumables() { return cluster_enforces_consumables.load(); }

cmMachineGroup::cmMachineGroup()
    : lock(1, 0, Semaphore::SEM_DEFAULT),
      machines(32, 0),
      pendingMachines(32, 0),
      ref_lock(1, 0, Semaphore::SEM_DEFAULT) {
    dprintfx(D_CM, "new cmMachineGroup %p\n", static_cast<void*>(this));
}

cmMachineGroup::~cmMachineGroup() {
    // Members hold references on the group, so members are left only when
    // the references were not balanced: they are let go without touching
    // this group's count again.
    for (auto it = htMachines.begin(); it != htMachines.end(); ++it) {
        // The back pointer is cleared before the release because the release may end the machine,
        // after which m must not be used.
        cmMachine* m = *it;
        m->dropMachineGroup(this);
        m->rel_ref("void cmMachineGroup::delMachine(cmMachine*)");
    }
    htMachines.clear();
    countAll = countExclusive = 0;
    cleanAllSummary();
    dprintfx(D_CM, "destroy cmMachineGroup %s\n", name.data());
}

// Counts start at 0 and construction takes no reference, so a new group lives until a first
// reference has been taken and released again. The value logged and returned is the one copied
// under the lock; another thread may have changed ref_count since.
int cmMachineGroup::get_ref(const char* label) {
    int count;
    {
        RefHold hold(ref_lock, __PRETTY_FUNCTION__, __LINE__);
        count = ++ref_count;
    }
    if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "+REF(cmMachineGroup): %s: count incremented to %d, label %s.\n", name.data(), count,
                 label ? label : "NULL");
    return count;
}

// Drops one reference and deletes the group at 0. With a count of 2 the call returns 1 and the
// group lives on; with 1 it returns 0 and the group is gone, so a caller without another reference
// must not touch it afterwards.
int cmMachineGroup::rel_ref(const char* label) {
    int count;
    {
        RefHold hold(ref_lock, __PRETTY_FUNCTION__, __LINE__);
        if (ref_count <= 0) cvexcept("cmMachineGroup %s: reference count below zero.", name.data());
        count = --ref_count;
    }
    // Logging comes before the delete because it reads the group's name. The inner scope above has
    // already closed, so ref_lock is not unlocked after its destruction.
    if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "-REF(cmMachineGroup): %s: count decremented to %d, label %s.\n", name.data(), count,
                 label ? label : "NULL");
    if (count == 0) delete this;
    return count;
}

int cmMachineGroup::display_ref() {
    RefHold hold(ref_lock, __PRETTY_FUNCTION__, __LINE__);
    return ref_count;
}

char cmMachineGroup::mark(cmMachine* m) { return m->isExclusive() ? 'E' : 'S'; }

// Makes `m` the model for later comparisons but does not make it a member; that takes a separate
// addMachine.
void cmMachineGroup::init(cmMachine& m) {
    if (countAll != 0) cvexcept("countAll == 0");
    // A group emptied and taken again for a new first member keeps its
    // number: the group table files it under the same index.
    if (index == 0) index = next_group_number.fetch_add(1);
    name.sprintf("machGroup_%d[%p]", index, static_cast<void*>(this));
    dprintfx(D_CM, "name cmMachineGroup %s\n", name.data());
    // This must run before the copies below, since it also resets pcoreMgrSiblingCnt and
    // strStartExpr.
    cleanAllSummary();
    m.doAllSummary();
    const MachineResources& r = m.resources();
    _enforceResources = r.enforce_resources;
    _enforceCpu = r.enforce_cpu;
    _enforceMemory = r.enforce_memory;
    _enforceVMemory = r.enforce_vmemory;
    _enforceLargePageMemory = r.enforce_large_page_memory;
    _rset_support_type = m.get_rset_support_type_const();
    architecture = m.get_architecture();
    cpus = m.get_cpus();
    custom_metric = m.get_custom_metric();
    machine_speed = m.get_machine_speed();
    master_node_exclusive = m.get_master_node_exclusive();
    opsys = m.get_opsys();
    real_memory = m.get_real_memory();
    state_avail = m.check_state_avail() != 0;
    large_page_size = m.get_large_page_size();
    large_page_count = m.get_large_page_count();
    total_real_memory = m.get_total_real_memory();
    smt_state = m.get_smt_state();
    level_buffer = m.level();
    // Without a run policy these three fields keep the values they had. Both isGroupable_dynamic
    // and isGroupable_static refuse a machine that has no policy.
    if (RunPolicy* policy = m.getRunPolicy()) {
        machine_mode = policy->machine_mode;
        max_tasks_per_machine = policy->max_tasks_per_machine;
        dstg_max_tasks_per_machine = policy->dstg_max_tasks_per_machine;
    }
    pcoreMgrSiblingCnt = m.getPCoreMgrSiblingCnt();
    strStartExpr = m.getSTARTExpr();
    // The summaries are moved, not copied: the group becomes their owner and the machine's
    // pointers are null afterwards. doAllSummary has to come first so that there is something to
    // move.
    p_rlSummary = std::move(m.p_rlSummary);
    p_adpSummary = std::move(m.p_adpSummary);
    p_mcmMgrSummary = std::move(m.p_mcmMgrSummary);
    p_flSummary = std::move(m.p_flSummary);
    p_plSummary = std::move(m.p_plSummary);
    p_runclassSummary = std::move(m.p_runclassSummary);
    dprintfx(D_CM, "initialize cmMachineGroup %s, initial machine %s\n", name.data(), m.name.data());
}

// Returns true whether or not the line is logged, so callers write `return !differs(...)` to log a
// mismatch and return false in one step.
bool cmMachineGroup::differs(const char* getter) const {
    if (dprintf_flag_is_set(D_CM)) dprintfx(D_CM, "CMP_MACH_SUMM(\"%s\"),\trc = %d.\n", getter, 1);
    return true;
}

// Both values must have the same type V, and text_of needs an overload for it. That is why callers
// cast enums to int and turn check_state_avail() into a bool. The texts are built only when D_CM
// is set.
template <class V>
bool cmMachineGroup::attributeDiffers(const char* getter, const V& mine, const V& group) const {
    if (mine == group) return false;
    if (dprintf_flag_is_set(D_CM))
        dprintfx(D_CM, "CMP_MACH_ATTR(\"%s\"),\t[%s] vs. [%s],\trc = %d.\n", getter, text_of(mine).data(),
                 text_of(group).data(), 1);
    return true;
}

// Summaries are compared as wholes: equal maps and vectors have the same
// entries in the same order.
bool cmMachineGroup::isGroupable_static(cmMachine* m) {
    dprintfx(D_CM, "%s, %s vs. %s\n", __PRETTY_FUNCTION__, m->name.data(), name.data());
    // The group's getters insist on an existing summary, so init must have run before any machine
    // is tested.
    if (m->getResourceListSummary() != getResourceListSummary()) return !differs("getResourceListSummary()");
    if (attributeDiffers("get_smt_state()", static_cast<int>(m->get_smt_state()), static_cast<int>(smt_state)))
        return false;
    if (attributeDiffers("get_cpus()", m->get_cpus(), cpus)) return false;
    if (m->getMcmMgrSummary() != getMcmMgrSummary()) return !differs("getMcmMgrSummary()");
    if (attributeDiffers("getPCoreMgrSiblingCnt()", m->getPCoreMgrSiblingCnt(), pcoreMgrSiblingCnt)) return false;
    if (attributeDiffers("get_real_memory()", m->get_real_memory(), real_memory)) return false;
    if (attributeDiffers("get_large_page_size()", m->get_large_page_size(), large_page_size)) return false;
    if (attributeDiffers("get_large_page_count()", m->get_large_page_count(), large_page_count)) return false;
    if (attributeDiffers("get_total_real_memory()", m->get_total_real_memory(), total_real_memory)) return false;
    if (attributeDiffers("check_state_avail()", m->check_state_avail() != 0, state_avail)) return false;
    if (m->getFeatureListSummary() != getFeatureListSummary()) return !differs("getFeatureListSummary()");
    if (m->getPoolListSummary() != getPoolListSummary()) return !differs("getPoolListSummary()");
    if (attributeDiffers("get_rset_support_type()", static_cast<int>(m->get_rset_support_type_const()),
                         static_cast<int>(_rset_support_type)))
        return false;
    // A NaN speed equals nothing, not even another NaN.
    if (attributeDiffers("get_machine_speed()", m->get_machine_speed(), machine_speed)) return false;
    if (attributeDiffers("get_master_node_exclusive()", m->get_master_node_exclusive(), master_node_exclusive))
        return false;
    if (attributeDiffers("get_opsys()", m->get_opsys(), opsys)) return false;
    if (attributeDiffers("get_architecture()", m->get_architecture(), architecture)) return false;
    if (attributeDiffers("level()", m->level(), level_buffer)) return false;
    RunPolicy* policy = m->getRunPolicy();
    // A machine without a run policy has no mode to compare and counts as not groupable, even if
    // everything before this matched.
    if (!policy) return false;
    if (attributeDiffers("get_machine_mode()", policy->machine_mode, machine_mode)) return false;
    if (attributeDiffers("getSTARTExpr()", m->getSTARTExpr(), strStartExpr)) return false;
    return true;
}

// Compares the task limits of the run policy first and the run-class and adapter summaries after
// them, so a machine refused for its limits does not need those two summaries here.
bool cmMachineGroup::isGroupable_dynamic(cmMachine* m) {
    dprintfx(D_CM, "%s, %s vs. %s\n", __PRETTY_FUNCTION__, m->name.data(), name.data());
    RunPolicy* policy = m->getRunPolicy();
    if (!policy) return false;
    if (attributeDiffers("get_max_tasks_per_machine()", policy->max_tasks_per_machine, max_tasks_per_machine))
        return false;
    if (attributeDiffers("get_dstg_max_tasks_per_machine()", policy->dstg_max_tasks_per_machine,
                         dstg_max_tasks_per_machine))
        return false;
    if (m->getRunclassSummary() != getRunclassSummary()) return !differs("getRunclassSummary()");
    if (m->getAdapterSummary() != getAdapterSummary()) return !differs("getAdapterSummary()");
    return true;
}

// With enforcement on, all five flags must match the snapshot. A machine that enforces memory is
// refused by a group whose first machine did not, and the reverse.
bool cmMachineGroup::isGroupable_config(cmMachine* m) {
    dprintfx(D_CM, "%s, %s vs. %s\n", __PRETTY_FUNCTION__, m->name.data(), name.data());
    if (!clusterEnforcesConsumables()) return true;
    const MachineResources& r = m->resources();
    return !attributeDiffers("enforceResources()", r.enforce_resources, _enforceResources) &&
           !attributeDiffers("enforceCpu()", r.enforce_cpu, _enforceCpu) &&
           !attributeDiffers("enforceMemory()", r.enforce_memory, _enforceMemory) &&
           !attributeDiffers("enforceVMemory()", r.enforce_vmemory, _enforceVMemory) &&
           !attributeDiffers("enforceLargePageMemory()", r.enforce_large_page_memory, _enforceLargePageMemory);
}

// The machine must not be in a group yet. The tests run left to right and stop at the first
// failure, so one call logs at most one difference. Nothing is changed in the group; joining is
// left to addMachine.
bool cmMachineGroup::canGroup(cmMachine* m) {
    if (m->getMachineGroup() != nullptr) cvexcept("cm_machine->getMachineGroup()==__null");
    const bool rc = isGroupable_dynamic(m) && isGroupable_static(m) && isGroupable_config(m);
    dprintfx(D_CM, "cmMachineGroup::can [\"%s\":%c] be grouped into [\"%s\":%d:%d]? rc = %s\n", m->name.data(),
             mark(m), name.data(), countAll, countExclusive, rc ? "true" : "false");
    return rc;
}

// The machine must be in some group, though not necessarily this one: a member of another group
// gets false from isGrouped before any attribute is compared.
bool cmMachineGroup::isIn(cmMachine* m) {
    if (m->getMachineGroup() == nullptr) cvexcept("cm_machine->getMachineGroup()!=__null");
    const bool rc = isGrouped(m) && isGroupable_dynamic(m) && isGroupable_static(m);
    dprintfx(D_CM, "cmMachineGroup::is [\"%s\":%c] in [\"%s\":%d:%d]? rc = %s\n", m->name.data(), mark(m),
             name.data(), countAll, countExclusive, rc ? "true" : "false");
    return rc;
}

uint64_t cmMachineGroup::membershipChanges() { return membership_changes.load(); }

// Adding a present member again does nothing, which keeps the counters and references from being
// taken twice. It does not test whether the machine fits; that is canGroup's part.
void cmMachineGroup::addMachine(cmMachine* m) {
    if (isGrouped(m)) return;
    ++membership_changes;
    if (m->index_number < 0) cvexcept("Machine %s has no index number to be grouped by.", m->name.data());
    // Takes the machine's reference on this group. The group's own reference on the machine
    // follows below, after the table insert.
    m->setMachineGroup(this);
    htMachines.insert(m->index_number, m);
    m->get_ref("void cmMachineGroup::addMachine(cmMachine*)");
    machines += m->index_number;
    countAll++;
    if (m->isExclusive()) countExclusive++;
    dprintfx(D_CM, "add machine, [\"%s\":%c] to   group, [\"%s\":%d:%d]\n", m->name.data(), mark(m), name.data(),
             countAll, countExclusive);
}

// Removing a machine that is not a member does nothing. For a group logged as 3:1, removing its
// exclusive member leaves 2:0.
void cmMachineGroup::delMachine(cmMachine* m) {
    if (!isGrouped(m)) return;
    ++membership_changes;
    const char mk = mark(m);
    const bool exclusive = m->isExclusive();
    htMachines.erase(m->index_number);
    machines.clear(m->index_number);
    // The pending bit goes together with the membership bit, so a machine that leaves while
    // pending is not found pending if it joins again.
    pendingMachines.clear(m->index_number);
    countAll--;
    if (exclusive) countExclusive--;
    dprintfx(D_CM, "del machine, [\"%s\":%c] from group, [\"%s\":%d:%d]\n", m->name.data(), mk, name.data(), countAll,
             countExclusive);
    // Last, and in this order: the machine's release may end this group
    // (nothing of it is touched after), the group's may end the machine.
    m->setMachineGroup(nullptr);
    m->rel_ref("void cmMachineGroup::delMachine(cmMachine*)");
}

// Pending is an extra mark on a member: the machine stays in the table and in both counts. Setting
// it twice leaves the same bit set but moves the change counter twice.
void cmMachineGroup::setPending(cmMachine* m) {
    if (!isGrouped(m)) cvexcept("false");
    ++membership_changes;
    pendingMachines += m->index_number;
    dprintfx(D_CM, "set machine, [\"%s\":%c], pending in group, [\"%s\":%d:%d]\n", m->name.data(), mark(m),
             name.data(), countAll, countExclusive);
}

void cmMachineGroup::unsetPending(cmMachine* m) {
    if (!isGrouped(m)) cvexcept("false");
    ++membership_changes;
    pendingMachines.clear(m->index_number);
    dprintfx(D_CM, "unset machine, [\"%s\":%c], pending in group, [\"%s\":%d:%d]\n", m->name.data(), mark(m),
             name.data(), countAll, countExclusive);
}

bool cmMachineGroup::isPending(cmMachine* m) const { return pendingMachines.test(m->index_number); }
// Three conditions must agree: a valid index, the bit in this group and the machine's own pointer.
// The index is checked first so that a negative one never reaches the bit test.
bool cmMachineGroup::isGrouped(cmMachine* m) const {
    return m->index_number >= 0 && machines.test(m->index_number) && m->getMachineGroup() == this;
}

// Starts a walk over the members and leaves the position in `it` for getNextMachine. An empty
// group gives null.
cmMachine* cmMachineGroup::getFirstMachine(iterator& it) {
    it = htMachines.begin();
    return *it == htMachines.end() ? nullptr : **it;
}

// An iterator that was never started, or one already at the end, gives null again instead of being
// advanced, so calling once more after the last member is harmless.
cmMachine* cmMachineGroup::getNextMachine(iterator& it) {
    if (!it || *it == htMachines.end()) return nullptr;
    ++*it;
    return *it == htMachines.end() ? nullptr : **it;
}

namespace {

template <class T>
void cleanGroupSummary(std::unique_ptr<T>& p, const char* kind, const char* owner) {
    if (!p) return;
    dprintfx(D_CM, "clean %s %p on machineGroup %s\n", kind, static_cast<void*>(p.get()), owner);
    p.reset();
}

// The reference returned points into the group's own summary and ends with the next
// cleanAllSummary or init, so callers must not keep it across either.
template <class T>
const T& existing(const std::unique_ptr<T>& p, const char* getter, const string& group) {
    if (!p) cvexcept("%s of machine group %s: the summary does not exist.", getter, group.data());
    return *p;
}

}  // namespace

// After this the summary getters fail until init has run again. The scalar attributes other than
// the two reset at the end keep their values.
void cmMachineGroup::cleanAllSummary() {
    cleanGroupSummary(p_rlSummary, "ResourceListSummary", name.data());
    cleanGroupSummary(p_adpSummary, "AdapterSummary", name.data());
    cleanGroupSummary(p_mcmMgrSummary, "McmMgrSummary", name.data());
    cleanGroupSummary(p_flSummary, "FeatureListSummary", name.data());
    cleanGroupSummary(p_plSummary, "PoolListSummary", name.data());
    cleanGroupSummary(p_runclassSummary, "RunclassSummary", name.data());
    pcoreMgrSiblingCnt = -1;
    strStartExpr = string();
}

const ResourceListSummary_t& cmMachineGroup::getResourceListSummary() const {
    return existing(p_rlSummary, __func__, name);
}
const AdapterSummary_t& cmMachineGroup::getAdapterSummary() const { return existing(p_adpSummary, __func__, name); }
const McmMgrSummary_t& cmMachineGroup::getMcmMgrSummary() const { return existing(p_mcmMgrSummary, __func__, name); }
const FeatureListSummary_t& cmMachineGroup::getFeatureListSummary() const {
    return existing(p_flSummary, __func__, name);
}
const PoolListSummary_t& cmMachineGroup::getPoolListSummary() const { return existing(p_plSummary, __func__, name); }
const RunclassSummary_t& cmMachineGroup::getRunclassSummary() const {
    return existing(p_runclassSummary, __func__, name);
}

// ---- the machine's side ----

void cmMachine::setMachineGroup(cmMachineGroup* g) {
    // Setting the same group again must not touch the counts.
    if (g == machGroup) return;
    cmMachineGroup* old = machGroup;
    machGroup = g;
    // The new group is referenced and the pointer already changed before the old group is
    // released, because that release may delete the old group.
    if (g) g->get_ref("void cmMachine::setMachineGroup(cmMachineGroup*)");
    if (old) old->rel_ref("void cmMachine::setMachineGroup(cmMachineGroup*)");
}

// Clears the pointer without releasing a reference. It is called from the group's destructor,
// where the count is normally already 0 and a rel_ref would fail as below zero.
void cmMachine::dropMachineGroup(cmMachineGroup* g) {
    if (machGroup == g) machGroup = nullptr;
}

// A machine without a run policy counts as shared and is marked 'S'.
bool cmMachine::isExclusive() const {
    RunPolicy* policy = getRunPolicy();
    return policy && policy->isExclusive();
}
