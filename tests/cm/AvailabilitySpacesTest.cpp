#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "lib/thread/RASRecord.h"
#include "BookingFixture.h"
#include "booking/PreemptResourcesTracker.h"
#include "reservations/cmReservation.h"
#include "scheduling/ClusterAvailabilityPreemptSpace.h"
#include "scheduling/ClusterAvailabilityVSpace.h"
#include "scheduling/Hard.h"
#include "scheduling/JobStartPreemptCollection.h"
#include "scheduling/SchedWindow.h"
#include "scheduling/TopDog.h"
#include "scheduling/SchedStructs.h"
#include "support/Eventually.h"
#include "thread/LockTrace.h"
#include "thread/RASModule.h"
#include "util/VirtualSpaces.h"

namespace {

using Tracker = PreemptResourcesTracker;
constexpr time_t kNow = 1000;

// A reservation whose window and state the test sets.
class FixtureReservation : public cmReservation {
public:
    FixtureReservation(const char* id, time_t start, int length, reservation_state_code state) : cmReservation(id) {
        start_time = start;
        duration = length;
        setReservationStatus(state);
    }
    void recurs(Reservation* first) {
        recurrence = "0 * * * *";
        setFirstOccurrence(first);
    }
};

// Every task count and scratch amount of the machines, space by space, and
// the times of the line: equal snapshots mean nothing moved.
struct Snapshot {
    std::vector<long> times;
    std::vector<long> amounts;
    bool operator==(const Snapshot&) const = default;
};

void PrintTo(const Snapshot& s, std::ostream* os) {
    *os << "times";
    for (long t : s.times) *os << ' ' << t;
    *os << "; amounts";
    for (long a : s.amounts) *os << ' ' << a;
}

// The booking fixture's machines under the backfill scheduler, and a time
// line whose space 0 is at kNow. Running steps are booked into every space
// of the line, as the real booking of a started step leaves them.
class AvailabilitySpacesTest : public StepBookingTest {
protected:
    void SetUp() override {
        StepBookingTest::SetUp();
        start("BACKFILL", 2);
        hard = dynamic_cast<Hard*>(daemon->the_scheduler);
        ASSERT_NE(hard, nullptr);
        collection = JobStartPreemptCollection::theInstance();
        printer.setFlags(D_SCHED | D_CM);
        for (int i = 0; i < 4; ++i) {
            cmMachine* m = machine(i);
            m->max_starters = 4;
            m->get_runclass(cls)->max_count = 4;
            m->setFlag(cmMachine::ON_SERVERPATH, true);
        }
        line({});
    }
    void TearDown() override {
        space.reset();
        collection->locksem();
        while (collection->startingStepCount() > 0)
            collection->removeStartingCMStep(*collection->startingStepsBegin(), collection->startingStepsBegin());
        collection->unlocksem();
        for (cmStep* s : filed) {
            string key = s->id();
            daemon->global_steppath.dequeue(&key);
        }
        for (cmReservation* r : held_reservations) {
            string key = r->getReservationID();
            daemon->global_reservation_path.dequeue(&key);
        }
        daemon->resource_allocation_list.clear();
        StepBookingTest::TearDown();
    }

    // Space 0 at kNow, then a space at each of `later`; c and l are 0.
    void line(const std::vector<long>& later) {
        vs.initialize();
        vs.setTimeAtVirtualSpace(0, kNow);
        vs.setCurrentVirtualSpace(0);
        vs.setLastInterferingVirtualSpace(0);
        for (long t : later) ASSERT_GE(hard->addVirtualSpace(t), 1);
    }
    // A running step on machine `on` whose end with its fudge is `end`,
    // filed in the step path.
    cmStep* running(const std::string& id, int on, time_t end, Step::state_code state = Step::STATE_RUNNING) {
        cmStep* s = newStep(id.c_str(), state);
        auto* node = new Node;
        auto* task = new Task;
        task->addResourceReq("scratch", 5);
        node->addTask(task);
        node->addMachine(machine(on)->name);
        s->addNode(node);
        s->expected_end_time = static_cast<int>(end) - s->totalFudge();
        file(s);
        return s;
    }
    void file(cmStep* s) {
        string key = s->id();
        daemon->global_steppath.enqueue(s, &key);
        filed.push_back(s);
    }
    // Books the step into every space of the line.
    void book(cmStep* s) {
        vs.setCurrentVirtualSpace(0);
        vs.setLastInterferingVirtualSpace(vs.getNumberVirtualSpaces() - 1);
        Tracker::decreaseVirtualResourcesWithLockingBy(s, Tracker::TERMINATE);
        vs.setCurrentVirtualSpace(0);
        vs.setLastInterferingVirtualSpace(0);
    }
    void unbook(cmStep* s) {
        vs.setCurrentVirtualSpace(0);
        vs.setLastInterferingVirtualSpace(vs.getNumberVirtualSpaces() - 1);
        Tracker::increaseVirtualResourcesWithLockingBy(s, Tracker::TERMINATE);
        vs.setCurrentVirtualSpace(0);
        vs.setLastInterferingVirtualSpace(0);
    }
    // A fresh space built as the daemon builds it.
    void retrieve(cmStep* step = nullptr) {
        space = std::make_unique<ClusterAvailabilityVSpace>(step, hard);
        collection->locksem();
        if (step) step->lockReadToPromote();
        space->initialize();
        if (step) step->unlock();
        collection->unlocksem();
    }
    // Makes `v` the current space at index computeIndexAtTime(its time).
    void current(int v) {
        vs.setCurrentVirtualSpace(v);
        vs.setLastInterferingVirtualSpace(v);
        space->setCurrentIndexNoUpdate(space->computeIndexAtTime(vs.getTimeAtVirtualSpace(v)));
    }
    long tasksAt(int m, int v) { return machine(m)->tasks_running.getVirtual(v); }
    Snapshot snapshot(int machines) {
        Snapshot s;
        for (int v = 0; v < vs.getNumberVirtualSpaces(); v++) {
            s.times.push_back(vs.getTimeAtVirtualSpace(v));
            for (int m = 0; m < machines; m++) {
                s.amounts.push_back(tasksAt(m, v));
                s.amounts.push_back(static_cast<long>(
                    machine(m)->resources().resourceList().getResource("scratch", 0)->amount().getVirtual(v)));
            }
        }
        return s;
    }
    std::vector<std::string> order() {
        std::vector<std::string> out;
        for (int i = 0; i < space->getTotalResourceContainers(); i++)
            out.push_back(space->getResourceUpdatingContainer(i)->name());
        return out;
    }
    std::vector<long> ends() {
        std::vector<long> out;
        for (int i = 0; i < space->getTotalResourceContainers(); i++)
            out.push_back(space->getResourceUpdatingContainer(i)->getExpectedEndTime());
        return out;
    }

