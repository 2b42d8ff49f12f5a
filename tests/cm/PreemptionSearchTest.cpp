#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "JobStartFixture.h"
#include "SelectionTranscript.h"
#include "scheduling/ClusterAvailabilityVSpace.h"
#include "scheduling/ResourceUpdatingContainer.h"
#include "scheduling/TopDog.h"
#include "base/OrderSender.h"
#include "reservations/cmReservation.h"
#include "support/Eventually.h"
#include "support/PlainXdr.h"
#include "util/BitVector.h"

namespace {

class PreemptionSearchTest;

struct SearchCase {
    const char* name;
    int running;          // batch steps running, one per machine
    int needs;            // machines the preemptor needs
    const char* cls;
    bool bound;           // bound to a reservation
    bool started;
    size_t preempted;     // steps the schedd is told to vacate
    const char* summary;  // "" : none logged
    const char* line;     // a line the search logs
    // A cluster of its own instead of the running batch steps; answers the
    // step searched.
    cmStep* (*arrange)(PreemptionSearchTest&) = nullptr;
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

// The preemption search of a step of class "high", which vacates the batch
// steps it needs (ENOUGH), on m0..m2 whose scratch one batch step fills.
// The search is called as the per-step decision calls it: the server path
// for write, Queues and the collection held, the step for read with the
// right to promote. Orders go to the recording schedd.
class PreemptionSearchTest : public HandOverTest, public ::testing::WithParamInterface<SearchCase> {
protected:
    PreemptionSearchTest() {
        extra_config =
            "PREEMPTION_SUPPORT = FULL\nclass high {\n PREEMPT_CLASS = batch:ENOUGH:VACATE\n}\n"
            "class all {\n PREEMPT_CLASS = batch:ALL:VACATE\n}\nclass other {\n}\n";
        machine_classes = "C:batch:3:0:0 C:high:3:0:0 C:all:3:0:0 C:other:3:0:0";
    }
    void SetUp() override {
        HandOverTest::SetUp();
        kit.onCode(JobTerminateCmd, PeerReply::acknowledge(1));
        printer.setFlags(D_ALWAYS | D_SCHED | D_CM | 0x4000 | 0x100000 | 0x20000);
        endOfCycle();
    }
    void TearDown() override {
        for (cmMachine* m : machines) m->setFlag(cmMachine::ON_SERVERPATH, true);
        dropTopDogs();
        lockCycle();
        while (collection->startingStepCount() > 0)
            collection->removeStartingCMStep(*collection->startingStepsBegin(), collection->startingStepsBegin());
        while (collection->preemptPendingStepCount() > 0)
            collection->destroyPreemptPendingStep(collection->preemptPendingStepsBegin());
        unlockCycle();
        for (cmStep* s : steps) s->bound_reservation = nullptr;
        if (reservation) reservation->rel_ref("test");
        HandOverTest::TearDown();
    }

    // A step running on machine `machine` with `scratch` of its 100.
    cmStep* victim(const std::string& id, int machine, long scratch = 90, const char* cls = "batch",
                   long limit = 3600) {
        StepSpec spec{id, cls};
        spec.scratch = scratch;
        cmStep* s = addStep(spec);
        s->stepVars().wallClockLimit.hard(limit);
        place(s, placement({{machine}}, true));
        EXPECT_EQ(handOver(s), 1);
        awaitStarting(s);
        changeState(s, Step::STATE_RUNNING);
        endOfCycle();
        return s;
    }
    // A waiting step of `cls` on `count` machines, 60 scratch on each.
    cmStep* preemptor(const std::string& id, int count, const char* cls = "high") {
        StepSpec spec{id, cls, count, count, 1};
        spec.scratch = 60;
        cmStep* s = addStep(spec);
        s->stepVars().wallClockLimit.hard(3600);
        if (s->step_vector.empty()) s->step_vector.resize(1, nullptr);
        auto* v = new BitVector(64, 0);
        for (cmMachine* m : machines) v->set(m->index_number);
        delete s->step_vector[0];
        s->step_vector[0] = v;
        available(cls);
        return s;
    }
    // What the cycle's inventory found: every machine has the class's
    // initiators.
    void available(const char* cls) {
        ClassRec* rec = classRecord(cls);
        const int last = virtual_spaces().getNumberVirtualSpaces() - 1;
        rec->num_node_avail.setReal(3, last);
        rec->num_init_avail.setReal(9, last);
    }
    bool search(cmStep* s) {
        lockCycle();
        lockStepReadToPromote(&s->stepLock(), s->id().data(), "test", __LINE__);
        const bool started = hard->schedule_step_using_preemption(s);
        EXPECT_GE(s->stepLock().readerCount(), 1);
        unlockStep(&s->stepLock(), s->id().data(), "test", __LINE__);
        consistent("the search");
        unlockCycle();
        return started;
    }
    // The ids the schedd was told to vacate.
    std::vector<std::string> vacated() {
        std::vector<std::string> ids;
        for (const auto& t : kit.received()) {
            if (t->code != JobTerminateCmd) continue;
            plain_xdr::Reader r(t->payload.bytes);
            std::string got;
            if (r.text(got)) ids.push_back(got);
        }
        return ids;
    }
    std::string summary() {
        const std::string text = sink.text();
        const size_t at = text.rfind("BF PR: PREEMPT. |P_s|=");
        if (at == std::string::npos) return "";
        return text.substr(at + 16, text.find('\n', at) - at - 16);
    }

