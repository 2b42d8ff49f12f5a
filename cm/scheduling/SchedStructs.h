#ifndef CM_SCHEDSTRUCTS_H
#define CM_SCHEDSTRUCTS_H

// The structures that describe a candidate placement while the scheduler
// looks for machines for a step: one machine's share (Machine_Allocation),
// a whole candidate over the step's node slots (Accumulator), and the two
// small ordered lists node selection uses (Slot, Machine_Tasks). Both
// counted classes are created with no reference; whoever keeps one takes
// it, and the last release destroys it.

#include <atomic>
#include <ctime>
#include <memory>
#include <unordered_map>
#include <vector>

#include "config/CpuUsage.h"
#include "config/CvAdapter.h"
#include "thread/Semaphore.h"
#include "util/InlineVector.h"
#include "util/UiList.h"
#include "util/Vector.h"
#include "util/string.h"

class BitVector;
class CvNetworkUsage;
class Node;
class QzBlock;
class cmIsland;
class cmMachine;
class cmStep;

// What one adapter of a machine would give a step: the tasks it can serve
// and the network usages of the step it satisfied in the last check.
struct CvAdapter_Allocation {
    explicit CvAdapter_Allocation(CvAdapter* a) : adapter(a) {}
    CvAdapter* adapter;
    int tasks = 0;
    std::vector<const CvNetworkUsage*> satisfiedAdpReqs;
    void clearSatisfiedReqs() { satisfiedAdpReqs.clear(); }
    // "<adapter> tasks <n> satisfies <k>" after `prefix`.
    string& format(string& out, const string& prefix) const;
};

class Machine_Allocation {
public:
    using AdapterTable = std::unordered_map<CvAdapter*, std::unique_ptr<CvAdapter_Allocation>>;

    Machine_Allocation();
    virtual ~Machine_Allocation();
    Machine_Allocation(const Machine_Allocation&) = delete;
    // Copies the machine, task count, usage count and preference level and
    // shares the other's CPU usages (one reference more on each); the
    // adapter allocations are not copied (see swapAdpAllocations).
    Machine_Allocation& operator=(const Machine_Allocation& other);

    // Allocations come from and go back to the thread's cache of freed
    // ones: a cycle makes one for each machine it places in every
    // candidate of every probe, and frees it with the candidate.
    static void* operator new(size_t bytes);
    static void operator delete(void* memory, size_t bytes);

    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    virtual int display_ref();

    // Back to the state of a new allocation, for machine `m`: a machine
    // walk reuses the allocation of a machine it did not keep. The
    // references are the caller's and stay as they are.
    void reset(cmMachine* m);

    // The allocation for `adapter`, made when missing; never null.
    CvAdapter_Allocation* getAdapterAllocation(CvAdapter& adapter);
    void clearAdpAllocations();
    void swapAdpAllocations(AdapterTable& other);
    int adapterAllocationCount() const { return static_cast<int>(adpAllocations.size()); }
    // Puts the usages in front of those held (one reference each) and
    // records the count and the preference level they came with.
    void addUsages(std::vector<CpuUsage*>::const_iterator first, std::vector<CpuUsage*>::const_iterator last,
                   const int& init_cnt, const int& mcm_pref_level);
    // Drops usages beyond num_tasks, from the back.
    void scrubUsages();
    const std::vector<CpuUsage*>& cpuUsages() const { return _cpu_usages; }
    string& format(string& out, Node& node, string& prefix);

    cmMachine* cm_machine = nullptr;
    int max_tasks = 0;
    int num_tasks = 1;
    int _mcm_pref_level = 0;
    AdapterTable adpAllocations;
    std::vector<CpuUsage*> _cpu_usages;
    int _init_cnt = 0;

private:
    std::atomic<int> ref_count{0};
};

// Machines of one node slot ordered by time.
struct Slot {
    int index = 0;
    cmMachine* cm_machine = nullptr;
    time_t time = 0;
    int prefer = 0;
    Machine_Allocation* mach_alloc = nullptr;
    Slot* next = nullptr;

    Slot() = default;
    // Gives back the slot's reference on its allocation.
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // Into the list kept by ascending time, after slots of an equal time.
    void order_insert(Slot** anchor);
    // Keeps the head and at most n more; answers how many were freed.
    static int within_bound(Slot** anchor, int n);
    // Frees this slot and every one after it.
    void delete_list();
};

// Machines ordered by the tasks they take, most first; each entry holds a
// reference on its allocation.
struct Machine_Tasks {
    int num_tasks = 0;
    cmMachine* cm_machine = nullptr;
    Machine_Allocation* mach_alloc = nullptr;
    Machine_Tasks* next = nullptr;

    void order_insert(Machine_Tasks** anchor);
    void delete_list();
};

// A candidate placement of one step: per node slot the machines chosen
// (run list) and those that fit without being preferred, each entry holding
// one reference on its allocation. (The Quazel block and the multicluster
// share a candidate may be bound to come with those subsystems.)
//
// An attempt makes a candidate for every try of every step it looks at, and
// most steps have one or a few node slots: the per-slot tables keep that
// many slots inside the candidate and only larger ones on the heap.
class Accumulator {
public:
    static constexpr size_t kInlineSlots = 4;
    template <class T>
    using PerSlot = InlineVector<T, kInlineSlots>;

    explicit Accumulator(int max_nodes);
    virtual ~Accumulator();
    Accumulator(const Accumulator&) = delete;
    Accumulator& operator=(const Accumulator&) = delete;

    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    virtual int display_ref();

    int taskCount() const { return task_count; }
    void setTaskCount(int n) { task_count = n; }
    void incrementTaskCount(int n) { task_count += n; }
    Accumulator* nextAccumulator() const { return _next; }
    void nextAccumulator(Accumulator* a) { _next = a; }
    // Applies `fn` to every run-list entry of each slot, then to its
    // non-preferred entries; answers 0.
    int traverseMachineAllocations(void (Machine_Allocation::*fn)());
    string& format(string& out, cmStep& step, string& prefix);

    PerSlot<UiList<Machine_Allocation>> run_list;
    PerSlot<UiList<Machine_Allocation>> non_pref_list;
    PerSlot<Slot*> slot_anchor;
    PerSlot<int> num_slots;
    PerSlot<int> run_list_count;
    Vector<int> non_pref_node{0, 5};
    int master_needed = 0;
    int workers_needed = 0;
    int top_row = 0;
    int mpl_id = 0;
    int node_count = 0;
    int min_workers_needed = 0;
    UiList<cmStep> preempt_steps;
    unsigned long fabric = 0;
    PerSlot<BitVector*> stepVector_checkHistory;
    PerSlot<BitVector*> stepVector_reusable;
    BitVector* stepVector_unusable = nullptr;
    PerSlot<int> overlap_non_pref_number;
    int index = -1;
    string index_list;
    cmIsland* cm_island = nullptr;
    // The Quazel block a Quazel step's placement is bound to (not owned).
    QzBlock* qz_block = nullptr;
    int task_count = 0;
    int max_nodes = 0;

private:
    Accumulator* _next = nullptr;
    std::atomic<int> ref_count{0};
};

#endif