    Hard* hard = nullptr;
    JobStartPreemptCollection* collection = nullptr;
    std::unique_ptr<ClusterAvailabilityVSpace> space;
    std::vector<cmStep*> filed;
    std::vector<cmReservation*> held_reservations;
    VirtualSpaces& vs = virtual_spaces();
};

// ---- containers ----

// A container that writes what was asked of it into a shared journal. It
// starts now unless told otherwise; a future (one that starts later) is
// given a kind the space's look-ups do not cast to a step or a top dog.
class JournalContainer : public ResourceUpdatingContainer {
public:
    JournalContainer(std::string name, time_t end, std::vector<std::string>& journal, time_t start = kNow,
                     ResourceUpdatingContainer_t kind = CM_STEP)
        : name_(std::move(name)), start_(start), end_(end), kind_(kind), journal_(journal) {}
    time_t getStartTime() override { return start_; }
    time_t getExpectedEndTime() override { return end_; }
    void increaseVirtualResources() override { journal_.push_back("+" + name_); }
    void decreaseVirtualResources() override { journal_.push_back("-" + name_); }
    void increaseVirtualResources(int, int) override { journal_.push_back("+" + name_); }
    void decreaseVirtualResources(int, int) override { journal_.push_back("-" + name_); }
    const char* name() override { return name_.c_str(); }
    ResourceUpdatingContainer_t type() override { return kind_; }
    void dprintfMe() override {}

private:
    std::string name_;
    time_t start_;
    time_t end_;
    ResourceUpdatingContainer_t kind_;
    std::vector<std::string>& journal_;
};

// Which spaces a container covers, and what its flags silence: the task
// count of machine 0 in each of four spaces after a give-back.
TEST_F(AvailabilitySpacesTest, ContainersChangeTheSpacesTheyCover) {
    struct Case {
        const char* what;
        time_t end;             // of the running step (and of the window)
        int kind;               // 0 running step, 1 list of it, 2 window at V2, 3 reservation, 4 window without one
        bool silence_member;    // the running step's own flag off
        bool silence_list;      // the list's flag off
        std::vector<long> after;  // machine 0's tasks in V0..V3 after increaseVirtualResources()
        bool range_changes;     // increaseVirtualResources(1, 2) changes V1
    };
    const Case cases[] = {
        {"a running step ending before V0 changes V0 only", 900, 0, false, false, {0, 1, 1, 1}, true},
        {"one ending after every space covers all", 5000, 0, false, false, {0, 0, 0, 0}, true},
        {"one ending inside V2 covers V0..V2", 1150, 0, false, false, {0, 0, 0, 1}, true},
        {"an end at a space's time stops before it", 1120, 0, false, false, {0, 0, 1, 1}, true},
        {"a list gives back its member", 5000, 1, false, false, {0, 0, 0, 0}, true},
        {"a list's own flag off silences its members", 5000, 1, false, true, {1, 1, 1, 1}, false},
        {"a member's flag off silences that member", 5000, 1, true, false, {1, 1, 1, 1}, false},
        {"a running step's flag off silences it", 5000, 0, true, false, {1, 1, 1, 1}, false},
        {"a window covers from its own space", 5000, 2, false, false, {1, 1, 0, 0}, true},
        {"a window ending by its own space changes nothing", 1120, 2, false, false, {1, 1, 1, 1}, true},
        {"a reservation never changes a value", 5000, 3, false, false, {1, 1, 1, 1}, false},
        {"a window allocation without a window changes nothing", 5000, 4, false, false, {1, 1, 1, 1}, false},
    };
    line({1060, 1120, 1180});
    cmStep* step = running("c.1.0", 0, 5000);
    book(step);
    auto* window = new SchedWindow(step, 1120);
    window->get_ref(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        window->endTime(c.end);
        SchedWindowAllocation allocation(c.kind == 4 ? nullptr : window);
        allocation.virtual_space = 2;
        std::unique_ptr<ResourceUpdatingContainer> container;
        ResourceUpdatingContainer* member = nullptr;
        switch (c.kind) {
            case 0:
                container = std::make_unique<ResourceUpdatingCMStepContainer>(step, c.end, kNow, Tracker::TERMINATE);
                member = container.get();
                break;
            case 1: {
                auto list = std::make_unique<ResourceUpdatingContainerList>(0, 0);
                member = new ResourceUpdatingCMStepContainer(step, c.end, kNow, Tracker::TERMINATE);
                list->append(member);
                container = std::move(list);
                break;
            }
            case 3:
                container = std::make_unique<ResourceUpdatingCMReservationContainer>(c.end, kNow, "res.1");
                break;
            default:
                container.reset(allocation.createResourceUpdatingContainer());
        }
        if (c.silence_member) member->turnOffResourceUpdating();
        if (c.silence_list) container->turnOffResourceUpdating();
        vs.setCurrentVirtualSpace(3);
        vs.setLastInterferingVirtualSpace(3);
        container->increaseVirtualResources();
        std::vector<long> after;
        for (int v = 0; v < 4; v++) after.push_back(tasksAt(0, v));
        EXPECT_EQ(after, c.after);
        // The window the tracker saw is given back.
        EXPECT_EQ(vs.getCurrentVirtualSpace(), 3);
        EXPECT_EQ(vs.getLastInterferingVirtualSpace(), 3);
        container->decreaseVirtualResources();
        for (int v = 0; v < 4; v++) EXPECT_EQ(tasksAt(0, v), 1) << "V" << v;
        // The two-argument forms over V1..V2 only.
        container->increaseVirtualResources(1, 2);
        EXPECT_EQ(tasksAt(0, 1), c.range_changes ? 0 : 1);
        EXPECT_EQ(tasksAt(0, 3), 1);
        container->decreaseVirtualResources(1, 2);
        EXPECT_EQ(tasksAt(0, 1), 1);
        // The allocation was only set at V2, not given it: its end must not
        // take the space away from the line the next case uses.
        allocation.virtual_space = -1;
    }
    window->rel_ref(nullptr);
}

TEST_F(AvailabilitySpacesTest, ContainersNameThemselvesAndHoldOneReference) {
    line({1060});
    cmStep* step = running("n.1.0", 0, 2000);
    const int before = step->get_ref(nullptr) - 1;
    step->rel_ref(nullptr);
    {
        auto* list = new ResourceUpdatingContainerList(0, 0);
        list->append(new ResourceUpdatingCMStepContainer(step, 2000, kNow, Tracker::TERMINATE));
        list->append(new ResourceUpdatingCMStepContainer(step, 2100, kNow, Tracker::SUSPEND));
        EXPECT_EQ(step->get_ref(nullptr) - 1, before + 2);
        step->rel_ref(nullptr);
        sink.clear();
        list->dprintfMe();
        EXPECT_TRUE(logged("BF PR: end time of n.1.0 (r) is at 2000\n")) << sink.text();
        EXPECT_TRUE(logged("BF PR: end time of n.1.0 (r) is at 2100\n"));
        EXPECT_STREQ(list->name(), "ResourceUpdatingContainerList");
        delete list;
    }
    EXPECT_EQ(step->get_ref(nullptr) - 1, before);
    step->rel_ref(nullptr);

    TopDog top_dog(step);
    top_dog.virtual_space = 1;
    top_dog.setStartTime(vs.getTimeAtVirtualSpace(1));
    step->stepVars().wallClockLimit.set(600, 600);
    std::unique_ptr<ResourceUpdatingContainer> td(top_dog.createResourceUpdatingContainer());
    EXPECT_EQ(td->type(), TOP_DOG_STEP);
    EXPECT_EQ(td->getStartTime(), 1060);
    EXPECT_EQ(td->getExpectedEndTime(), 1060 + 600 + step->totalFudge());
    SchedWindowAllocation bare(nullptr);
    std::unique_ptr<ResourceUpdatingContainer> sw(bare.createResourceUpdatingContainer());
    ResourceUpdatingCMReservationContainer res(4000, 1500, "r.7");
    sink.clear();
    td->dprintfMe();
    sw->dprintfMe();
    res.dprintfMe();
    EXPECT_TRUE(logged("BF PR: end time of n.1.0 (td) is at 1665; start time is at 1060\n")) << sink.text();
    EXPECT_TRUE(logged("BF PR: end time of (no window) (SW) is at 0; start time is at "));
    EXPECT_TRUE(logged("BF PR: end time of r.7 (res) is at 4000\n"));
    EXPECT_GE(sw->getStartTime(), time(nullptr) - 5);
}

// ---- the base space: index moves ----

class JournalSpace : public ClusterAvailabilitySpace {
public:
    JournalSpace(int count, std::vector<std::string>& journal) : ClusterAvailabilitySpace(nullptr, nullptr), n(count), j(journal) {}
    void retrieveResourceContainers() override {
        freeResourceContainersVector();
        resource_containers = new my_vector_type;
        for (int i = 0; i < n; i++)
            resource_containers->push_back(new JournalContainer(std::to_string(i), kNow + 10 * (i + 1), j));
        total_resource_containers = n;
        solutionCannotExist = n == 0 ? 1 : 0;
    }
    ClusterAvailabilitySpace_t type() override { return PM; }
    int n;
    std::vector<std::string>& j;
};

TEST_F(AvailabilitySpacesTest, IndexMovesApplyAndUndoThePassedContainersInAscendingOrder) {
    struct Case {
        const char* what;
        int containers;
        std::vector<int> moves;  // from -1
        std::vector<std::string> journal;
        int index;
    };
    const Case cases[] = {
        {"2 to 5 and back", 7, {2, 5, 2}, {"+0", "+1", "+2", "+3", "+4", "+5", "-3", "-4", "-5"}, 2},
        {"to the current index changes nothing", 4, {1, 1}, {"+0", "+1"}, 1},
        {"reset undoes everything", 4, {3, -1}, {"+0", "+1", "+2", "+3", "-0", "-1", "-2", "-3"}, -1},
        {"no container: no move", 0, {2}, {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> journal;
        JournalSpace s(c.containers, journal);
        s.initialize();
        for (int k : c.moves) {
            sink.clear();
            s.setCurrentIndex(ClusterAvailabilitySpace::iterator(k, &s));
        }
        EXPECT_EQ(journal, c.journal);
        EXPECT_EQ(int(s.getIndex()), c.index);
        EXPECT_TRUE(logged("BF PR: cas::setCurrentIndex(thisIndex="));
    }
    std::vector<std::string> journal;
    JournalSpace s(5, journal);
    s.initialize();
    s.setCurrentIndex(s.getIndex() + 3);
    s.reset();
    EXPECT_EQ(int(s.getIndex()), -1);
    EXPECT_EQ(journal.size(), 6u);
}

TEST_F(AvailabilitySpacesTest, NextInterferenceFindsTheFirstContainerThatRunsPastTheLimit) {
    std::vector<std::string> journal;
    JournalSpace s(4, journal);  // ends 1010, 1020, 1030, 1040
    s.initialize();
    struct Case {
        int start;
        time_t duration, limit;
        int answer;
    };
    const Case cases[] = {{0, 5, 1020, 1}, {0, 0, 1000, 0}, {1, 100, 2000, 4}, {4, 0, 0, 4}, {2, 10, 1040, 3}};
    for (const Case& c : cases) {
        ClusterAvailabilitySpace::iterator at = s.nextInterference({c.start, &s}, c.duration, c.limit);
        EXPECT_EQ(int(at), c.answer) << c.start << " " << c.duration << " " << c.limit;
        EXPECT_EQ(at.space(), &s);
    }
}

// ---- the virtual-space kind: retrieval ----

TEST_F(AvailabilitySpacesTest, RetrievalCollectsWhatHoldsResourcesInEndTimeOrder) {
    line({});
    running("r.run.0", 0, 2000);
    running("r.early.0", 1, 900);
    running("r.now.0", 1, kNow);
    running("r.idle.0", 2, 1500, Step::STATE_IDLE);
    running("r.vacate.0", 2, 1700, Step::STATE_VACATE_PENDING);
    cmStep* preempted = running("r.pre.0", 2, 1800);
    preempted->resources_preempted = true;
    cmStep* bare = newStep("r.bare.0", Step::STATE_RUNNING);
    bare->addNode(new Node);
    file(bare);
    cmStep* starting = newStep("r.start.0", Step::STATE_IDLE);
    starting->stepVars().wallClockLimit.set(300, 300);
    cmStep* leaving = newStep("r.leave.0", Step::STATE_REMOVE_PENDING);
    collection->locksem();
    collection->insertStartingCMStepContainer(new StartingCMStepContainer(starting));
    collection->insertStartingCMStepContainer(new StartingCMStepContainer(leaving));
    collection->unlocksem();
    cmStep* td_step = newStep("r.td.0", Step::STATE_IDLE);
    td_step->stepVars().wallClockLimit.set(100, 100);
    ASSERT_GE(hard->addVirtualSpace(1400), 1);
    TopDog top_dog(td_step);
    top_dog.virtual_space = 1;
    top_dog.setStartTime(vs.getTimeAtVirtualSpace(1));
    daemon->resource_allocation_list.insert(&top_dog);
    for (auto* r : {new FixtureReservation("res.setup", 1200, 1000, RESERVATION_SETUP),
                    new FixtureReservation("res.wait", 1200, 100, RESERVATION_WAITING),
                    new FixtureReservation("res.every", 0, 0, RESERVATION_WAITING)}) {
        string key = r->getReservationID();
        daemon->global_reservation_path.enqueue(r, &key);
        held_reservations.push_back(r);
    }
    auto* occurrence = new FixtureReservation("res.every.1", 1100, 400, RESERVATION_ACTIVE);
    static_cast<FixtureReservation*>(held_reservations[2])->recurs(occurrence);
    sink.clear();
    retrieve();

    const std::string start_end = std::to_string(kNow + 300 + starting->totalFudge());
    EXPECT_EQ(order(), (std::vector<std::string>{"r.early.0", "r.now.0", "r.start.0", "res.every.1", "r.td.0",
                                                 "r.vacate.0", "r.run.0", "res.setup"}));
    EXPECT_EQ(ends(), (std::vector<long>{kNow + 1, kNow + 1, kNow + 305, 1500, 1505, 1700, 2000, 2200}));
    EXPECT_TRUE(logged("BF PR: CAS skip step r.bare.0 in state Running that doesn't hold any resource.\n"))
        << sink.text();
    EXPECT_TRUE(logged("BF PR: expected_end_time for terminating job step r.early.0, 900, is earlier than now, 1000.\n"));
    EXPECT_TRUE(logged("BF PR: expected_end_time for terminating job step r.now.0, 1000, is equal to now, 1000.\n"));
    EXPECT_TRUE(logged("BF PR: expected_end_time for job step r.now.0 is adjusted to 1001.\n"));
    EXPECT_FALSE(logged("r.idle.0"));
    EXPECT_FALSE(logged("r.pre.0"));
    EXPECT_TRUE(logged("BF PR: total running steps = 8; total unique end times = 7\n"));
    EXPECT_EQ(space->getTotalUniqueEndTimes(), 7);
    ASSERT_EQ(space->getFutureResourceContainers().size(), 1u);
    EXPECT_EQ(space->getFutureResourceContainers()[0]->type(), TOP_DOG_STEP);
    auto* s = static_cast<ResourceUpdatingStartingCMStepContainer*>(space->getResourceUpdatingContainer(2));
    EXPECT_EQ(s->getPreemptMethod(), Tracker::TERMINATE);
    EXPECT_EQ(s->getStartTime(), kNow);
    EXPECT_FALSE(space->getSolutionCannotExist());
    // The retrieval gave back the step path and holds the collection again.
    EXPECT_EQ(daemon->global_steppath.lock.value(), 1);
    collection->locksem();
    EXPECT_EQ(space->findStartingCMStepContainer(starting), 2);
    collection->unlocksem();
    EXPECT_EQ(space->findCMStepContainer(filed[0]), 6);
    EXPECT_EQ(space->findCMStepContainer(starting), -1);
    EXPECT_EQ(space->findTopDogContainer(&top_dog), 4);
    EXPECT_EQ(space->findCMReservationContainer(1200, "res.setup"), 7);
    EXPECT_EQ(space->findCMReservationContainer(1300, "res.setup"), -1);
    EXPECT_EQ(space->findSchedWindowAllocationContainer(nullptr), -1);
    space.reset();
}

// A start books only what the steps it preempts directly do not give it,
// so a step it preempts holds its resources, now the start's, until the
// start ends when it would end before: a search for a later step must not
// find them free while the start runs. A step that ends after the start,
// or that no start preempts, keeps its own end.
TEST_F(AvailabilitySpacesTest, AStepAStartPreemptsHoldsItsResourcesUntilTheStartEnds) {
    line({});
    cmStep* early = running("h.early.0", 0, 1100);
    cmStep* late = running("h.late.0", 1, 5000);
    running("h.other.0", 2, 1100);
    cmStep* start = newStep("h.start.0", Step::STATE_IDLE);
    start->stepVars().wallClockLimit.set(300, 300);
    collection->locksem();
    auto* entry = new StartingCMStepContainer(start);
    starting_list_iterator at = collection->insertStartingCMStepContainer(entry);
    for (cmStep* v : {early, late}) {
        preempt_pending_set_iterator p = collection->getPreemptPendingCMStepContainer(v);
        entry->addDirectPreemptDependence(p);
        (*p)->setDirectPreemptDependence(at);
    }
    collection->unlocksem();
    sink.clear();
    retrieve();
    EXPECT_EQ(order(), (std::vector<std::string>{"h.other.0", "h.start.0", "h.early.0", "h.late.0"}));
    EXPECT_EQ(ends(), (std::vector<long>{1100, kNow + 305, kNow + 305, 5000}));
    EXPECT_TRUE(logged("BF PR: h.early.0 holds its resources for the start that preempts it until 1305\n"))
        << sink.text();
    EXPECT_FALSE(logged("h.late.0 holds"));
    space.reset();
    collection->locksem();
    collection->removeStartingCMStep(entry, at);
    while (collection->preemptPendingStepCount() > 0)
        collection->destroyPreemptPendingStep(collection->preemptPendingStepsBegin());
    collection->unlocksem();
}

// The retrieval gives up the collection, then takes the step path and the
// collection again before it reads the starting list: a start that leaves
// while the retrieval waits for the step path is not in the space (read
// before, its container would name a destroyed entry).
TEST_F(AvailabilitySpacesTest, RetrievalReadsTheStartingListUnderTheStepPathAndTheCollection) {
    line({});
    cmStep* leaving = newStep("w.leave.0", Step::STATE_IDLE);
    cmStep* staying = newStep("w.stay.0", Step::STATE_IDLE);
    collection->locksem();
    StartingCMStepContainer* gone = new StartingCMStepContainer(leaving);
    collection->insertStartingCMStepContainer(gone);
    collection->insertStartingCMStepContainer(new StartingCMStepContainer(staying));
    collection->unlocksem();
    Semaphore& path_lock = daemon->global_steppath.lock;
    path_lock.p();
    std::thread retriever([this] { retrieve(); });
    ASSERT_TRUE(eventually([&] { return path_lock.waitingReaders() > 0; }));
    collection->locksem();
    collection->removeStartingCMStep(gone);
    collection->unlocksem();
    path_lock.v();
    retriever.join();
    EXPECT_EQ(order(), std::vector<std::string>{"w.stay.0"});
    EXPECT_EQ(space->findStartingCMStepContainer(leaving), -1);
    EXPECT_EQ(space->findStartingCMStepContainer(staying), 0);
}

TEST_F(AvailabilitySpacesTest, AnEmptyRetrievalMeansNoSolutionUntilAContainerIsAdded) {
    line({1000});
    retrieve();
    EXPECT_TRUE(space->getSolutionCannotExist());
    EXPECT_EQ(space->getTotalResourceContainers(), 0);
    EXPECT_EQ(int(space->computeIndexAtTime(5000)), -1);
    space->addResourceContainer(new ResourceUpdatingCMReservationContainer(1500, 1200, "res.a"));
    EXPECT_FALSE(space->getSolutionCannotExist());
    EXPECT_EQ(space->getFutureResourceContainers().size(), 1u);
}

TEST_F(AvailabilitySpacesTest, AdditionsRemovalsAndLookUpsKeepTheEndTimeOrder) {
    line({});
    retrieve();
    auto add = [this](const char* id, time_t start, time_t end) {
        space->addResourceContainer(new ResourceUpdatingCMReservationContainer(end, start, id));
    };
    add("a", kNow, 1500);
    add("b", 1100, 1200);
    add("c", kNow, 1500);  // after a: equal ends keep insertion order
    add("d", 1300, 1800);
    add("e", kNow, 1200);
    EXPECT_EQ(order(), (std::vector<std::string>{"b", "e", "a", "c", "d"}));
    EXPECT_EQ(space->getFutureResourceContainers().size(), 2u);
    struct At {
        time_t t;
        int index;
    };
    for (At at : {At{999, -1}, At{1200, 1}, At{1499, 1}, At{1500, 3}, At{1800, 4}, At{9999, 4}})
        EXPECT_EQ(int(space->computeIndexAtTime(at.t)), at.index) << at.t;
    EXPECT_FALSE(space->removeResourceContainer(5));
    EXPECT_FALSE(space->removeResourceContainer(-1));
    EXPECT_TRUE(space->removeResourceContainer(0));  // b, a future one
    EXPECT_EQ(order(), (std::vector<std::string>{"e", "a", "c", "d"}));
    EXPECT_EQ(space->getFutureResourceContainers().size(), 1u);
    EXPECT_EQ(space->findCMReservationContainer(kNow, "c"), 2);
    EXPECT_EQ(space->getTotalResourceContainers(), 4);
}

// ---- the virtual-space kind: moves ----

TEST_F(AvailabilitySpacesTest, MovesFollowRunsOfEqualEndsAndTheTimesOfTheLine) {
    line({kNow});  // V1: the current space, at now
    std::vector<cmStep*> s{running("m.a.0", 0, 1100), running("m.b.0", 1, 1200), running("m.c.0", 2, 1200),
                           running("m.d.0", 3, 1200), running("m.e.0", 0, 1300)};
    for (cmStep* x : s) book(x);
    retrieve();
    current(1);
    const Snapshot start = snapshot(4);
    // Inside the run of 1200: the whole run is given back.
    space->setCurrentIndex(space->getIndex() + 2);
    EXPECT_EQ(int(space->getIndex()), 1);
    EXPECT_EQ(vs.getTimeAtVirtualSpace(1), 1200);
    EXPECT_TRUE(logged("BF PR: index 1 adjusted to 3\n")) << sink.text();
    EXPECT_EQ((std::vector<long>{tasksAt(0, 1), tasksAt(1, 1), tasksAt(2, 1), tasksAt(3, 1)}),
              (std::vector<long>{1, 0, 0, 0}));
    // To the time the space already has: nothing changes, not the index.
    space->setCurrentIndex(ClusterAvailabilitySpace::iterator(3, space.get()), 1200);
    EXPECT_EQ(int(space->getIndex()), 1);
    // From inside the run, back: the whole run is booked again.
    sink.clear();
    space->setCurrentIndex(ClusterAvailabilitySpace::iterator(0, space.get()));
    EXPECT_TRUE(logged("BF PR: _index 1 adjusted to 3\n")) << sink.text();
    EXPECT_EQ((std::vector<long>{tasksAt(0, 1), tasksAt(1, 1), tasksAt(2, 1), tasksAt(3, 1)}),
              (std::vector<long>{1, 1, 1, 1}));
    space->reset();
    EXPECT_EQ(snapshot(4), start);
    EXPECT_EQ(int(space->getIndex()), -1);
    EXPECT_EQ(vs.getTimeAtVirtualSpace(1), kNow);
}

TEST_F(AvailabilitySpacesTest, ASpaceMovesPastEqualTimesAndNeverBeforeSpaceZero) {
    // An allocation's space at 1500, made as the scheduler makes one: the
    // current space moved there, then taken by the allocation; then a new
    // current space at now.
    line({kNow});
    cmStep* a = running("p.a.0", 0, 1500);
    book(a);
    retrieve();
    current(1);
    space->setCurrentIndex(space->getIndex() + 1);
    ResourceAllocation held;
    held.virtual_space = 1;
    daemon->resource_allocation_list.insert(&held);
    ASSERT_EQ(hard->addVirtualSpace(kNow), 1);
    ASSERT_EQ(held.virtual_space, 2);
    current(1);
    sink.clear();
    space->setCurrentIndex(space->getIndex() + 1);  // to 1500
    EXPECT_EQ(vs.getCurrentVirtualSpace(), 2);
    EXPECT_EQ(held.virtual_space, 1);
    EXPECT_EQ((std::vector<long>{vs.getTimeAtVirtualSpace(1), vs.getTimeAtVirtualSpace(2)}),
              (std::vector<long>{1500, 1500}));
    EXPECT_TRUE(logged("BF PR: moving forward in time. TD VS old=1 new=2\n")) << sink.text();
    EXPECT_EQ(tasksAt(0, 2), 0);
    space->setCurrentIndex(ClusterAvailabilitySpace::iterator(-1, space.get()));  // to now
    EXPECT_EQ(vs.getCurrentVirtualSpace(), 1);
    EXPECT_EQ(held.virtual_space, 2);
    EXPECT_EQ(vs.getTimeAtVirtualSpace(0), kNow);
    EXPECT_EQ(vs.getTimeAtVirtualSpace(1), kNow);
    EXPECT_EQ(tasksAt(0, 1), 1);
    EXPECT_TRUE(logged("BF PR: moving back in time. TD VS old=2 new=1\n"));
}

// A move that carries the current space past another starts it from that
// space's amounts, so it books the futures that begin after that space and
// by the new time and run past it, in the order the space keeps its
// futures, and no other.
TEST_F(AvailabilitySpacesTest, AMovePastASpaceBooksTheFuturesThatBeginOnTheWay) {
    struct Case {
        time_t to;
        std::vector<std::string> booked;
    };
    for (const Case& c : {Case{1250, {"-e"}}, Case{1300, {"-b", "-e", "-c"}}, Case{1500, {"-b", "-e"}},
                          Case{1800, {"-d", "-b", "-e"}}, Case{2500, {"-d", "-b"}}}) {
        SCOPED_TRACE(c.to);
        line({kNow, 1200});  // V1, current, at now; V2 at 1200
        retrieve();
        std::vector<std::string> journal;
        struct Future {
            const char* name;
            time_t start, end;
        };
        // Filed out of start order: the walk keeps this order.
        for (Future f : {Future{"d", 1600, 3000}, Future{"b", 1300, 3000}, Future{"a", 1100, 3000},
                         Future{"e", 1250, 2000}, Future{"c", 1300, 1400}})
            space->addResourceContainer(new JournalContainer(f.name, f.end, journal, f.start, CM_RESERVATION));
        current(1);
        space->setCurrentIndex(space->computeIndexAtTime(c.to), static_cast<int>(c.to));
        ASSERT_EQ(vs.getTimeAtVirtualSpace(vs.getCurrentVirtualSpace()), c.to);
        EXPECT_EQ(journal, c.booked);
        space.reset();
    }
}

TEST_F(AvailabilitySpacesTest, ATopDogIsBookedOnTheWayForwardAndGivenBackOnTheWayBack) {
    line({1200});
    cmStep* td_step = running("t.td.0", 0, 0, Step::STATE_IDLE);
    td_step->stepVars().wallClockLimit.set(600, 600);
    TopDog top_dog(td_step);
    top_dog.virtual_space = 1;
    top_dog.setStartTime(vs.getTimeAtVirtualSpace(1));
    daemon->resource_allocation_list.insert(&top_dog);
    // The top dog's own booking, from its space on.
    std::unique_ptr<ResourceUpdatingContainer> own(top_dog.createResourceUpdatingContainer());
    own->decreaseVirtualResources();
    cmStep* r = running("t.r.0", 1, 1500);
    book(r);
    ASSERT_EQ(hard->addVirtualSpace(kNow), 1);  // the current space, before the top dog's
    ASSERT_EQ(top_dog.virtual_space, 2);
    retrieve();
    current(1);
    const Snapshot start = snapshot(2);
    EXPECT_EQ(tasksAt(0, 1), 0);
    struct Stop {
        time_t t;
        long td_tasks, r_tasks;
    };
    for (Stop st : {Stop{1300, 1, 1}, Stop{1600, 1, 0}, Stop{1900, 0, 0}, Stop{1250, 1, 1}, Stop{1100, 0, 1}}) {
        space->setCurrentIndex(space->computeIndexAtTime(st.t), static_cast<int>(st.t));
        const int c = vs.getCurrentVirtualSpace();
        EXPECT_EQ(vs.getTimeAtVirtualSpace(c), st.t);
        EXPECT_EQ(tasksAt(0, c), st.td_tasks) << st.t;
        EXPECT_EQ(tasksAt(1, c), st.r_tasks) << st.t;
    }
    space->setCurrentIndex(ClusterAvailabilitySpace::iterator(-1, space.get()));
    EXPECT_EQ(snapshot(2), start);
    EXPECT_EQ(top_dog.virtual_space, 2);
    own->increaseVirtualResources();
}

// From any index, forward to k and back leaves every amount of every space
// as it was; at k the moving space holds what a line built directly at
// that time holds: the steps still running then.
TEST_F(AvailabilitySpacesTest, ForwardThenBackRestoresEveryAmount) {
    const std::vector<std::vector<time_t>> cases = {
        {1100, 1200, 1300},
        {1300, 1100, 1200, 1100},
        {1050, 1050, 1050, 2000, 1500},
        {1400, 1200, 1600, 1100, 1800, 1300},
        {1010, 1020, 1030, 1040, 1050, 1060, 1070},
        {5000, 1100, 1100, 1900, 1200, 1700, 1300, 1100},
    };
    int n = 0;
    for (const std::vector<time_t>& ends : cases) {
        SCOPED_TRACE(n);
        line({kNow});
        std::vector<std::pair<int, time_t>> on;  // machine, end
        for (size_t i = 0; i < ends.size(); i++) {
            const int m = static_cast<int>(i % 3);
            book(running("f" + std::to_string(n) + "." + std::to_string(i) + ".0", m, ends[i]));
            on.push_back({m, ends[i]});
        }
        retrieve();
        current(1);
        const int count = space->getTotalResourceContainers();
        for (int from = -1; from < count; from++) {
            space->setCurrentIndex(ClusterAvailabilitySpace::iterator(from, space.get()));
            const Snapshot at_from = snapshot(3);
            for (int k = from + 1; k < count; k++) {
                space->setCurrentIndex(ClusterAvailabilitySpace::iterator(k, space.get()));
                const time_t t = vs.getTimeAtVirtualSpace(vs.getCurrentVirtualSpace());
                for (int m = 0; m < 3; m++) {
                    long still = 0;
                    for (auto [mm, e] : on) still += mm == m && e > t;
                    EXPECT_EQ(tasksAt(m, vs.getCurrentVirtualSpace()), still) << "from " << from << " k " << k << " m " << m;
                }
                space->setCurrentIndex(ClusterAvailabilitySpace::iterator(from, space.get()));
                EXPECT_EQ(snapshot(3), at_from) << "from " << from << " to " << k;
            }
        }
        space->reset();
        space.reset();
        for (cmStep* s : filed) {
            unbook(s);
            string key = s->id();
            daemon->global_steppath.dequeue(&key);
        }
        filed.clear();
        n++;
    }
}

// With the space in use the time line's own moves replay too: a space
// added at a time holds what a space the index moved there holds, and the
// amounts of the spaces already there stay.
TEST_F(AvailabilitySpacesTest, TheTimeLineMovesThroughTheSpaceItUses) {
    line({kNow});
    const std::vector<time_t> ends{1100, 1250, 1250, 1400, 1700};
    for (size_t i = 0; i < ends.size(); i++) book(running("l." + std::to_string(i) + ".0", static_cast<int>(i % 3), ends[i]));
    retrieve();
    hard->useAvailabilitySpace(space.get());
    current(1);
    for (time_t t : {1250, 1100, 1600, 1399}) {
        SCOPED_TRACE(t);
        space->setCurrentIndex(space->computeIndexAtTime(t), static_cast<int>(t));
        std::vector<long> moved;
        for (int m = 0; m < 3; m++) moved.push_back(tasksAt(m, vs.getCurrentVirtualSpace()));
        const int c = vs.getCurrentVirtualSpace();
        const Snapshot before = snapshot(3);
        const int added = hard->addVirtualSpace(t);
        ASSERT_GE(added, 1);
        std::vector<long> direct;
        for (int m = 0; m < 3; m++) direct.push_back(tasksAt(m, added));
        EXPECT_EQ(direct, moved);
        EXPECT_EQ(vs.getCurrentVirtualSpace(), c);
        hard->removeVirtualSpace(added);
        EXPECT_EQ(snapshot(3), before);
    }
    // A move of another space: it leaves and comes back with its amounts.
    const int other = hard->addVirtualSpace(1300);
    const Snapshot at_1300 = snapshot(3);
    const int far = hard->moveVirtualSpace(other, 1800);
    EXPECT_EQ(vs.getTimeAtVirtualSpace(far), 1800);
    EXPECT_EQ(tasksAt(0, far) + tasksAt(1, far) + tasksAt(2, far), 0);
    const int back = hard->moveVirtualSpace(far, 1300);
    EXPECT_EQ(back, other);
    EXPECT_EQ(snapshot(3), at_1300);
    hard->useAvailabilitySpace(nullptr);
}

// ---- moves back within a stretch of the line ----

// The space, machines and class of the availability tests with a line of
// space 0 and the moving space at now and a space at 1200, and containers
// ending on both sides of that space: running steps, a coscheduled pair
// applied as one list, and a preempted step given back by suspension. Each
// amount a replay changes is read space by space.
class MovesBackInPlaceTest : public AvailabilitySpacesTest {
protected:
    static constexpr time_t kSpaceAt = 1200;

    void build() {
        line({kNow, kSpaceAt});
        struct Run {
            const char* id;
            int on;
            time_t end;
        };
        for (Run r : {Run{"b.0", 3, 1050}, Run{"b.1", 0, 1100}, Run{"b.2", 1, 1150}, Run{"b.3", 2, 1180},
                      Run{"b.4", 1, 1300}, Run{"b.5", 2, 1350}, Run{"b.6", 3, 1400}, Run{"b.9", 0, 1600},
                      Run{"b.10", 2, 1700}, Run{"b.11", 3, 1800}})
            book(running(std::string(r.id) + ".0", r.on, r.end));
        // Not running: the retrieval leaves them to the containers made here.
        cmStep* pair_a = running("b.7.0", 2, 1450, Step::STATE_IDLE);
        cmStep* pair_b = running("b.7.1", 3, 1450, Step::STATE_IDLE);
        cmStep* preempted = running("b.8.0", 1, 1500, Step::STATE_IDLE);
        for (cmStep* s : {pair_a, pair_b, preempted}) book(s);
        retrieve();
        auto* pair = new ResourceUpdatingContainerList(kNow, 1450);
        pair->append(new ResourceUpdatingCMStepContainer(pair_a, 1450, kNow, Tracker::TERMINATE));
        pair->append(new ResourceUpdatingCMStepContainer(pair_b, 1450, kNow, Tracker::TERMINATE));
        space->addResourceContainer(pair);
        space->addResourceContainer(new ResourceUpdatingCMStepContainer(preempted, 1500, kNow, Tracker::SUSPEND));
        current(1);
    }
    void tearDownCase() {
        space.reset();
        for (cmStep* s : filed) {
            unbook(s);
            string key = s->id();
            daemon->global_steppath.dequeue(&key);
        }
        filed.clear();
    }
    // A step started now on machine `on` until `end`, booked as a start
    // is (space 0 up to the last space before its end) and added to the
    // space, whose index follows its time again, as after the hand-over.
    void startNow(const std::string& id, int on, time_t end) {
        cmStep* s = running(id, on, end);
        const int c = vs.getCurrentVirtualSpace();
        vs.setCurrentVirtualSpace(0);
        vs.setLastInterferingVirtualSpace(vs.computeLastInterferingVirtualSpace(end));
        Tracker::decreaseVirtualResourcesWithLockingBy(s, Tracker::TERMINATE);
        space->addResourceContainer(new ResourceUpdatingCMStepContainer(s, end, kNow, Tracker::TERMINATE));
        vs.setCurrentVirtualSpace(c);
        vs.setLastInterferingVirtualSpace(c);
        space->setCurrentIndexNoUpdate(space->computeIndexAtTime(vs.getTimeAtVirtualSpace(c)));
    }
    // To the end of the container that ends at t, or to now.
    void moveTo(time_t t) {
        space->setCurrentIndex(ClusterAvailabilitySpace::iterator(t == kNow ? -1 : int(space->computeIndexAtTime(t)),
                                                                  space.get()));
        ASSERT_EQ(vs.getTimeAtVirtualSpace(vs.getCurrentVirtualSpace()), t);
    }
    // Every space's time and the amounts a replay changes there.
    Snapshot amounts() {
        Snapshot s;
        for (int v = 0; v < vs.getNumberVirtualSpaces(); v++) {
            s.times.push_back(vs.getTimeAtVirtualSpace(v));
            s.amounts.push_back(cls->steps_running.getVirtual(v));
            s.amounts.push_back(cls->cur_total_tasks.getVirtual(v));
            for (int i = 0; i < 4; i++) {
                cmMachine* m = machine(i);
                s.amounts.push_back(m->tasks_running.getVirtual(v));
                s.amounts.push_back(m->steps_running.getVirtual(v));
                auto rc = m->runclasstree.find("batch");
                s.amounts.push_back(rc == m->runclasstree.end() ? 0 : rc->second->_count.getVirtual(v));
                s.amounts.push_back(static_cast<long>(
                    m->resources().resourceList().getResource("scratch", 0)->amount().getVirtual(v)));
            }
        }
        return s;
    }
    // What one move from now to the moving space's time leaves: the moving
    // space goes, a new one is added at now and moved straight there.
    Snapshot oneMoveFromNow() {
        const int c = vs.getCurrentVirtualSpace();
        const time_t t = vs.getTimeAtVirtualSpace(c);
        EXPECT_TRUE(hard->removeVirtualSpace(c));
        current(hard->addVirtualSpace(kNow));
        moveTo(t);
        EXPECT_EQ(vs.getCurrentVirtualSpace(), c);
        return amounts();
    }
    int restarts() {
        const std::string text = sink.text();
        int n = 0;
        for (size_t at = text.find("starts again from"); at != std::string::npos;
             at = text.find("starts again from", at + 1))
            n++;
        return n;
    }
};

// Wherever a path of moves leaves the space, it holds what one move from
// now to that time leaves, and no other space changed: a move back that
// starts again from its predecessor gives back exactly what ended since
// that one's time, once each. `restarts` says which moves take that way
// (fewer containers end after the predecessor than since the new time).
TEST_F(MovesBackInPlaceTest, EveryPathLeavesWhatOneMoveFromNowLeaves) {
    constexpr time_t kStart = -2;  // a step starts now on machine 0 until 1650
    struct Case {
        const char* what;
        std::vector<time_t> path;
        int restarts;
    };
    const Case cases[] = {
        {"back, nearer the space before: starts again from it", {1700, 1350}, 1},
        {"back, nearer where it stands: undoes one by one", {1700, 1600}, 0},
        {"back over the preempted step and the pair: undoes them", {1500, 1400}, 0},
        {"forward without passing a space, then back", {1300, 1800, 1400}, 1},
        {"back past the space before, then forward and back", {1800, 1100, 1700, 1300}, 1},
        {"back with space 0 before it: shifts past the space after", {1180, 1050}, 1},
        {"back to now", {1450, kNow}, 0},
        {"a start booked between two moves", {1700, kStart, 1350}, 1},
        {"a start booked, then back past the space before", {1800, kStart, 1150}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        build();
        sink.clear();
        for (time_t t : c.path) {
            if (t == kStart)
                startNow("b.s.0", 0, 1650);
            else
                moveTo(t);
        }
        EXPECT_EQ(restarts(), c.restarts) << sink.text();
        const Snapshot after_path = amounts();
        EXPECT_EQ(after_path, oneMoveFromNow());
        tearDownCase();
    }
}

// A future that begins between the space before and where the space stands
// keeps a move back in place undoing one by one: the moves that pass no
// space leave the futures as they are, so starting again from the space
// before would drop one a forward move had booked. Back and forward again
// then returns every amount to the first visit's.
TEST_F(MovesBackInPlaceTest, AFutureBeginningInTheStretchKeepsTheUndo) {
    build();
    // Booked only by the replays: it is no running step to give back here.
    cmStep* future = running("b.f.0", 0, 3000, Step::STATE_IDLE);
    filed.pop_back();
    space->addResourceContainer(new ResourceUpdatingCMStepContainer(future, 3000, 1250, Tracker::TERMINATE));
    sink.clear();
    moveTo(1700);
    const Snapshot first_visit = amounts();
    EXPECT_TRUE(logged("BF PR: VR -V2..2(b.f.0 by TERMINATE)\n")) << sink.text();  // booked on the way
    sink.clear();
    moveTo(1300);
    moveTo(1700);
    EXPECT_EQ(restarts(), 0) << sink.text();
    EXPECT_EQ(amounts(), first_visit);
    tearDownCase();
    string key = future->id();
    daemon->global_steppath.dequeue(&key);
}

// An index set apart from the space's time (as a move of another space
// through the time line leaves it) keeps the undo too: the containers it
// undoes are those of the index, as before, whatever the shorter way from
// the space before would give back.
TEST_F(MovesBackInPlaceTest, AnIndexApartFromTheSpacesTimeKeepsTheUndo) {
    build();
    moveTo(1700);
    space->setCurrentIndexNoUpdate(space->computeIndexAtTime(1800));
    sink.clear();
    moveTo(1350);
    EXPECT_EQ(restarts(), 0) << sink.text();
    EXPECT_TRUE(logged("BF PR: VR -V2..2(b.11.0 by TERMINATE)\n")) << sink.text();
    tearDownCase();
}

// ---- the RAS texts of both kinds ----

// A space of either kind that holds the containers it is given.
template <class Kind>
class GivenSpace : public Kind {
public:
    GivenSpace(cmStep* step, std::vector<ResourceUpdatingContainer*> containers)
        : Kind(step, nullptr), given(std::move(containers)) {}
    void retrieveResourceContainers() override {
        this->freeResourceContainersVector();
        this->resource_containers = new typename Kind::my_vector_type(given);
        this->total_resource_containers = static_cast<int>(given.size());
        this->solutionCannotExist = given.empty() ? 1 : 0;
    }
    std::vector<ResourceUpdatingContainer*> given;
};
using GivenPreemptSpace = GivenSpace<ClusterAvailabilityPreemptSpace>;
using GivenVSpace = GivenSpace<ClusterAvailabilityVSpace>;

// What each kind writes into its step's RAS messages while RAS data points
// are on: the preemption kind's moves and tests into the preemption text,
// the virtual-space kind's tests into the top-dog text, and each kind's
// listing of its containers. The tests here ask no scheduler, so none
// finds a placement. With data points off nothing is written.
TEST_F(AvailabilitySpacesTest, EachKindWritesItsRasTextsIntoItsOwnMessage) {
    setenv("TZ", "UTC", 1);
    tzset();
    cmStep* p = newStep("p.0.0");
    cmStep* a = newStep("a.0.0");
    cmStep* b = newStep("b.0.0");
    cmStep* c = newStep("c.0.0");
    c->stepVars().wallClockLimit.set(600, 600);
    StartingCMStepContainer entry(b);
    TopDog top_dog(c);
    top_dog.setStartTime(1400);
    SchedWindowAllocation bare(nullptr);
    std::vector<std::string> journal;
    using Make = std::function<std::vector<ResourceUpdatingContainer*>()>;
    auto journaled = [&journal](int n) {
        return [&journal, n] {
            std::vector<ResourceUpdatingContainer*> out;
            for (int i = 0; i < n; ++i)
                out.push_back(new JournalContainer(std::to_string(i), kNow + 10 * (i + 1), journal));
            return out;
        };
    };
    auto run = [a](time_t end) {
        return static_cast<ResourceUpdatingContainer*>(
            new ResourceUpdatingCMStepContainer(a, end, kNow, Tracker::TERMINATE));
    };
    auto list = [](std::vector<ResourceUpdatingContainer*> members) {
        auto* l = new ResourceUpdatingContainerList(0, 0);
        for (ResourceUpdatingContainer* m : members) l->append(m);
        return static_cast<ResourceUpdatingContainer*>(l);
    };
    auto reservation = [](const char* id, time_t end) {
        return static_cast<ResourceUpdatingContainer*>(new ResourceUpdatingCMReservationContainer(end, kNow, id));
    };
    // Moves to each index and tests there, as the iterator does.
    auto tests_at = [](std::vector<int> indexes) {
        return [indexes](ClusterAvailabilitySpace& space) {
            for (int k : indexes) (void)*ClusterAvailabilitySpace::iterator(k, &space);
        };
    };
    // Tests at each index without a move (the virtual-space kind's moves
    // shift the time line; its texts come from the tests alone).
    auto tests_without_moves = [](std::vector<int> indexes) {
        return [indexes](ClusterAvailabilitySpace& space) {
            for (int k : indexes) {
                space.setCurrentIndexNoUpdate(ClusterAvailabilitySpace::iterator(k, &space));
                (void)space.solutionExistsAtCurrentIndex();
            }
        };
    };
    auto listing = [](ClusterAvailabilitySpace& space) {
        if (space.type() == PM)
            static_cast<GivenPreemptSpace&>(space).printRASMsg();
        else
            static_cast<GivenVSpace&>(space).printRASMsg();
    };
    struct Row {
        const char* what;
        ClusterAvailabilitySpace_t kind;
        Make containers;
        std::function<void(ClusterAvailabilitySpace&)> act;
        std::string expected;
        bool ras = true;
    };
    const Row rows[] = {
        {"from -1 straight to the last index", PM, journaled(3), tests_at({2}), "preempt all preemptable steps"},
        {"to the last index from another", PM, journaled(3), tests_at({0, 2}), "preempt [0,0] "},
        {"to inner indexes, forward and back", PM, journaled(3), tests_at({1, 0}), "preempt [0,1] preempt [0,0] "},
        {"a test where the space already is", PM, journaled(3), tests_at({1, 1}), "preempt [0,1] "},
        {"nothing to preempt", PM, journaled(0), tests_at({0, -1}), "solution Cannot Existsolution Cannot Exist"},
        {"data points off", PM, journaled(3), tests_at({2, 1}), "", false},
        {"a top-dog check at each index", VS, journaled(3), tests_without_moves({0, 2}),
         "topdog check 0topdog check 2"},
        {"no container for a top dog", VS, journaled(0), tests_without_moves({-1}), "solution Cannot Exist"},
        {"each step kind listed by name; reservations and windows add nothing", PM,
         [&] {
             return std::vector<ResourceUpdatingContainer*>{
                 run(2000), reservation("h.1.r", 2500), entry.createResourceUpdatingContainer(kNow),
                 new ResourceUpdatingSchedWindowAllocationContainer(&bare, 2600),
                 top_dog.createResourceUpdatingContainer()};
         },
         listing, ">:PM index 0 : a.0.0>:PM index 2 : b.0.0>:PM index 4 : c.0.0"},
        {"group members numbered over every group; every member advances the number", PM,
         [&] {
             return std::vector<ResourceUpdatingContainer*>{list({run(2000), run(2100)}), run(2200),
                                                            list({reservation("h.1.r", 2500), run(2300)})};
         },
         listing,
         ">:index 0: coschedule>>:coshecule index 0, name a.0.0>>:coshecule index 1, name a.0.0"
         ">:PM index 1 : a.0.0>:index 2: coschedule>>:coshecule index 3, name a.0.0"},
        {"a listing with data points off", PM, [&] { return std::vector<ResourceUpdatingContainer*>{run(2000)}; },
         listing, "", false},
        {"every container but a list by name and end", VS,
         [&] {
             return std::vector<ResourceUpdatingContainer*>{run(2000), reservation("h.1.r", 2500)};
         },
         listing,
         ">:VS index 0 : a.0.0,end time Thu Jan  1 00:33:20 1970>:VS index 1 : h.1.r,end time Thu Jan  1 00:41:40 "
         "1970"},
        {"a list's members; a member that is a list only advances the number", VS,
         [&] {
             return std::vector<ResourceUpdatingContainer*>{
                 list({run(2000), list({run(2100)}), reservation("h.2.r", 2200)})};
         },
         listing,
         ">:index 0: List >>:list index 0, name a.0.0,end time Thu Jan  1 00:33:20 1970"
         ">>:list index 2, name h.2.r,end time Thu Jan  1 00:36:40 1970"},
        {"an end time shown as a 32-bit time", VS,
         [&] { return std::vector<ResourceUpdatingContainer*>{run(0x100000000LL + 2000)}; }, listing,
         ">:VS index 0 : a.0.0,end time Thu Jan  1 00:33:20 1970"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto* ras = new RASModule((dir + "/CM.RAS").c_str(), rastest::kQueueForEveryRecord, 0, "", "", "w");
        if (row.ras) ras->processTraceFlags("DP");
        RASModule::setDefRASModule(ras);
        p->clearCycleText(&cmStep::CycleRecords::preemptRASMsg);
        p->clearCycleText(&cmStep::CycleRecords::topdogRASMsg);
        p->clearCycleText(&cmStep::CycleRecords::_extraRASMsg);
        std::unique_ptr<ClusterAvailabilitySpace> space;
        if (row.kind == PM)
            space = std::make_unique<GivenPreemptSpace>(p, row.containers());
        else
            space = std::make_unique<GivenVSpace>(p, row.containers());
        space->initialize();
        row.act(*space);
        const cmStep::CycleRecords& records = p->cycleRecords();
        const std::string own = row.kind == PM ? records.preemptRASMsg.data() : records.topdogRASMsg.data();
        const std::string other = row.kind == PM ? records.topdogRASMsg.data() : records.preemptRASMsg.data();
        EXPECT_EQ(own, row.expected);
        EXPECT_EQ(other, "");
        RASModule::setDefRASModule(nullptr);
    }
}

// ---- placements found through the space ----

// A preempted step on machine 0, which takes one more task there than the
// machine's starters leave while `busy` running steps hold it; the attempt
// answers a placement without machines once its resources are free.
class SpaceAttemptsTest : public AvailabilitySpacesTest {
protected:
    void SetUp() override {
        AvailabilitySpacesTest::SetUp();
        // Initiators and nodes of the class enough for every space: only
        // the machine's starters decide.
        cls->num_init_avail.setReal(100, 0);
        cls->num_node_avail.setReal(100, 0);
    }
    cmStep* preempted() {
        cmStep* p = running("a.pre.0", 0, 0, Step::STATE_PREEMPTED);
        p->stepVars().wallClockLimit.set(100, 100);
        return p;
    }
    // The attempt at the current space, as the top-dog search makes it:
    // under the server path.
    bool attempt(cmStep* p) {
        LOCK_TRACE(lockNamedRead, &daemon->serverpath.lock, "serverpath");
        Accumulator* acc = hard->schedule_step(p, 0);
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
        if (acc) acc->rel_ref(nullptr);
        return acc != nullptr;
    }
    int deref(ClusterAvailabilitySpace::iterator it) {
        LOCK_TRACE(lockNamedRead, &daemon->serverpath.lock, "serverpath");
        const int fits = *it;
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
        return fits;
    }
};

TEST_F(SpaceAttemptsTest, TheBestPlacementIsKeptAndASecondTestAtItAsksNoOne) {
    line({kNow});
    machine(0)->max_starters = 2;
    book(running("a.r1.0", 0, 1500));
    book(running("a.r2.0", 0, 1600));
    book(running("a.r3.0", 1, 1700));
    cmStep* p = preempted();
    retrieve(p);
    current(1);
    using It = ClusterAvailabilitySpace::iterator;
    EXPECT_EQ(deref(It(-1, space.get())), 0);
    EXPECT_EQ(int(space->getBestSolutionIndex()), ClusterAvailabilitySpace::NO_SOLUTION);
    EXPECT_EQ(deref(It(0, space.get())), 1);
    EXPECT_EQ(int(space->getBestSolutionIndex()), 0);
    EXPECT_EQ(space->getBestSolutionTime(), 1500);
    Accumulator* best = space->getBestSolutionAccumulator();
    ASSERT_NE(best, nullptr);
    // A later placement is given back; the best one stays.
    EXPECT_EQ(deref(It(2, space.get())), 1);
    EXPECT_EQ(int(space->getBestSolutionIndex()), 0);
    EXPECT_EQ(space->getBestSolutionAccumulator(), best);
    EXPECT_EQ(int(space->getLastScheduleStepIndex()), 2);
    // Back at the best index the answer needs no attempt: one would fail now.
    machine(0)->max_starters = 0;
    sink.clear();
    EXPECT_EQ(deref(It(0, space.get())), 1);
    EXPECT_FALSE(logged("BF PR: solutionExistsAtCurrentIndex()")) << sink.text();
    EXPECT_EQ(int(space->getLastScheduleStepIndex()), 2);
    EXPECT_EQ(deref(It(1, space.get())), 0);
    EXPECT_TRUE(logged("BF PR: solutionExistsAtCurrentIndex(), lo,mid,hi,sol?:  0  1  2 F\n")) << sink.text();
    space->resetSchedulingState();
    EXPECT_EQ(space->getBestSolutionAccumulator(), nullptr);
    EXPECT_EQ(int(space->getBestSolutionIndex()), ClusterAvailabilitySpace::NO_SOLUTION);
    space->reset();
}

TEST_F(SpaceAttemptsTest, NoContainerMeansNoAttempt) {
    line({kNow});
    cmStep* p = preempted();
    retrieve(p);
    current(1);
    sink.clear();
    EXPECT_EQ(deref(ClusterAvailabilitySpace::iterator(-1, space.get())), 0);
    EXPECT_FALSE(logged("BF PR: solutionExistsAtCurrentIndex()"));
    // An index no container stands for moves nothing.
    EXPECT_EQ(deref(ClusterAvailabilitySpace::iterator(0, space.get())), 0);
    EXPECT_TRUE(logged("BF PR: cas_td::setCurrentIndex index 0 is outside [-1, -1]\n"));
    EXPECT_EQ(vs.getTimeAtVirtualSpace(1), kNow);
    EXPECT_EQ(int(space->getLastScheduleStepIndex()), -1);
}

// The lower-bound search over the space finds the index at which the
// attempt first succeeds, and the attempt at each index answers as an
// attempt on a line built directly at that time (the running steps booked
// only into the spaces before their ends).
TEST_F(SpaceAttemptsTest, AnAttemptThroughTheSpaceEqualsOneOnALineBuiltAtThatTime) {
    struct Case {
        std::vector<time_t> ends;  // all on machine 0
        int starters;
    };
    const Case cases[] = {
        {{1500, 1200, 1800}, 3},
        {{1500, 1200, 1800}, 1},
        {{1100, 1100, 1300, 1900}, 3},
        {{1400, 1200, 1600, 1100, 1800}, 2},
        {{1010, 1020, 1030, 1040, 1050, 1060}, 4},
        {{5000, 1100, 1900, 1200, 1700, 1300, 1150}, 3},
        {{2000, 1990, 1980, 1970, 1960, 1950, 1940, 1930}, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        machine(0)->max_starters = c.starters;
        std::vector<cmStep*> running_steps;
        line({kNow});
        for (size_t i = 0; i < c.ends.size(); i++) {
            running_steps.push_back(running("d" + std::to_string(n) + "." + std::to_string(i) + ".0", 0, c.ends[i]));
            book(running_steps.back());
        }
        cmStep* p = running("d" + std::to_string(n) + ".p.0", 0, 0, Step::STATE_PREEMPTED);
        p->stepVars().wallClockLimit.set(100, 100);
        retrieve(p);
        current(1);
        const int count = space->getTotalResourceContainers();
        // The search the top-dog search makes: lower bound, middle = low + length / 2.
        int low = 0, high = count;
        while (low < high) {
            const int middle = low + (high - low) / 2;
            if (deref(ClusterAvailabilitySpace::iterator(middle, space.get())))
                high = middle;
            else
                low = middle + 1;
        }
        const int found = low < count ? int(space->getBestSolutionIndex()) : count;
        std::vector<int> through;
        for (int k = 0; k < count; k++) through.push_back(deref(ClusterAvailabilitySpace::iterator(k, space.get())));
        std::vector<time_t> times;
        for (int k = 0; k < count; k++) times.push_back(space->getResourceUpdatingContainer(k)->getExpectedEndTime());
        space->reset();
        space.reset();
        for (cmStep* s : running_steps) unbook(s);

        std::vector<int> direct;
        for (time_t t : times) {
            line({t});
            for (cmStep* s : running_steps) {
                vs.setCurrentVirtualSpace(0);
                vs.setLastInterferingVirtualSpace(vs.computeLastInterferingVirtualSpace(s->expected_end_time + s->totalFudge()));
                Tracker::decreaseVirtualResourcesWithLockingBy(s, Tracker::TERMINATE);
            }
            vs.setCurrentVirtualSpace(1);
            vs.setLastInterferingVirtualSpace(1);
            direct.push_back(attempt(p) ? 1 : 0);
            for (cmStep* s : running_steps) {
                vs.setCurrentVirtualSpace(0);
                vs.setLastInterferingVirtualSpace(vs.computeLastInterferingVirtualSpace(s->expected_end_time + s->totalFudge()));
                Tracker::increaseVirtualResourcesWithLockingBy(s, Tracker::TERMINATE);
            }
        }
        EXPECT_EQ(through, direct);
        // Once every running step has ended the step fits.
        EXPECT_EQ(direct.back(), 1);
        int first_direct = count;
        for (int k = 0; k < count; k++)
            if (direct[k]) {
                first_direct = k;
                break;
            }
        // Equal ends form one index: the search may land on any of a run.
        if (first_direct < count) {
            EXPECT_EQ(times[static_cast<size_t>(found)], times[static_cast<size_t>(first_direct)]);
        } else {
            EXPECT_EQ(found, count);
        }
        for (cmStep* s : filed) {
            string key = s->id();
            daemon->global_steppath.dequeue(&key);
        }
        filed.clear();
        n++;
    }
}

// ---- the top-dog start ----

// The top-dog search over the space the scheduler uses, for the preempted
// step of SpaceAttemptsTest (its remaining time 105 s): it fits on
// machine 0 once the running steps there leave a starter free.
class TopDogStartTest : public SpaceAttemptsTest {
protected:
    void SetUp() override {
        SpaceAttemptsTest::SetUp();
        printer.setFlags(D_SCHED | D_CM | D_RESERVATION);
    }
    void TearDown() override {
        hard->useAvailabilitySpace(nullptr);
        for (TopDog* td : made) {
            td->cm_step->lock();
            hard->removeTopDogConsumer(td);
            td->cm_step->unlock();
        }
        if (space) space->reset();
        space.reset();
        for (TopDog* td : made) delete td;
        SpaceAttemptsTest::TearDown();
    }
    cmStep* preemptedFor105() {
        cmStep* p = preempted();
        p->preemptionTime(900);
        p->expected_end_time = 1000;
        return p;
    }
    // The search as the cycle makes it, under the server path.
    TopDog* search(cmStep* p) {
        hard->useAvailabilitySpace(space.get());
        LOCK_TRACE(lockNamedRead, &daemon->serverpath.lock, "serverpath");
        TopDog* td = hard->compute_top_dog_start_time(p);
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
        if (td) made.push_back(td);
        return td;
    }
    void reserve(const char* id, time_t start, int duration) {
        auto* r = new FixtureReservation(id, start, duration, RESERVATION_WAITING);
        string key = r->getReservationID();
        daemon->global_reservation_path.enqueue(r, &key);
        held_reservations.push_back(r);
    }
    std::vector<TopDog*> made;
};

TEST_F(TopDogStartTest, NothingOnTheLineAndNoReservationMeansNoTopDog) {
    cmStep* p = preemptedFor105();
    retrieve(p);
    sink.clear();
    EXPECT_EQ(search(p), nullptr);
    EXPECT_EQ(vs.getNumberVirtualSpaces(), 1);
    EXPECT_FALSE(logged("BF PR: TopDog =")) << sink.text();
    EXPECT_FALSE(logged("compute_top_dog_start_time"));
    EXPECT_FALSE(p->schedule_top_dog);
}

TEST_F(TopDogStartTest, APreemptedStepBecomesATopDogAtTheFirstEndThatFreesItsMachine) {
    machine(0)->max_starters = 2;
    book(running("t.r1.0", 0, 1500));
    book(running("t.r2.0", 0, 1600));
    book(running("t.r3.0", 1, 1700));
    cmStep* p = preemptedFor105();
    retrieve(p);
    const size_t machines_before = p->machineList().size();
    sink.clear();
    TopDog* td = search(p);
    ASSERT_NE(td, nullptr) << sink.text();
    EXPECT_EQ(td->getStartTime(), 1500);
    EXPECT_EQ(vs.getTimeAtVirtualSpace(td->virtual_space), 1500);
    EXPECT_EQ(td->considered_at, kNow);
    EXPECT_EQ(td->cm_step, p);
    EXPECT_EQ(p->top_dog_obj, td);
    EXPECT_FALSE(p->schedule_top_dog);
    EXPECT_EQ(vs.getCurrentVirtualSpace(), 0) << "c and l as on entry";
    EXPECT_EQ(vs.getLastInterferingVirtualSpace(), 0);
    EXPECT_EQ(p->machineList().size(), machines_before) << "a preempted step is not assigned again";
    EXPECT_EQ(machine(0)->top_dogs, std::vector<TopDog*>{td});
    EXPECT_GE(space->findTopDogContainer(td), 0);
    // Booked with SUSPEND from its space on: beside t.r2 still running.
    EXPECT_EQ(tasksAt(0, td->virtual_space), 2);
    EXPECT_EQ(tasksAt(0, 0), 2);
    char line[128];
    snprintf(line, sizeof line, "BF PR: TopDog = a.pre.0, now = 1000, future = 1500, VS = %d\n",
             static_cast<int>(td->virtual_space));
    EXPECT_TRUE(logged(line)) << sink.text();
    EXPECT_TRUE(logged("BF PR: compute_top_dog_start_time(a.pre.0) now = 1000\n"));
    EXPECT_TRUE(logged("BF PR: binary searching region [0, 3]\n"));
}

TEST_F(TopDogStartTest, AReservationStartCutsTheSearchAndItGoesOnAtTheCut) {
    machine(0)->max_starters = 1;
    book(running("t.r1.0", 0, 1200));
    book(running("t.r2.0", 0, 1650));
    reserve("res.cut", 1700, 100);
    cmStep* p = preemptedFor105();
    retrieve(p);
    sink.clear();
    TopDog* td = search(p);
    ASSERT_NE(td, nullptr) << sink.text();
    EXPECT_TRUE(logged("searchTopDogInterfereResources::Reservation res.cut setup begin at 1640 end at 1800 add into "
                       "ClusterAvailabilityVSpace.\n"))
        << sink.text();
    // Only a run from 1200 ends before the reservation's setup begins, and the step
    // does not fit then; the search goes on at the cut, index 1 (1650).
    EXPECT_TRUE(logged("RES: Time at end of sub-interval[0]: 1640.\n"));
    EXPECT_TRUE(logged("BF PR: binary searching region [0, 1]\n"));
    EXPECT_TRUE(logged("BF PR: binary searching region [1, 3]\n"));
    EXPECT_EQ(td->getStartTime(), 1650);
    // The reservation's container is not added twice.
    const int containers = space->getTotalResourceContainers();
    std::vector<time_t> starts;
    sink.clear();
    hard->searchTopDogInterfereResources(*space, starts, kNow, 5000);
    EXPECT_EQ(space->getTotalResourceContainers(), containers);
    EXPECT_EQ(starts, std::vector<time_t>{1640}) << "its setup begins a minute before";
    EXPECT_TRUE(logged("searchTopDogInterfereResources::Reservation res.cut setup begin at 1640 end at 1800 already "
                       "into ClusterAvailabilityVSpace.\n"))
        << sink.text();
    // A window that ends before the reservation begins does not meet it.
    starts.clear();
    hard->searchTopDogInterfereResources(*space, starts, kNow, 1640);
    EXPECT_TRUE(starts.empty());
}

TEST_F(TopDogStartTest, AStepThatFitsNowhereGetsNoTopDogAndLeavesNoSpace) {
    machine(0)->max_starters = 0;
    book(running("t.r1.0", 0, 1200));
    cmStep* p = preemptedFor105();
    retrieve(p);
    sink.clear();
    EXPECT_EQ(search(p), nullptr);
    EXPECT_TRUE(logged("BF PR: TopDog = a.pre.0, now = 1000, NO SOLUTION :-(\n")) << sink.text();
    EXPECT_EQ(vs.getNumberVirtualSpaces(), 1);
    EXPECT_EQ(vs.getCurrentVirtualSpace(), 0);
    EXPECT_EQ(daemon->resource_allocation_list.size(), 0);
    EXPECT_EQ(p->top_dog_obj, nullptr);
}

}  // namespace