    // What the search did, as the row's expected file has it: the vacate
    // orders, the preemption records of every step, the steps' states and
    // the search's own lines of `log`, whole.
    std::string transcript(const std::string& log) {
        std::string out = "vacated:";
        for (const std::string& id : vacated()) out += " " + id;
        out += "\nsteps:\n";
        static const char* kStates[] = {"RN", "PM", "ST", "TD"};
        static const char* kEvents[] = {"P", "R"};
        for (cmStep* s : steps) {
            out += std::string("  ") + s->id().data() + " " + Step::stateName(s->state()) + " nodes=" +
                   std::to_string(s->num_nodes);
            const cmStep::PreemptionAndHold& p = s->preemptionAndHold();
            if (p.preemptor.length() > 0)
                out += std::string(" record ") + p.preemptor.data() + " " + kStates[p.pmpt_state] + " " +
                       kEvents[p.pmpt_event];
            out += "\n";
        }
        out += "starts held: " + std::to_string(collection->startingStepCount()) + "\n";
        out += "log:\n";
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            size_t at = line.find("PMPT LOG: ");
            if (at == std::string::npos && (line.find("BF PR: PREEMPT.") != std::string::npos ||
                                            line.find("top-dog") != std::string::npos))
                at = line.find("BF PR");
            if (at != std::string::npos) out += "  " + line.substr(at) + "\n";
        }
        return out;
    }
    void compareWithExpected(const std::string& name, const std::string& got) {
        const std::string path = selection_transcript::expectedDir("preemption_search") + name + ".txt";
        if (std::getenv("CORV_WRITE_EXPECTED")) std::ofstream(path) << got;
        EXPECT_EQ(got, selection_transcript::readFile(path)) << path;
    }

    // The idle step becomes a top dog on the cycle's time line, where the
    // running steps end.
    TopDog* topDog(cmStep* s) {
        if (!time_line) {
            time_line = std::make_unique<ClusterAvailabilityVSpace>(nullptr, hard);
            collection->locksem();
            time_line->initialize();
            collection->unlocksem();
            hard->useAvailabilitySpace(time_line.get());
        }
        LOCK_TRACE(lockNamedRead, &daemon->serverpath.lock, "serverpath");
        s->lockReadToPromote();
        TopDog* td = hard->compute_top_dog_start_time(s);
        s->unlock();
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
        return td;
    }
    void dropTopDogs() {
        std::vector<TopDog*> dogs;
        for (int i = 0; i < daemon->resource_allocation_list.size(); ++i)
            if (auto* td = dynamic_cast<TopDog*>(daemon->resource_allocation_list[i])) dogs.push_back(td);
        for (TopDog* td : dogs) {
            td->removeUsage(*hard);
            delete td;
        }
        daemon->resource_allocation_list.clear();
        if (time_line) {
            hard->useAvailabilitySpace(nullptr);
            time_line->reset();
            time_line.reset();
        }
    }

public:
    // The rows' clusters.

