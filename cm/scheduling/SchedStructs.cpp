/*
 * Implements the lifetime and ordering rules of the parts of a candidate placement. An Accumulator
 * holds lists of Machine_Allocation objects per node slot, and each list entry, Slot and
 * Machine_Tasks entry accounts for one reference that is given back when its holder is destroyed
 * or its list deleted. The release that brings a count to zero deletes the object, which in turn
 * releases the CPU usages it shares and returns its memory to a cache of the thread. Whoever
 * stores a pointer in one of these lists must therefore have taken a reference first.
 */
#include "SchedStructs.h"

#include <cstdint>

#include "machines/cmMachine.h"
#include "util/BitVector.h"
#include "util/PerThreadBlockCache.h"
#include "util/Printer.h"

namespace {

constexpr uint64_t kRefs = 0x200000000ULL;

// More than the candidates of a probe hold at once; 120 KiB (of 120-byte
// allocations) left on an idle thread.
constexpr int kKeptAllocations = 1024;

using AllocationMemory = PerThreadBlockCache<sizeof(Machine_Allocation), kKeptAllocations>;

// Keeps a null pointer from reaching a %s conversion.
const char* labelText(const char* label) { return label ? label : "NULL"; }

}  // namespace

// ---- Machine_Allocation ----

Machine_Allocation::Machine_Allocation() = default;

// A type derived from this one, of another size, is made and freed as any
// other object.
void* Machine_Allocation::operator new(size_t bytes) {
    return bytes == sizeof(Machine_Allocation) ? AllocationMemory::take() : ::operator new(bytes);
}

// The destructor is virtual, so `bytes` is the size of the object's real type. The test therefore
// matches the one in operator new, and memory returns to where it was taken from.
void Machine_Allocation::operator delete(void* memory, size_t bytes) {
    if (bytes == sizeof(Machine_Allocation))
        AllocationMemory::give(memory);
    else
        ::operator delete(memory);
}

// The adapter table frees its allocations as it goes; clearing it first
// would walk it twice.
Machine_Allocation::~Machine_Allocation() {
    for (CpuUsage* u : _cpu_usages)
        if (u) u->rel_ref();
}

// max_tasks, the adapter table and the reference count of the target keep their values.
Machine_Allocation& Machine_Allocation::operator=(const Machine_Allocation& other) {
    // Assigning to itself would release the usages before taking them again, and could free one
    // held only here.
    if (this == &other) return *this;
    cm_machine = other.cm_machine;
    num_tasks = other.num_tasks;
    _init_cnt = other._init_cnt;
    _mcm_pref_level = other._mcm_pref_level;
    // A usage held by both sides survives this release, because `other` has a reference of its
    // own.
    for (CpuUsage* u : _cpu_usages)
        if (u) u->rel_ref();
    _cpu_usages = other._cpu_usages;
    for (CpuUsage* u : _cpu_usages)
        if (u) u->get_ref();
    return *this;
}

void Machine_Allocation::reset(cmMachine* m) {
    cm_machine = m;
    max_tasks = 0;
    num_tasks = 1;
    _mcm_pref_level = 0;
    _init_cnt = 0;
    for (CpuUsage* u : _cpu_usages)
        if (u) u->rel_ref();
    // The pointers must go once their references are given back, or the destructor would release
    // them a second time.
    _cpu_usages.clear();
    // A new table, not a cleared one: a table keeps its buckets through a
    // clear, and the order it is walked in would then differ from a new
    // allocation's.
    if (!adpAllocations.empty()) AdapterTable().swap(adpAllocations);
}

int Machine_Allocation::get_ref(const char* label) {
    const int count = ++ref_count;
    dprintfx(kRefs, "+REF(Machine_Allocation): %p: count incremented to %d, label %s.\n", static_cast<void*>(this), count,
             labelText(label));
    return count;
}

// The decremented value is kept in a local, so of several threads releasing at once just one sees
// zero and deletes. The object is not touched after that; the returned count comes from the local.
int Machine_Allocation::rel_ref(const char* label) {
    const int count = --ref_count;
    dprintfx(kRefs, "-REF(Machine_Allocation): %p: count decremented to %d, label %s.\n", static_cast<void*>(this), count,
             labelText(label));
    if (count < 0) cvexcept("Machine_Allocation %p released with no reference held.", static_cast<void*>(this));
    if (count == 0) delete this;
    return count;
}

int Machine_Allocation::display_ref() { return ref_count; }

CvAdapter_Allocation* Machine_Allocation::getAdapterAllocation(CvAdapter& adapter) {
    // operator[] adds an empty entry for a new adapter, which the next line fills. The allocation
    // lives on the heap, so the returned pointer stays good when the table grows, and after a swap
    // it belongs to the other table.
    auto& slot = adpAllocations[&adapter];
    if (!slot) slot = std::make_unique<CvAdapter_Allocation>(&adapter);
    return slot.get();
}

void Machine_Allocation::clearAdpAllocations() { adpAllocations.clear(); }

void Machine_Allocation::swapAdpAllocations(AdapterTable& other) { adpAllocations.swap(other); }

// Null usages are stored but not counted. The range must not point into this object's own vector,
// since inserting may move its elements. The two numbers replace the earlier ones and are not
// added to them.
void Machine_Allocation::addUsages(std::vector<CpuUsage*>::const_iterator first,
                                   std::vector<CpuUsage*>::const_iterator last, const int& init_cnt,
                                   const int& mcm_pref_level) {
    for (auto it = first; it != last; ++it)
        if (*it) (*it)->get_ref();
    _cpu_usages.insert(_cpu_usages.begin(), first, last);
    _init_cnt = init_cnt;
    _mcm_pref_level = mcm_pref_level;
}

