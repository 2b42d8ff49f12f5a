#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scheduling/SchedStructs.h"
#include "machines/cmMachine.h"
#include "steps/cmStep.h"
#include "job/Node.h"
#include "support/LogCapture.h"
#include "job/Task.h"
#include "util/BitVector.h"

namespace {

class SchedStructsTest : public LogCaptureTest {
protected:
    void TearDown() override {
        for (cmMachine* m : made) m->rel_ref(nullptr);
        LogCaptureTest::TearDown();
    }
    cmMachine* machine(const char* name) {
        auto* m = new cmMachine;
        m->get_ref(nullptr);
        m->name = name;
        made.push_back(m);
        return m;
    }
    std::vector<cmMachine*> made;
};

std::vector<time_t> times(Slot* head) {
    std::vector<time_t> out;
    for (Slot* s = head; s; s = s->next) out.push_back(s->time);
    return out;
}

Slot* slot(time_t t, int index) {
    auto* s = new Slot;
    s->time = t;
    s->index = index;
    return s;
}

TEST_F(SchedStructsTest, SlotsKeepTimeOrderAndWithinBoundCutsTheTail) {
    Slot* head = nullptr;
    for (time_t t : {5, 3, 9, 5}) slot(t, static_cast<int>(t))->order_insert(&head);
    EXPECT_EQ(times(head), (std::vector<time_t>{3, 5, 5, 9}));
    // An equal time goes after the slots of that time; a smaller one first.
    Slot* equal = slot(3, 99);
    equal->order_insert(&head);
    EXPECT_EQ(head->next, equal);
    slot(1, 1)->order_insert(&head);
    EXPECT_EQ(head->time, 1);
    EXPECT_EQ(Slot::within_bound(&head, 1), 4);
    EXPECT_EQ(times(head), (std::vector<time_t>{1, 3}));
    EXPECT_EQ(Slot::within_bound(&head, 0), 1);
    EXPECT_EQ(Slot::within_bound(&head, 0), 0);   // one element: nothing cut
    head->delete_list();
}

TEST_F(SchedStructsTest, MachineTasksKeepTheLargestCountFirstAndReleaseTheirAllocations) {
    Machine_Tasks* head = nullptr;
    for (int tasks : {2, 8, 2, 4}) {
        auto* e = new Machine_Tasks;
        e->num_tasks = tasks;
        e->mach_alloc = new Machine_Allocation;
        e->mach_alloc->get_ref(nullptr);
        e->order_insert(&head);
    }
    std::vector<int> order;
    for (Machine_Tasks* e = head; e; e = e->next) order.push_back(e->num_tasks);
    EXPECT_EQ(order, (std::vector<int>{8, 4, 2, 2}));
    printer.setFlags(D_ALWAYS | D_REFCOUNT);
    head->delete_list();
    EXPECT_EQ(sink.count("count decremented to 0, label void Machine_Tasks::delete_list()"), 4);
}

TEST_F(SchedStructsTest, ACopiedAllocationSharesTheUsagesAndEachCopyReleasesThem) {
    auto* usage = new CpuUsage;
    usage->get_ref();   // the test's own
    std::vector<CpuUsage*> usages{usage, nullptr};
    auto* a = new Machine_Allocation;
    a->get_ref(nullptr);
    a->addUsages(usages.begin(), usages.end(), 3, 1);
    EXPECT_EQ(a->_init_cnt, 3);
    EXPECT_EQ(usage->get_ref(), 3);   // the test, a, and this probe
    usage->rel_ref();
    auto* b = new Machine_Allocation;
    b->get_ref(nullptr);
    *b = *a;
    EXPECT_EQ(b->cpuUsages().size(), 2u);
    EXPECT_EQ(usage->get_ref(), 4);
    usage->rel_ref();
    // scrubUsages keeps num_tasks usages.
    a->num_tasks = 1;
    a->scrubUsages();
    EXPECT_EQ(a->cpuUsages().size(), 1u);
    a->rel_ref(nullptr);
    b->rel_ref(nullptr);
    EXPECT_EQ(usage->get_ref(), 2);   // only the test's and the probe's
    usage->rel_ref();
    usage->rel_ref();
}

// Sets every field a check may set, and takes a reference on `usage`.
void dirty(Machine_Allocation* a, cmMachine* m, CpuUsage* usage, CvAdapter& adapter) {
    const std::vector<CpuUsage*> usages{usage};
    a->cm_machine = m;
    a->addUsages(usages.begin(), usages.end(), 2, -2);
    a->max_tasks = 4;
    a->num_tasks = 3;
    a->getAdapterAllocation(adapter)->tasks = 5;
}

// The fields a new allocation has, whatever its machine and references.
void expect_fresh_fields(Machine_Allocation* a) {
    const Machine_Allocation fresh;
    EXPECT_EQ(a->max_tasks, fresh.max_tasks);
    EXPECT_EQ(a->num_tasks, fresh.num_tasks);
    EXPECT_EQ(a->_mcm_pref_level, fresh._mcm_pref_level);
    EXPECT_EQ(a->_init_cnt, fresh._init_cnt);
    EXPECT_TRUE(a->cpuUsages().empty());
    EXPECT_EQ(a->adapterAllocationCount(), 0);
}

void expect_new(Machine_Allocation* a) {
    EXPECT_EQ(a->cm_machine, nullptr);
    expect_fresh_fields(a);
    EXPECT_EQ(a->display_ref(), 0);
}

// A walk reuses the allocation of a machine it refused for the next one:
// the reset one gives back the usages it held and reads as a new one.
TEST_F(SchedStructsTest, AResetAllocationGivesBackWhatItHeldAndReadsAsANewOne) {
    auto* usage = new CpuUsage;
    usage->get_ref();   // the test's own
    CvAdapter adapter;
    cmMachine* next = machine("m1");
    auto* a = new Machine_Allocation;
    a->get_ref(nullptr);
    dirty(a, machine("m0"), usage, adapter);
    a->reset(next);
    EXPECT_EQ(a->cm_machine, next);
    expect_fresh_fields(a);
    EXPECT_EQ(a->getAdapterAllocation(adapter)->tasks, 0);
    EXPECT_EQ(usage->get_ref(), 2);   // the test's and this probe's
    usage->rel_ref();
    EXPECT_EQ(a->display_ref(), 1);
    a->rel_ref(nullptr);
    usage->rel_ref();
}

// A cycle makes and frees an allocation for each machine it places in a
// candidate, so a freed allocation's memory is the next one the thread
// makes; the one made there reads as new and the freed one gave back what
// it held.
TEST_F(SchedStructsTest, AFreedAllocationIsTheNextOneMadeAndReadsAsANewOne) {
    auto* usage = new CpuUsage;
    usage->get_ref();   // the test's own
    CvAdapter adapter;
    auto* a = new Machine_Allocation;
    a->get_ref(nullptr);
    dirty(a, machine("m0"), usage, adapter);
    void* const freed = a;
    a->rel_ref(nullptr);
    EXPECT_EQ(usage->get_ref(), 2);   // the test's and this probe's
    usage->rel_ref();
    auto* b = new Machine_Allocation;
    EXPECT_EQ(static_cast<void*>(b), freed);
    expect_new(b);
    b->get_ref(nullptr);
    b->rel_ref(nullptr);
    usage->rel_ref();
}

// Candidates dropped together free more allocations than a thread keeps,
// and allocations made on one thread are freed on others: every one made
// again is distinct and new, whether its memory was kept or not (the
// sanitizer builds report one lost, used once freed or shared without
// order).
TEST_F(SchedStructsTest, AllocationsFreedInBulkOrOnOtherThreadsAreMadeAgainDistinctAndNew) {
    struct Case {
        const char* what;
        int allocations;
        int threads;   // 0: freed on the thread that made them
    };
    const Case cases[] = {
        {"a few", 3, 0},
        {"more than a thread keeps", 5000, 0},
        {"freed on other threads", 600, 3},
    };
    CvAdapter adapter;
    cmMachine* m = machine("m0");
    auto remake = [](int count) {
        std::vector<Machine_Allocation*> made(static_cast<size_t>(count));
        for (auto*& a : made) {
            a = new Machine_Allocation;
            expect_new(a);
            a->get_ref(nullptr);
        }
        const std::set<Machine_Allocation*> distinct(made.begin(), made.end());
        EXPECT_EQ(distinct.size(), made.size());
        for (Machine_Allocation* a : made) a->rel_ref(nullptr);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto* usage = new CpuUsage;
        usage->get_ref();   // the test's own
        std::vector<Machine_Allocation*> made;
        for (int i = 0; i < c.allocations; ++i) {
            auto* a = new Machine_Allocation;
            a->get_ref(nullptr);
            dirty(a, m, usage, adapter);
            made.push_back(a);
        }
        if (c.threads == 0) {
            for (Machine_Allocation* a : made) a->rel_ref(nullptr);
            remake(c.allocations);
        } else {
            std::vector<std::thread> threads;
            const size_t share = made.size() / static_cast<size_t>(c.threads);
            for (int t = 0; t < c.threads; ++t)
                threads.emplace_back([&made, &remake, share, t] {
                    for (size_t i = share * static_cast<size_t>(t); i < share * static_cast<size_t>(t + 1); ++i)
                        made[i]->rel_ref(nullptr);
                    remake(static_cast<int>(share));
                });
            for (std::thread& t : threads) t.join();
        }
        EXPECT_EQ(usage->rel_ref(), 0);   // every allocation gave its reference back
    }
}

TEST_F(SchedStructsTest, AnAccumulatorReleasesItsEntriesAndPrintsItsSlots) {
    Accumulator empty(0);
    EXPECT_EQ(empty.traverseMachineAllocations(&Machine_Allocation::scrubUsages), 0);

    cmStep step;
    step.id("s.1.0");
    auto* node = new Node;
    node->instances(1, 2);
    auto* task = new Task;
    task->numTasks(2);
    node->addTask(task);
    step.addNode(node);
    auto* acc = new Accumulator(2);
    acc->get_ref(nullptr);
    for (const char* name : {"a1", "a2", "n1"}) {
        auto* ma = new Machine_Allocation;
        ma->cm_machine = machine(name);
        ma->get_ref(nullptr);
        (name[0] == 'n' ? acc->non_pref_list[0] : acc->run_list[0]).insert_last(ma);
    }
    string out, prefix("P");
    acc->format(out, step, prefix);
    const std::string text = out.data();
    // the slots shown are the step's node slots, counted from its tasks
    EXPECT_EQ(step.max_nodes, 2);
    EXPECT_NE(text.find("P\tnon_pref_list[0]\nP\t\tsize = 1\nP\t\t min 1 max 2"), std::string::npos) << text;
    EXPECT_NE(text.find("P\t\t\tn1 runs 1 num_tasks\n"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("P\tResult for steps.1.0\n", 0), 0u) << text;
    EXPECT_NE(text.find("P\ttask_count = 0\n"), std::string::npos);
    EXPECT_NE(text.find("Node Type 0 has 2 machines\n"), std::string::npos);
    EXPECT_NE(text.find("a1 runs 1 num_tasks\n"), std::string::npos);
    EXPECT_NE(text.find("a2 runs 1 num_tasks\n"), std::string::npos);
    string compact, marker("8T3");
    acc->format(compact, step, marker);
    EXPECT_EQ(std::string(compact.data()).find('\n'), std::string::npos) << compact.data();
    // An entry's own text is empty in the compact form.
    string share("keep");
    string ras(">:");
    acc->run_list[0].first()->format(share, *node, ras);
    EXPECT_STREQ(share.data(), "keep");
    printer.setFlags(D_ALWAYS | D_REFCOUNT);
    acc->rel_ref(nullptr);
    EXPECT_EQ(sink.count("label Accumulator::~Accumulator()"), 3);  // each entry of both lists once
}

// A candidate keeps a few slots inside itself and more on the heap: in
// either form every slot starts empty, and dropping the candidate releases
// the entries, slots and check sets of its first and its last slot alike
// (the sanitizer build reports what is left behind).
TEST_F(SchedStructsTest, AnAccumulatorOfAnySlotCountStartsEmptyAndReleasesEverySlot) {
    const size_t inside = Accumulator::kInlineSlots;
    for (const size_t slots : {size_t{1}, inside, inside + 1, size_t{64}}) {
        auto* acc = new Accumulator(static_cast<int>(slots));
        acc->get_ref(nullptr);
        EXPECT_EQ(acc->max_nodes, static_cast<int>(slots));
        for (size_t n = 0; n < slots; ++n) {
            EXPECT_EQ(acc->run_list[n].size(), 0);
            EXPECT_EQ(acc->non_pref_list[n].size(), 0);
            EXPECT_EQ(acc->slot_anchor[n], nullptr);
            EXPECT_EQ(acc->num_slots[n] + acc->run_list_count[n] + acc->overlap_non_pref_number[n], 0);
            EXPECT_EQ(acc->stepVector_checkHistory[n], nullptr);
            EXPECT_EQ(acc->stepVector_reusable[n], nullptr);
        }
        const std::vector<size_t> ends = slots == 1 ? std::vector<size_t>{0} : std::vector<size_t>{0, slots - 1};
        for (const size_t n : ends) {
            for (auto* list : {&acc->run_list[n], &acc->non_pref_list[n]}) {
                auto* ma = new Machine_Allocation;
                ma->get_ref(nullptr);
                list->insert_last(ma);
            }
            auto* s = new Slot;
            s->mach_alloc = new Machine_Allocation;
            s->mach_alloc->get_ref(nullptr);
            s->order_insert(&acc->slot_anchor[n]);
            acc->stepVector_checkHistory[n] = new BitVector(8, 0);
            acc->stepVector_reusable[n] = new BitVector(8, 0);
        }
        const int filled = static_cast<int>(ends.size());
        sink.clear();
        printer.setFlags(D_ALWAYS | D_REFCOUNT);
        acc->rel_ref(nullptr);
        printer.setFlags(D_ALWAYS);
        EXPECT_EQ(sink.count("count decremented to 0, label Accumulator::~Accumulator()"), 2 * filled) << slots;
        EXPECT_EQ(sink.count("count decremented to 0, label Slot::~Slot()"), filled) << slots;
    }
}

// The counted classes take no lock of their caller's: references taken and
// given back on several threads at once must leave the count as it was,
// and only the last release destroys the object.
template <class Counted>
void expect_exact_count_across_threads(Counted* shared) {
    constexpr int kThreads = 4;
    constexpr int kPairs = 20000;
    shared->get_ref(nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([shared] {
            for (int i = 0; i < kPairs; ++i) {
                shared->get_ref(nullptr);
                shared->rel_ref(nullptr);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(shared->display_ref(), 1);
    EXPECT_EQ(shared->rel_ref(nullptr), 0);
}

TEST_F(SchedStructsTest, ReferencesTakenOnSeveralThreadsAtOnceKeepTheCountExact) {
    expect_exact_count_across_threads(new Machine_Allocation);
    expect_exact_count_across_threads(new Accumulator(1));
}

}  // namespace