    // A step of "high" suspended on m0 resumes in place of the batch step
    // that took m0 meanwhile.
    static cmStep* resumingPreemptedStep(PreemptionSearchTest& t) {
        cmStep* r = t.victim("r", 0, 60, "high");
        t.changeState(r, Step::STATE_PREEMPTED);
        t.victims.push_back(t.victim("v0", 0, 40));
        t.victim("w1", 1, 90, "other");
        t.victim("w2", 2, 90, "other");
        t.available("high");
        return r;
    }
    // Two starts of the cycle fill m0 and m1, one of them a resume; the
    // preemptor needs two machines.
    static cmStep* twoStartsInThePrefix(PreemptionSearchTest& t) {
        // a1 is suspended on m1, which has room for the preemptor beside
        // it; its resume, held in the collection, comes first by id.
        cmStep* resume = t.victim("a1", 1, 10);
        t.changeState(resume, Step::STATE_PREEMPTED);
        resume->might_be_preempted = true;
        EXPECT_EQ(t.handOver(resume), 0);
        StepSpec spec{"s0"};
        spec.scratch = 90;
        cmStep* start = t.addStep(spec);
        start->stepVars().wallClockLimit.hard(3600);
        start->might_be_preempted = true;
        t.place(start, t.placement({{0}}, true));
        EXPECT_EQ(t.handOver(start), 0);
        t.victim("w2", 2, 90, "other");
        t.resume_listed = "a1";
        return t.preemptor("p", 2);
    }
    // m0 runs a batch step until the top dog of a 3-machine batch step,
    // after it; m1 and m2 are full until later. The step needs both the
    // batch step and the top dog out of m0, whichever the ordering puts
    // first. The top-dog search books the top dog's instances in its
    // spaces, where the preemption search reads them.
    static cmStep* aTopDogInThePrefix(PreemptionSearchTest& t) {
        t.victims.push_back(t.victim("v0", 0, 90, "batch", 600));
        t.victim("w1", 1, 90, "other", 600);
        t.victim("w2", 2, 90, "other", 900);
        cmStep* d = t.preemptor("d", 3, "batch");
        d->stepVars().wallClockLimit.hard(600);
        TopDog* td = t.topDog(d);
        EXPECT_NE(td, nullptr) << t.sink.text();
        if (td) {
            EXPECT_EQ(td->instances.getVirtual(td->virtual_space), 1) << "the top dog's own space";
            EXPECT_EQ(td->instances.getVirtual(virtual_spaces().getNumberVirtualSpaces() - 1), 1) << "its last space";
            if (td->virtual_space > 0) {
                EXPECT_EQ(td->instances.getVirtual(td->virtual_space - 1), 0) << "before it";
            }
        }
        return t.preemptor("p", 1);
    }
    // m0 holds two batch steps; the step fits beside the first once the
    // second goes. Under "all" both go, as both share m0 with it.
    static cmStep* allOnASharedMachine(PreemptionSearchTest& t) {
        t.victims.push_back(t.victim("v0", 0, 30));
        t.victims.push_back(t.victim("v1", 0, 50));
        t.victim("w1", 1, 90, "other");
        t.victim("w2", 2, 90, "other");
        return t.preemptor("p", 1, "all");
    }
    // As ACandidateTheStepCanDoWithoutIsKept under "all": v0 on m2 shares
    // no machine with the step, placed on m0, and is kept.
    static cmStep* allKeepsWhatIsElsewhere(PreemptionSearchTest& t) {
        t.victims.push_back(t.victim("v0", 2, 30));
        t.victim("w0", 2, 60, "other");
        t.victims.push_back(t.victim("v1", 0));
        t.victim("w1", 1, 90, "other");
        return t.preemptor("p", 1, "all");
    }

    // m0 and m1 each run a small batch step the step fits beside; the
    // batch step on m2 is in its way. Both small ones are kept: v1's test
    // comes after v0 was booked again, on a machine v1 does not use, and
    // must not count v0 twice there.
    static cmStep* twoKeptOnMachinesOfTheirOwn(PreemptionSearchTest& t) {
        t.victims.push_back(t.victim("v0", 0, 30));
        t.victims.push_back(t.victim("v1", 1, 30));
        t.victims.push_back(t.victim("v2", 2, 90));
        return t.preemptor("p", 3);
    }