void Machine_Allocation::scrubUsages() {
    // With a negative count the loop below would never be satisfied and would pop from an empty
    // vector. Normally 5 usages and num_tasks 3 drop the last two.
    if (num_tasks < 0) return;
    while (static_cast<int>(_cpu_usages.size()) > num_tasks) {
        CpuUsage* u = _cpu_usages.back();
        _cpu_usages.pop_back();
        if (u) u->rel_ref();
    }
}

// ---- Slot and Machine_Tasks ----

Slot::~Slot() {
    if (mach_alloc) mach_alloc->rel_ref("Slot::~Slot()");
}

// `at` points to the link itself, not to a slot, so inserting at the head needs no separate case.
void Slot::order_insert(Slot** anchor) {
    Slot** at = anchor;
    while (*at && (*at)->time <= time) at = &(*at)->next;
    next = *at;
    *at = this;
}

// With n = 2, a list of 5 keeps 3 slots and returns 2. A zero or negative n keeps just the head,
// and an empty list returns 0.
int Slot::within_bound(Slot** anchor, int n) {
    if (!*anchor) return 0;
    Slot* last = *anchor;
    for (int kept = 0; kept < n && last->next; ++kept) last = last->next;
    int freed = 0;
    Slot* rest = last->next;
    last->next = nullptr;
    while (rest) {
        Slot* after = rest->next;
        delete rest;
        rest = after;
        ++freed;
    }
    return freed;
}

void Slot::delete_list() {
    Slot* s = this;
    while (s) {
        // Read before the delete, which frees the slot holding the link. The caller must clear its
        // own anchor afterwards, as ~Accumulator does.
        Slot* after = s->next;
        delete s;
        s = after;
    }
}

// Equal counts keep their order of arrival: a new 3 put into 5, 3, 3, 1 lands just before the 1.
void Machine_Tasks::order_insert(Machine_Tasks** anchor) {
    Machine_Tasks** at = anchor;
    while (*at && (*at)->num_tasks >= num_tasks) at = &(*at)->next;
    next = *at;
    *at = this;
}

void Machine_Tasks::delete_list() {
    Machine_Tasks* e = this;
    while (e) {
        Machine_Tasks* after = e->next;
        // Released here because Machine_Tasks, unlike Slot, has no destructor that does it;
        // deleting a single entry directly would keep the reference.
        if (Machine_Allocation* ma = e->mach_alloc) {
            e->mach_alloc = nullptr;
            ma->rel_ref("void Machine_Tasks::delete_list()");
        }
        delete e;
        e = after;
    }
}

// ---- Accumulator ----

Accumulator::Accumulator(int nodes)
    : run_list(static_cast<size_t>(nodes < 0 ? 0 : nodes)),
      non_pref_list(static_cast<size_t>(nodes < 0 ? 0 : nodes)),
      max_nodes(nodes < 0 ? 0 : nodes) {
    dprintfx(0x20000, "max_nodes from totalTasks requested %d \n", nodes);
    // Every per-slot table gets this same length, so one index n is valid in all of them. A
    // negative request makes them empty.
    const size_t n = static_cast<size_t>(max_nodes);
    slot_anchor.assign(n, nullptr);
    num_slots.assign(n, 0);
    run_list_count.assign(n, 0);
    stepVector_checkHistory.assign(n, nullptr);
    stepVector_reusable.assign(n, nullptr);
    overlap_non_pref_number.assign(n, 0);
}

Accumulator::~Accumulator() {
    const char* label = "Accumulator::~Accumulator()";
    for (size_t n = 0; n < run_list.size(); ++n) {
        // Entries are unlinked before their reference is released, so the list does not touch an
        // allocation that may just have been deleted.
        for (auto* list : {&run_list[n], &non_pref_list[n]})
            while (Machine_Allocation* ma = list->delete_first()) ma->rel_ref(label);
        if (slot_anchor[n]) slot_anchor[n]->delete_list();
        slot_anchor[n] = nullptr;
        delete stepVector_checkHistory[n];
        delete stepVector_reusable[n];
        stepVector_checkHistory[n] = stepVector_reusable[n] = nullptr;
    }
    delete stepVector_unusable;
    delete _next;   // the chain is owned outright
    // Only empties the list; nothing is done to the steps themselves.
    while (preempt_steps.delete_first()) {
    }
}

int Accumulator::get_ref(const char* label) {
    const int count = ++ref_count;
    dprintfx(kRefs, "+REF(Accumulator): %p: count incremented to %d, label %s.\n", static_cast<void*>(this), count,
             labelText(label));
    return count;
}

int Accumulator::rel_ref(const char* label) {
    const int count = --ref_count;
    dprintfx(kRefs, "-REF(Accumulator): %p: count decremented to %d, label %s.\n", static_cast<void*>(this), count,
             labelText(label));
    if (count < 0) cvexcept("Accumulator %p released with no reference held.", static_cast<void*>(this));
    if (count == 0) delete this;
    return count;
}

int Accumulator::display_ref() { return ref_count; }

// Takes a method without arguments or result, such as scrubUsages or clearAdpAllocations.
int Accumulator::traverseMachineAllocations(void (Machine_Allocation::*fn)()) {
    for (size_t n = 0; n < run_list.size(); ++n) {
        run_list[n].traverse([fn](Machine_Allocation* ma) { (ma->*fn)(); });
        non_pref_list[n].traverse([fn](Machine_Allocation* ma) { (ma->*fn)(); });
    }
    return 0;
}
