/*
 * Checks which steps a backfill preemptor may take resources from, in what order and by which
 * method. Each test files top dogs, starting steps or running steps, then retrieve() builds a
 * ClusterAvailabilityPreemptSpace for the one preemptor and candidates() turns its containers into
 * short strings. Skipped steps leave no container, so the reasons are read from the log. The
 * daemon, the starting and preempt collection and the virtual spaces outlive a single space, so
 * TearDown undoes each entry by hand. Locks are part of the contract: retrieval begins with the
 * collection's semaphore and the preemptor's lock held.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/thread/RASRecord.h"
#include "RecordsFixture.h"
#include "job/StepVars.h"
#include "reservations/cmReservation.h"
#include "scheduling/ClusterAvailabilityPreemptSpace.h"
#include "scheduling/Hard.h"
#include "scheduling/JobStartPreemptCollection.h"
#include "scheduling/TopDog.h"
#include "steps/cmJob.h"
#include "support/Eventually.h"
#include "thread/RASModule.h"
#include "util/VirtualSpaces.h"

namespace {

using Tracker = PreemptResourcesTracker;
// The time of virtual space 0, from which the end of a starting step is counted: a limit of 300
// ends at 1300.
constexpr time_t kNow = 1000;

// The candidates a step of class "hi" may preempt: it suspends "lo" and
// vacates "lov" (all of them); "other" it may not touch.
class ClusterAvailabilityPreemptSpaceTest : public RecordsFixture {
protected:
    void SetUp() override {
        RecordsFixture::SetUp();
        startWith("SCHEDULER_TYPE = BACKFILL\n"
                  "class hi {\n PREEMPT_CLASS = lo:ENOUGH:SUSPEND lov:ALL:VACATE\n}\n"
                  "class lo {\n}\nclass lov {\n}\nclass other {\n}\n");
        // The cast succeeds only if the configured scheduler type gave the daemon a Hard
        // scheduler, which the space's constructor needs.
        hard = dynamic_cast<Hard*>(daemon->the_scheduler);
        ASSERT_NE(hard, nullptr);
        collection = JobStartPreemptCollection::theInstance();
        printer.setFlags(D_SCHED | D_CM | D_RESERVATION);
        // Leaves a single relevant virtual space, number 0, which is current and also the last one
        // that can interfere. A top dog must then hold instances in space 0 to count as
        // interfering.
        vs.initialize();
        vs.setTimeAtVirtualSpace(0, kNow);
        vs.setCurrentVirtualSpace(0);
        vs.setLastInterferingVirtualSpace(0);
        preemptor = of("hi", "p.1.0", Step::STATE_IDLE);
        reservation = new cmReservation("res.1");
        reservation->get_ref("test");
    }
    void TearDown() override {
        // The space goes first, since its containers refer to the steps and collection entries
        // that are taken apart below.
        space.reset();
        collection->locksem();
        // Each removal invalidates the position, so the loops fetch the first entry again and run
        // until the count is 0. The semaphore is held across all three lists.
        while (collection->startingStepCount() > 0)
            collection->removeStartingCMStep(*collection->startingStepsBegin(), collection->startingStepsBegin());
        while (collection->toBePreemptedStepCount() > 0)
            collection->removeToBePreemptedStep(*collection->toBePreemptedStepsBegin());
        while (collection->preemptPendingStepCount() > 0)
            collection->destroyPreemptPendingStep(collection->preemptPendingStepsBegin());
        collection->unlocksem();
        // Filed steps leave the daemon's step path before the base fixture's TearDown runs, so the
        // path keeps no entry for them.
        for (cmStep* s : filed) {
            string key = s->id();
            daemon->global_steppath.dequeue(&key);
        }
        for (cmStep* s : steps) {
            // Gives back the reference that bind() took for this step; the fixture's own reference
            // to the reservation is released separately further down.
            if (s->bound_reservation) s->bound_reservation->rel_ref("test");
            s->bound_reservation = nullptr;
            // Steps let go of their job before the jobs' references are released in the next loop.
            if (s->cm_job) s->cm_job = nullptr;
        }
        for (cmJob* job : jobs) job->rel_ref("test");
        reservation->rel_ref("test");
        // The list was handed bare TopDog pointers that it does not own, so it is emptied before
        // the next test.
        daemon->resource_allocation_list.clear();
        RASModule::setDefRASModule(nullptr);
        vs.initialize();
        RecordsFixture::TearDown();
    }

    // Makes a step that is not yet on the step path, which suits the preemptor, top dogs and
    // starts; running() files it as well.
    cmStep* of(const char* cls_name, const std::string& id, Step::state_code state) {
        cmStep* s = newStep(id.c_str(), state);
        s->class_rec = ClassRec::get(daemon->classpath, cls_name);
        EXPECT_NE(s->class_rec, nullptr) << cls_name;
        // A running step whose mplID is -1 is passed over, as r.8.0 shows, so helpers start from 0
        // and a test opts out.
        s->mplID(0);
        return s;
    }
    cmStep* running(const char* cls_name, const std::string& id, Step::state_code state = Step::STATE_RUNNING) {
        cmStep* s = of(cls_name, id, state);
        // Later than kNow, so the step is still running at the time of virtual space 0.
        s->expected_end_time = 2000;
        file(s);
        return s;
    }
    // The path is keyed by step id, which also fixes the order of the running candidates. The step
    // is noted in filed so that TearDown can take it off again.
    void file(cmStep* s) {
        string key = s->id();
        daemon->global_steppath.enqueue(s, &key);
        filed.push_back(s);
    }
    void bind(cmStep* s) {
        // One reference for each bound step; whoever clears bound_reservation has to release it.
        reservation->get_ref("test");
        s->bound_reservation = reservation;
    }
    // A coscheduled job of running steps of the given classes and states.
    std::vector<cmStep*> group(const std::string& id, const std::vector<std::pair<const char*, Step::state_code>>& m) {
        auto* job = new cmJob;
        // The test's own reference keeps the job alive until TearDown, whatever the steps do with
        // their cm_job.
        job->get_ref("test");
        job->id(id.c_str());
        jobs.push_back(job);
        std::vector<cmStep*> made;
        for (size_t k = 0; k < m.size(); ++k) {
            cmStep* s = running(m[k].first, id + "." + std::to_string(k), m[k].second);
            // Flag and job belong together: the flag marks the step as coscheduled, and the links
            // in both directions let a retrieval that meets one member reach the others. Members
            // are named by position, so group "c.0" holds c.0.0, c.0.1 and so on.
            s->stepVars().setFlag(STEPVARS_FLAG_COSCHEDULE, true);
            job->addStep(s);
            s->cm_job = job;
            made.push_back(s);
        }
        return made;
    }
    // Hands the new entry to the collection, which removes it later; the returned pointer serves
    // only to name the entry for removal. Inserting needs the collection's semaphore.
    StartingCMStepContainer* starting(cmStep* s) {
        auto* entry = new StartingCMStepContainer(s);
        collection->locksem();
        collection->insertStartingCMStepContainer(entry);
        collection->unlocksem();
        return entry;
    }
    // Takes the collection's semaphore first and the preemptor's lock second, then initializes.
    // While initialize() waits for the step path it lets go of the collection and takes it again
    // afterwards, so the unlock at the end still matches.
    void retrieve() {
        space = std::make_unique<ClusterAvailabilityPreemptSpace>(preemptor, hard);
        collection->locksem();
        preemptor->lockReadToPromote();
        space->initialize();
        preemptor->unlock();
        collection->unlocksem();
    }
    // Each candidate as "name:method", a list as "[a:m b:m]".
    std::vector<std::string> candidates() {
        std::vector<std::string> out;
        for (int i = 0; i < space->getTotalResourceContainers(); i++) out.push_back(describe(space->getResourceUpdatingContainer(i)));
        return out;
    }
    // The suffix tells the kinds apart: (s) for a starting step, (t) for a top dog, none for a
    // running step. type() decides which downcast is valid, and a top dog is shown without a
    // method.
    static std::string describe(ResourceUpdatingContainer* c) {
        auto method = [](int m) { return std::string(Tracker::toString(m)); };
        switch (c->type()) {
            case CM_STEP:
                return std::string(c->name()) + ":" +
                       method(static_cast<ResourceUpdatingCMStepContainer*>(c)->getPreemptMethod());
            case STARTING_CM_STEP:
                return std::string(c->name()) + "(s):" +
                       method(static_cast<ResourceUpdatingStartingCMStepContainer*>(c)->getPreemptMethod());
            case TOP_DOG_STEP:
                return std::string(c->name()) + "(t)";
            case LIST: {
                std::string text = "[";
                // Calls itself for each member. A text longer than the opening bracket already
                // holds a member, so a space goes in between.
                for (ResourceUpdatingContainer* m : static_cast<ResourceUpdatingContainerList*>(c)->getMembers())
                    text += (text.size() > 1 ? " " : "") + describe(m);
                return text + "]";
            }
            default:
                // An unexpected kind shows up as a failed comparison instead of being left out of
                // the list.
                return "?";
        }
    }

    // Belongs to the daemon, as the collection belongs to the process; neither is freed here.
    Hard* hard = nullptr;
    JobStartPreemptCollection* collection = nullptr;
    std::unique_ptr<ClusterAvailabilityPreemptSpace> space;
    cmStep* preemptor = nullptr;
    cmReservation* reservation = nullptr;
    std::vector<cmStep*> filed;
    std::vector<cmJob*> jobs;
    VirtualSpaces& vs = virtual_spaces();
};

TEST_F(ClusterAvailabilityPreemptSpaceTest, CandidatesAreTopDogsThenStartsThenRunningStepsEachWithItsMethod) {
    // Top dogs, in the allocation list's order.
    std::vector<std::unique_ptr<TopDog>> dogs;
    // The test body owns the TopDogs while the allocation list just points to them. With 0
    // instances a top dog uses nothing in the virtual space and is skipped as not interfering,
    // which is the case of t.0.0.
    auto top_dog = [&](const char* cls_name, const char* id, int instances) {
        cmStep* s = of(cls_name, id, Step::STATE_IDLE);
        dogs.push_back(std::make_unique<TopDog>(s));
        if (instances) dogs.back()->instances.increaseVirtual(instances, 0, 0);
        daemon->resource_allocation_list.insert(dogs.back().get());
        return s;
    };
    top_dog("lo", "t.0.0", 0);
    top_dog("lo", "t.1.0", 1);
    top_dog("other", "t.2.0", 1);
    // Class "lo" is to be suspended, so a step that cannot be suspended drops out. The same flag
    // on t.4.0 has no effect.
    top_dog("lo", "t.3.0", 1)->_is_suspendable = false;
    top_dog("lov", "t.4.0", 1)->_is_suspendable = false;  // vacated: suspendability does not matter
    top_dog("lo", "t.5.0", 1)->stepVars().setFlag(STEPVARS_FLAG_SCALE_ACROSS, true);

    // Starts, in the collection's order.
    cmStep* unlimited = of("lov", "s.0.0", Step::STATE_IDLE);
    // The state decides the method for a start: this one resumes and gets SUSPEND, while an idle
    // start of the same class gets TERMINATE, as w.stay.0 does in the last test.
    cmStep* limited = of("lo", "s.1.0", Step::STATE_PREEMPTED);  // a resume: SUSPEND
    limited->stepVars().wallClockLimit.set(300, 300);
    cmStep* bound = of("lo", "s.2.0", Step::STATE_IDLE);
    bind(bound);
    cmStep* not_preemptable = of("lo", "s.3.0", Step::STATE_IDLE);
    not_preemptable->setPreemptable(false);
    cmStep* staging = of("lo", "s.4.0", Step::STATE_IDLE);
    staging->stepVars().setFlag(STEPVARS_FLAG_STAGE_IN_STEP, true);
    cmStep* foreign = of("other", "s.5.0", Step::STATE_IDLE);
    for (cmStep* s : {unlimited, limited, bound, not_preemptable, staging, foreign}) starting(s);

    // Running steps, in the step path's order (by id).
    running("lo", "r.0.0");
    // Already being vacated, so the method becomes TERMINATE even though the rule for "lo" says
    // SUSPEND.
    running("lo", "r.1.0", Step::STATE_VACATE_PENDING);
    running("lov", "r.2.0");
    cmStep* listed = running("lo", "r.3.0", Step::STATE_STARTING);
    cmStep* pending = running("lo", "r.4.0", Step::STATE_REMOVE_PENDING);
    running("other", "r.5.0");
    running("lo", "r.6.0", Step::STATE_IDLE);
    running("lo", "r.7.0")->_is_suspendable = false;
    running("lo", "r.8.0")->mplID(-1);
    running("lo", "r.9.0", Step::STATE_PENDING);
    collection->locksem();
    // Two ways of being on a preempt list: r.3.0 gets a pending entry and is then put among the
    // steps to be preempted, r.4.0 has just the pending entry. Either is enough to be skipped.
    collection->addToBePreemptedStep(*collection->getPreemptPendingCMStepContainer(listed));
    collection->getPreemptPendingCMStepContainer(pending);
    collection->unlocksem();
    sink.clear();
    retrieve();

    // Of six top dogs, six starts and ten running steps, two, two and four remain. The positions
    // matter below: 0 and 1 are top dogs, 2 and 3 starts, and 4 is the first running step.
    EXPECT_EQ(candidates(), (std::vector<std::string>{"t.1.0(t)", "t.4.0(t)", "s.0.0(s):TERMINATE",
                                                      "s.1.0(s):SUSPEND", "r.0.0:SUSPEND", "r.1.0:TERMINATE",
                                                      "r.2.0:TERMINATE", "r.9.0:SUSPEND"}))
        << sink.text();
    // "E rule" stands for the ENOUGH entry of class "lo", "A rule" for the ALL entry of "lov".
    // Each skipped step is matched with its own reason, so a step left out for the wrong reason
    // fails too.
    for (const char* line : {
             "BF PR: computing P_s for p.1.0:\n",
             "BF PR: retrieveResourceContainers() skip td step t.0.0 !interfere\n",
             "BF PR:   - t.1.0(t) is in E rule for current step and interferes.\n",
             "BF PR: retrieveResourceContainers() skip td step t.2.0 !preempt_rule\n",
             "BF PR: retrieveResourceContainers() skip non-suspendable td step t.3.0\n",
             "BF PR:   - t.4.0(t) is in A rule for current step and interferes.\n",
             "BF PR: retrieveResourceContainers() skip scale-across step t.5.0\n",
             "BF PR:   - s.0.0(s) is in A rule for current step\n",
             "BF PR: retrieveResourceContainers() skip step s.2.0 which is bound to a reservation.\n",
             "BF PR: retrieveResourceContainers() skip non-preemptable step s.3.0\n",
             "BF PR: retrieveResourceContainers() skip data staging-across step s.4.0\n",
             "BF PR: retrieveResourceContainers() skip starting step s.5.0 which is not in preempt rule\n",
             "BF PR:   - r.0.0(r,Running) in E rule, using SUSPEND\n",
             "BF PR:   - r.1.0(r,Vacate Pending) in E rule, using TERMINATE\n",
             "BF PR: retrieveResourceContainers() skip on preempt list step r.3.0\n",
             "BF PR: retrieveResourceContainers() skip on preempt list step r.4.0\n",
             "BF PR: retrieveResourceContainers() skip Idle step r.6.0\n",
             "BF PR: retrieveResourceContainers() skip non-suspendable step r.7.0\n",
             "BF PR: retrieveResourceContainers() skip Running step r.8.0 mpl=-1 resPr=F\n",
             "BF PR: ClusterAvailabilityPreemptSpace - |P_s| = 8\n",
         })
        EXPECT_TRUE(logged(line)) << line << sink.text();
    // A running step the preemptor has no rule for is passed over silently.
    EXPECT_FALSE(logged("r.5.0")) << sink.text();

    // A start's end: now plus its limit, the end of time without one.
    EXPECT_EQ(space->getResourceUpdatingContainer(2)->getExpectedEndTime(), 0x7fffffff);
    EXPECT_EQ(space->getResourceUpdatingContainer(3)->getExpectedEndTime(), kNow + 300);
    EXPECT_EQ(space->getResourceUpdatingContainer(3)->getStartTime(), kNow);
    // A running step's end is its expected end of 2000 widened by the preemptor's fudge, while a
    // start's end is counted from now.
    EXPECT_EQ(space->getResourceUpdatingContainer(4)->getExpectedEndTime(), 2000 + preemptor->totalFudge());
    EXPECT_FALSE(space->getSolutionCannotExist());
    // Right after retrieval the index stands before the first container, which has number 0.
    EXPECT_EQ(int(space->getIndex()), -1);
    // The retrieval gave back the step path and holds the collection again.
    EXPECT_EQ(daemon->global_steppath.lock.value(), 1);
    // The TopDogs are destroyed when the test body ends, before TearDown, so the space that refers
    // to them has to go now.
    space.reset();
}

TEST_F(ClusterAvailabilityPreemptSpaceTest, StartingStepEndsStayWithinTheEndOfTime) {
    cmStep* s = of("lo", "e.0.0", Step::STATE_IDLE);
    // The sum of now and limit is capped at 0x7fffffff. With now at 1000, a limit of 0x7fffffff
    // would pass it by 1000 and is cut back, 0x7fffffff - 1000 lands on it exactly, and a limit of
    // 0 ends at now.
    const struct {
        long limit;
        time_t now, end;
    } cases[] = {
        {CvLimit::UNLIMITED, kNow, 0x7fffffff},
        {300, kNow, kNow + 300},
        {0, kNow, kNow},
        {0x7fffffffL, kNow, 0x7fffffff},        // past the end of time
        {0x7fffffffL - kNow, kNow, 0x7fffffff},  // exactly the end of time
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        // Hard and soft limit get the same value, so the expected end does not hinge on which of
        // them is read.
        s->stepVars().wallClockLimit.set(c.limit, c.limit);
        EXPECT_EQ(ClusterAvailabilityPreemptSpace::startingStepEnd(s, c.now), c.end);
    }
}

TEST_F(ClusterAvailabilityPreemptSpaceTest, ACoscheduledGroupIsOneListOfItsQualifyingMembers) {
    // A member in the wrong state is just left out of the list, but a reservation or a missing
    // rule on one member rules out the whole group. An empty expectation also means that no
    // solution can exist.
    const struct {
        const char* what;
        std::vector<std::pair<const char*, Step::state_code>> members;
        int bound_member;  // -1: none
        std::vector<std::string> expected;
    } cases[] = {
        {"every member", {{"lo", Step::STATE_RUNNING}, {"lo", Step::STATE_RUNNING}}, -1, {"[c.0.0:SUSPEND c.0.1:SUSPEND]"}},
        {"only the members that qualify",
         {{"lo", Step::STATE_RUNNING}, {"lo", Step::STATE_IDLE}, {"lo", Step::STATE_VACATE_PENDING}},
         -1,
         {"[c.0.0:SUSPEND c.0.2:TERMINATE]"}},
        {"a member bound to a reservation keeps the whole group out",
         {{"lo", Step::STATE_RUNNING}, {"lo", Step::STATE_RUNNING}},
         1,
         {}},
        {"no member qualifies", {{"lo", Step::STATE_IDLE}, {"lo", Step::STATE_IDLE}}, -1, {}},
        // The rule holds for a group only when it holds for each member.
        {"a member the preemptor has no rule for", {{"lo", Step::STATE_RUNNING}, {"other", Step::STATE_RUNNING}}, -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<cmStep*> made = group("c.0", c.members);
        if (c.bound_member >= 0) bind(made[c.bound_member]);
        sink.clear();
        retrieve();
        EXPECT_EQ(candidates(), c.expected) << sink.text();
        EXPECT_EQ(space->getSolutionCannotExist(), c.expected.empty());
        if (c.bound_member >= 0) {
            // Both members are on the step path, yet the line appears once, so the group is judged
            // as a whole and not again for its second member.
            EXPECT_EQ(sink.count("skip step c.0.1 which is bound to a reservation."), 1) << sink.text();
        }
        space.reset();
        // The next case reuses the ids c.0.0 onwards, so these steps must leave the path first.
        // Clearing bound_reservation keeps TearDown from releasing the same reference again.
        for (cmStep* s : made) {
            string key = s->id();
            daemon->global_steppath.dequeue(&key);
            if (s->bound_reservation) s->bound_reservation->rel_ref("test");
            s->bound_reservation = nullptr;
        }
        // The steps are off the path already, so TearDown must not try to dequeue them by id.
        filed.clear();
    }
}

TEST_F(ClusterAvailabilityPreemptSpaceTest, TheRasTextListsEachCandidateAndEachGroupMember) {
    const std::string path = dir + "/CM.RAS";
    auto* ras = new RASModule(path.c_str(), rastest::kQueueForEveryRecord, 0, "", "", "w");
    ras->processTraceFlags("DP");
    // The RAS text needs a default module; TearDown resets it to null so that later tests run
    // without one.
    RASModule::setDefRASModule(ras);
    group("a.0", {{"lo", Step::STATE_RUNNING}, {"lo", Step::STATE_RUNNING}});
    running("lo", "b.0.0");
    retrieve();
    // Empties the preemptor's text after the retrieval, so the comparison sees only what
    // printRASMsg() adds.
    preemptor->clearCycleText(&cmStep::CycleRecords::preemptRASMsg);
    space->printRASMsg();
    // The group takes one index, 0, and numbers its members from 0 again, which gives b.0.0 the
    // index 1 and not 2.
    EXPECT_EQ(std::string(preemptor->cycleRecords().preemptRASMsg.data()),
              ">:index 0: coschedule>>:coshecule index 0, name a.0.0>>:coshecule index 1, name a.0.1"
              ">:PM index 1 : b.0.0");
    space.reset();
}

TEST_F(ClusterAvailabilityPreemptSpaceTest, NothingToPreemptMeansNoSolution) {
    // The only step on the path is of a class the preemptor has no rule for, so the space ends up
    // empty.
    running("other", "r.0.0");
    retrieve();
    EXPECT_EQ(space->getTotalResourceContainers(), 0);
    EXPECT_TRUE(space->getSolutionCannotExist());
    EXPECT_TRUE(logged("BF PR: ClusterAvailabilityPreemptSpace - |P_s| = 0\n"));
}

// The starting list is read under the step path and the collection: a start
// that leaves while the retrieval waits for the step path is not in the
// space (read before, its container would name a destroyed entry).
TEST_F(ClusterAvailabilityPreemptSpaceTest, AStartThatLeavesDuringTheRetrievalIsNoCandidate) {
    cmStep* leaving = of("lo", "w.leave.0", Step::STATE_IDLE);
    cmStep* staying = of("lo", "w.stay.0", Step::STATE_IDLE);
    // Keeps the entry's address so that exactly this start can be removed later, while w.stay.0
    // remains to show that the list was still read.
    StartingCMStepContainer* gone = starting(leaving);
    starting(staying);
    Semaphore& path_lock = daemon->global_steppath.lock;
    // Holding the step path makes the retriever stop at a known point.
    path_lock.p();
    std::thread retriever([this] { retrieve(); });
    // Waits until the retriever really queues for the path; removing the start any earlier would
    // not test the window in question.
    ASSERT_TRUE(eventually([&] { return path_lock.waitingReaders() > 0; }));
    // Succeeds only because the waiting retrieval has let go of the collection. If it kept the
    // semaphore, this thread would block here while holding the path that the other thread needs.
    collection->locksem();
    collection->removeStartingCMStep(gone);
    collection->unlocksem();
    path_lock.v();
    // The space is filled by the other thread, so it is read only after the join.
    retriever.join();
    EXPECT_EQ(candidates(), std::vector<std::string>{"w.stay.0(s):TERMINATE"});
}

}  // namespace