    std::vector<cmStep*> victims;
    // The start the hand-over is to take as a resume given up (it locks
    // it for write); "" : none.
    std::string resume_listed;
    cmReservation* reservation = nullptr;
    std::unique_ptr<ClusterAvailabilityVSpace> time_line;
};

// What the search does for a step needing one to four machines when one
// to three machines run a batch step each, and the refusals that change
// nothing.
TEST_P(PreemptionSearchTest, ThePreemptingSetIsTheShortestPrefixThatLetsTheStepFit) {
    const SearchCase& c = GetParam();
    cmStep* p = nullptr;
    if (c.arrange) {
        p = c.arrange(*this);
    } else {
        for (int k = 0; k < c.running; ++k) victims.push_back(victim("v" + std::to_string(k), k));
        p = preemptor("p", c.needs, c.cls);
    }
    if (c.bound) {
        reservation = new cmReservation("res.1");
        reservation->get_ref("test");
        p->bound_reservation = reservation;
    }
    endOfCycle();
    const std::vector<long> before = amounts();
    const bool resuming = p->state() == Step::STATE_PREEMPTED;
    const int nodes_before = p->num_nodes;
    if (!resume_listed.empty()) printer.setFlags(printer.flags() | D_LOCKING);
    sink.clear();

    EXPECT_EQ(search(p), c.started) << sink.text();
    const std::string log = sink.text();
    if (!resume_listed.empty()) {
        printer.setFlags(printer.flags() & ~static_cast<uint64_t>(D_LOCKING));
        bool listed = false;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
            listed |= line.find("addStartingCMStep") != std::string::npos &&
                      line.find("Attempting to lock Step " + resume_listed + " for write") != std::string::npos;
        EXPECT_TRUE(listed) << resume_listed << " is not on the hand-over's resume list:\n" << log;
    }
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(summary(), c.summary);
    if (!c.started) {
        EXPECT_EQ(amounts(), before) << "a refusal changes nothing";
        EXPECT_EQ(collection->startingStepCount(), 0u);
        EXPECT_EQ(p->accForJobStart(), nullptr);
        EXPECT_TRUE(vacated().empty());
        compareWithExpected(c.name, transcript(log));
        return;
    }
    // The start waits for the vacated steps, or went out at once when it
    // waits for nothing; the others keep running.
    eventually([&] { return vacated().size() >= c.preempted; });
    if (sent(p)) awaitStarting(p);
    EXPECT_EQ(vacated().size(), c.preempted);
    size_t vacating = 0;
    for (cmStep* v : victims) {
        if (v->state() == Step::STATE_VACATE_PENDING) {
            ++vacating;
            EXPECT_EQ(std::string(v->preemptionAndHold().preemptor.data()), p->id().data());
            EXPECT_EQ(v->preemptionAndHold().pmpt_state, cmStep::PMPT_RUNNING);
            EXPECT_EQ(v->preemptionAndHold().pmpt_event, cmStep::PMPT_PREEMPTED);
        } else {
            EXPECT_EQ(v->state(), Step::STATE_RUNNING) << v->id().data();
        }
    }
    EXPECT_EQ(vacating, c.preempted);
    if (resuming) {
        // A resume is placed where it was: no placement of its own.
        EXPECT_EQ(p->accForJobStart(), nullptr);
        EXPECT_EQ(p->num_nodes, nodes_before);
        EXPECT_EQ(std::string(p->preemptionAndHold().preemptor.data()), "N/A");
        EXPECT_EQ(p->preemptionAndHold().pmpt_state, cmStep::PMPT_PREEMPTED_STATE);
        EXPECT_EQ(p->preemptionAndHold().pmpt_event, cmStep::PMPT_RESUMED);
    } else if (c.preempted > 0) {
        EXPECT_NE(p->accForJobStart(), nullptr);
    }
    compareWithExpected(c.name, transcript(log));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PreemptionSearchTest,
    ::testing::Values(
        SearchCase{"NoRule", 3, 1, "batch", false, false, 0, "", "has no preempt rules defined"},
        SearchCase{"BoundToAReservation", 3, 1, "high", true, false, 0, "",
                   "is bound to reservation; preemption disabled for it"},
        SearchCase{"NothingToPreempt", 0, 1, "high", false, false, 0, "", "There is nothing to be preempted."},
        SearchCase{"MoreThanEveryMachine", 3, 4, "high", false, false, 0, "",
                   "If P_s is preempted, still no solution."},
        SearchCase{"OneOfThree", 3, 1, "high", false, true, 1,
                   "|P_s|=3, preempt=1, binary search=1, minimization=0, savings=2", "will be preempted"},
        SearchCase{"TwoOfThree", 3, 2, "high", false, true, 2,
                   "|P_s|=3, preempt=2, binary search=2, minimization=0, savings=1", "will be preempted"},
        SearchCase{"OnlyEverythingFits", 3, 3, "high", false, true, 3,
                   "|P_s|=3, preempt=3, binary search=3, minimization=0, savings=0", "will be preempted"},
        SearchCase{"TheOnlyCandidate", 1, 1, "high", false, true, 1,
                   "|P_s|=1, preempt=1, binary search=1, minimization=0, savings=0", "will be preempted"},
        SearchCase{"AResumingPreemptedStep", 0, 0, "", false, true, 1,
                   "|P_s|=1, preempt=1, binary search=1, minimization=0, savings=0", "will be preempted",
                   &PreemptionSearchTest::resumingPreemptedStep},
        SearchCase{"TwoStartsInThePrefix", 0, 0, "", false, true, 0,
                   "|P_s|=2, preempt=2, binary search=2, minimization=0, savings=0", "starting step a1 preempted by p",
                   &PreemptionSearchTest::twoStartsInThePrefix},
        SearchCase{"ATopDogInThePrefix", 0, 0, "", false, true, 1,
                   "|P_s|=2, preempt=2, binary search=2, minimization=0, savings=0", "top-dog d preempted by p",
                   &PreemptionSearchTest::aTopDogInThePrefix},
        SearchCase{"AllPreemptsWhatSharesAMachine", 0, 0, "", false, true, 2,
                   "|P_s|=2, preempt=2, binary search=2, minimization=0, savings=0", "will be preempted",
                   &PreemptionSearchTest::allOnASharedMachine},
        SearchCase{"AllKeepsWhatIsElsewhere", 0, 0, "", false, true, 1,
                   "|P_s|=2, preempt=1, binary search=2, minimization=1, savings=1", "will not be preempted",
                   &PreemptionSearchTest::allKeepsWhatIsElsewhere},
        SearchCase{"TwoKeptOnMachinesOfTheirOwn", 0, 0, "", false, true, 1,
                   "|P_s|=3, preempt=1, binary search=3, minimization=2, savings=2", "step v1 will not be preempted",
                   &PreemptionSearchTest::twoKeptOnMachinesOfTheirOwn}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

// A candidate of the prefix whose machine the step does not use is kept:
// only the other one is vacated. v0 on m2 is the first candidate, but
// vacating it alone leaves m2 short by what the step of another class
// there holds; the step is placed on m0 once v1 goes, and fits beside v0.
TEST_F(PreemptionSearchTest, ACandidateTheStepCanDoWithoutIsKept) {
    cmStep* small = victim("v0", 2, 30);
    victim("w0", 2, 60, "other");
    cmStep* needed = victim("v1", 0);
    victim("w1", 1, 90, "other");
    cmStep* p = preemptor("p", 1);
    sink.clear();

    ASSERT_TRUE(search(p)) << sink.text();
    EXPECT_EQ(summary(), "|P_s|=2, preempt=1, binary search=2, minimization=1, savings=1") << sink.text();
    EXPECT_TRUE(logged("PMPT LOG: step v0 will not be preempted"));
    eventually([&] { return !vacated().empty(); });
    EXPECT_EQ(vacated(), std::vector<std::string>{"v1"});
    EXPECT_EQ(needed->state(), Step::STATE_VACATE_PENDING);
    EXPECT_EQ(small->state(), Step::STATE_RUNNING);
    EXPECT_EQ(p->num_nodes, 1);
}

// A top dog the search preempts leaves the cycle's availability space with
// its reservation of the future; its step's start is searched again over
// the space, which holds the preemptor's start, and the new top dog is in
// the space once, after the start.
TEST_F(PreemptionSearchTest, APreemptedTopDogLeavesTheSpaceAndItsNewOneIsInItOnceAfterThePreemptor) {
    cmStep* p = aTopDogInThePrefix(*this);
    cmStep* d = nullptr;
    for (cmStep* s : steps)
        if (std::string(s->id().data()) == "d") d = s;
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->top_dog_obj, nullptr);
    auto top_dog_containers = [&] {
        std::vector<TopDog*> out;
        for (int i = 0; i < time_line->getTotalResourceContainers(); ++i) {
            ResourceUpdatingContainer* c = time_line->getResourceUpdatingContainer(i);
            if (c->type() == TOP_DOG_STEP) out.push_back(static_cast<ResourceUpdatingTopDogContainer*>(c)->getTopDog());
        }
        return out;
    };
    ASSERT_EQ(top_dog_containers(), std::vector<TopDog*>{d->top_dog_obj});
    EXPECT_EQ(time_line->findStartingCMStepContainer(p), -1);
    endOfCycle();
    sink.clear();

    ASSERT_TRUE(search(p)) << sink.text();
    EXPECT_TRUE(logged("top-dog d preempted by p")) << sink.text();
    EXPECT_EQ(sink.count("BF PR: d (td) removed from CAS"), 1) << sink.text();
    EXPECT_TRUE(logged("Future start time successfully recomputed for top-dog d")) << sink.text();
    ASSERT_NE(d->top_dog_obj, nullptr) << sink.text();
    EXPECT_EQ(top_dog_containers(), std::vector<TopDog*>{d->top_dog_obj});
    EXPECT_GE(time_line->findStartingCMStepContainer(p), 0) << "the start, held for its vacated step";
    // The vacated step's machine is the start's until the start ends: the
    // top dog, which needs every machine, starts after it.
    const time_t now = virtual_spaces().getTimeAtVirtualSpace(0);
    EXPECT_GE(static_cast<long>(d->top_dog_obj->getStartTime()), static_cast<long>(p->expectedEndTime(now)))
        << sink.text();
    EXPECT_TRUE(logged("BF PR: v0 holds its resources for the start that preempts it until")) << sink.text();
}

// The cycle's decision tries the search when a step cannot start now and
// the cluster supports preemption: the step of the preempting class starts
// by vacating the step in its way; a step of a class without a rule is
// tried too and, finding nothing to preempt, waits.
TEST_F(PreemptionSearchTest, TheDecisionStartsAStepByPreemptionWhenItCannotStartNow) {
    victim("v0", 0);
    victim("w1", 1, 90, "other");
    victim("w2", 2, 90, "other");
    cmStep* waiting = preemptor("q", 1, "other");
    cmStep* p = preemptor("p", 1);
    auto decide = [&](cmStep* s) {
        lockCycle();
        lockStepReadToPromote(&s->stepLock(), s->id().data(), "test", __LINE__);
        int i = 0;
        time_t now = 0;
        hard->do_dispatching_schedule_step(s, i, now, nullptr);
        unlockStep(&s->stepLock(), s->id().data(), "test", __LINE__);
        consistent("the decision");
        unlockCycle();
    };
    sink.clear();
    decide(waiting);
    EXPECT_EQ(sink.count("BF PR: NO SOLUTION IN V0 :-(. Trying preemption, then top-dog"), 1) << sink.text();
    EXPECT_EQ(waiting->num_nodes, 0);
    EXPECT_TRUE(vacated().empty());

    decide(p);
    EXPECT_EQ(sink.count("BF PR: NO SOLUTION IN V0 :-(. Trying preemption, then top-dog"), 2) << sink.text();
    ASSERT_TRUE(eventually([&] { return !vacated().empty(); })) << sink.text();
    EXPECT_EQ(vacated(), std::vector<std::string>{"v0"});
    EXPECT_EQ(p->num_nodes, 1) << "placed for its start once v0 is gone";
}

// A start of the cycle in the way is withdrawn at once and counted: its
// step gives way to the preemptor and loses its placement, and the
// preemptor, which waits for nothing, goes out.
TEST_F(PreemptionSearchTest, AStartInThePrefixIsWithdrawnAndCounted) {
    StepSpec spec{"s0"};
    spec.scratch = 90;
    cmStep* start = addStep(spec);
    start->stepVars().wallClockLimit.hard(3600);
    start->might_be_preempted = true;  // held in the collection
    place(start, placement({{0}}, true));
    EXPECT_EQ(handOver(start), 0);
    victim("w1", 1, 90, "other");
    victim("w2", 2, 90, "other");
    const int starts_before = ordersAtSchedd(JobStartCmd);
    cmStep* p = preemptor("p", 1);
    sink.clear();

    ASSERT_TRUE(search(p)) << sink.text();
    EXPECT_EQ(summary(), "|P_s|=1, preempt=1, binary search=1, minimization=0, savings=0") << sink.text();
    EXPECT_TRUE(logged("PMPT LOG: PREEMPT. starting step s0 preempted by p."));
    EXPECT_EQ(collection->startingStepCount(), 0u) << "the start left, and the preemptor went out at once";
    EXPECT_EQ(std::string(start->preemptionAndHold().preemptor.data()), "p");
    EXPECT_EQ(start->preemptionAndHold().pmpt_state, cmStep::PMPT_STARTING);
    EXPECT_EQ(start->preemptionAndHold().pmpt_event, cmStep::PMPT_PREEMPTED);
    EXPECT_EQ(start->state(), Step::STATE_IDLE);
    EXPECT_EQ(start->num_nodes > 0 ? start->runMachine(0) : nullptr, nullptr) << "its placement is taken back";
    eventually([&] { return ordersAtSchedd(JobStartCmd) > starts_before; });
    EXPECT_EQ(ordersAtSchedd(JobStartCmd), starts_before + 1);
    EXPECT_TRUE(vacated().empty());
}

}  // namespace
