#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "BusyUntil.h"
#include "FixtureReservations.h"
#include "JobStartFixture.h"
#include "SelectionTranscript.h"
#include "lib/thread/RASRecord.h"
#include "machines/StepScheduleResult.h"
#include "records/ClassRec.h"
#include "scheduling/ClusterAvailabilityVSpace.h"
#include "scheduling/ResourceUpdatingContainer.h"
#include "scheduling/SchedulingServices.h"
#include "scheduling/TopDog.h"
#include "scheduling/TopDogTally.h"
#include "support/Eventually.h"
#include "thread/RASModule.h"


namespace {

using selection_transcript::readFile;

constexpr unsigned int kLimitFlags = 0x1C002F00;
// Flags of the step that no scheduling decision touches.
constexpr unsigned int kOtherFlags = Step::FLAG_ORDERED | Step::FLAG_USER_MAXQUEUED | Step::FLAG_BULKXFER;

std::string messages_of(cmStep* s) {
    string out;
    s->getMessages(out);
    return out.data();
}

// The decision of the dispatching cycle taken directly, under the locks the
// queue walk holds around it, on the backfill scheduler of three machines
// of three initiators each.
class StepDecisionTest : public HandOverTest {
public:
    // For the cases' builders.
    using HandOverTest::addStep;
    using HandOverTest::cls;
    using HandOverTest::daemon;
    using HandOverTest::hard;
    using HandOverTest::jobs;
    using HandOverTest::machines;
    using HandOverTest::schedd;

    void SetUp() override {
        HandOverTest::SetUp();
        // What the cycle's set-up counts free: three machines of three
        // initiators each.
        hard->machines_avail = 3;
        hard->set_number_bits(64);
        hard->idleMachines().setReal(3, 3);
        cls->num_node_avail.setReal(3, 3);
        cls->num_init_avail.setReal(9, 3);
        v0 = static_cast<time_t>(virtual_spaces().getTimeAtVirtualSpace(0));
    }
    void TearDown() override {
        // The schedd's side is done with every order before the daemon
        // goes (each case of a table sets up anew).
        kit.stopListening();
        for (cmStep* s : steps)
            if (s->top_dog_obj) {
                lockStepWrite(&s->stepLock(), s->id().data(), "test", __LINE__);
                s->top_dog_obj = nullptr;
                unlockStep(&s->stepLock(), s->id().data(), "test", __LINE__);
            }
        top_dogs.clear();
        release_fixture_reservations(reservations, steps);
        if (CvConfig::this_cluster) CvConfig::this_cluster->set_multicluster(0);
        HandOverTest::TearDown();
    }

    // The decision as the walk makes it: the server path, Queues and the
    // job-start collection held, the step for read with the right to
    // promote, then the post-schedule step.
    void decide(cmStep* s, cmReservation* res = nullptr) {
        lockCycle();
        lockStepReadToPromote(&s->stepLock(), s->id().data(), "test", __LINE__);
        int i = 0;
        time_t now = 0;
        hard->do_dispatching_schedule_step(s, i, now, res);
        hard->do_dispatching_post_schedule_step(s);
        expectOnlyTheCallersHold(s);
        unlockStep(&s->stepLock(), s->id().data(), "test", __LINE__);
        consistent("the decision");
        unlockCycle();
    }

    // Sets a keyword of the local cluster as the configuration would.
    static void clusterKeyword(CvCluster::Keyword k, const char* value) {
        KeywordValues values = CvConfig::this_cluster->keywords();
        string why;
        ASSERT_EQ(values.set(CvCluster::keyword_table(), k, string(value), why), 1) << why.data();
        CvConfig::this_cluster->set_keywords(values);
    }

    cmStep* waiting(const char* id, int nodes = 1) {
        StepSpec spec{id};
        spec.min = spec.max = nodes;
        spec.parallel = nodes > 1;
        spec.flags = Step::FLAG_ORDERED;
        cmStep* s = addStep(spec);
        s->stepVars().wallClockLimit.set(600, 600);
        s->setFlag(kLimitFlags | kOtherFlags);
        return s;
    }
    // The step refiled in the queues of its new state.
    void setState(cmStep* s, Step::state_code state) { changeState(s, state); }

    // What a query and the cycle see of the step after its decision.
    std::string outcome(cmStep* s) {
        std::string out = "messages:\n";
        std::string m = messages_of(s);
        for (size_t at = 0; at < m.size();) {
            const size_t end = m.find('\n', at);
            out += "  | " + m.substr(at, end == std::string::npos ? std::string::npos : end - at) + "\n";
            if (end == std::string::npos) break;
            at = end + 1;
        }
        const time_t considered = s->consideredAt();
        out += "considered at: " +
               (considered == v0 ? std::string("V0") : considered == 0 ? std::string("never") : std::to_string(considered)) +
               "\n";
        const unsigned int flags = s->flags();
        out += std::string("limit flags: ") + ((flags & kLimitFlags) == kLimitFlags ? "kept" : (flags & kLimitFlags) ? "partly" : "cleared") +
               ((flags & kOtherFlags) == kOtherFlags ? ", others kept" : ", others LOST") + "\n";
        out += std::string("state: ") + Step::stateName(s->state()) + (s->top_dog_obj ? ", top dog" : "") +
               (s->_waitingOnIdleQueue ? ", waiting for its start" : "") + "\n";
        const cmStep::PreemptionAndHold& p = s->preemptionAndHold();
        if (p.preemptor.length() > 0)
            out += std::string("preemptor: ") + p.preemptor.data() + ", resumed now: " +
                   (p.preempted_time == clock.now().tv_sec && p.preemptor_end_time == clock.now().tv_sec ? "yes" : "no") +
                   "\npreemption log: " + p.preemption_log.data();
        out += "decision record: " + (s->schedule_result ? "phase " + std::to_string(s->schedule_result->phase()) : std::string("none")) + "\n";
        return out;
    }

    time_t v0 = 0;
    std::vector<std::unique_ptr<TopDog>> top_dogs;
    std::vector<cmReservation*> reservations;
};

struct DecisionCase {
    const char* name;
    // Builds the case and answers the step to decide.
    std::function<cmStep*(StepDecisionTest&)> build;
    // The reservation the step is decided in, when any.
    bool in_reservation = false;
};

using T = StepDecisionTest;

std::vector<DecisionCase> decisionCases() {
    return {
        {"container step whose flexible reservation is not known",
         [](T& t) {
             cmStep* s = t.waiting("s1");
             s->setFlexibleReservationId(string("flexres"));
             return s;
         }},
        {"already a top dog",
         [](T& t) {
             cmStep* s = t.waiting("s2");
             t.top_dogs.push_back(std::make_unique<TopDog>(s));
             return s;
         }},
        {"scale-across step on a cluster of no multicluster",
         [](T& t) {
             cmStep* s = t.waiting("s3");
             s->stepVars().setFlag(STEPVARS_FLAG_SCALE_ACROSS, true);
             return s;
         }},
        {"scale-across step on a member that is not the main",
         [](T& t) {
             CvConfig::this_cluster->set_multicluster(1);
             cmStep* s = t.waiting("s4");
             s->stepVars().setFlag(STEPVARS_FLAG_SCALE_ACROSS, true);
             return s;
         }},
        {"scheduled and waiting for its start",
         [](T& t) {
             cmStep* s = t.waiting("s5");
             s->_waitingOnIdleQueue = true;
             return s;
         }},
        {"PREEMPT_PENDING step skipped",
         [](T& t) {
             cmStep* s = t.waiting("s6");
             t.setState(s, Step::STATE_PREEMPT_PENDING);
             return s;
         }},
        {"running step ignored",
         [](T& t) {
             cmStep* s = t.waiting("s7");
             t.setState(s, Step::STATE_RUNNING);
             return s;
         }},
        {"no machine with initiators and the global limit reached",
         [](T& t) {
             t.hard->machines_avail = 0;
             t.daemon->max_top_dogs = 0;
             return t.waiting("s8");
         }},
        {"no machine with initiators but a preempt class is still tried",
         [](T& t) {
             t.hard->machines_avail = 0;
             t.daemon->max_top_dogs = 0;
             t.cls->preempt_class = new PreemptClassRec;
             return t.waiting("s9");
         }},
        {"SYSPRIO threshold equal to q_sysprio is decided",
         [](T& t) {
             cmStep* s = t.waiting("s10");
             T::clusterKeyword(CvCluster::CK_SYSPRIO_THRESHOLD_TO_IGNORE_STEP, "0");
             return s;
         }},
        {"SYSPRIO threshold one above q_sysprio is skipped",
         [](T& t) {
             cmStep* s = t.waiting("s11");
             T::clusterKeyword(CvCluster::CK_SYSPRIO_THRESHOLD_TO_IGNORE_STEP, "1");
             return s;
         }},
        {"no machine can ever run the step",
         [](T& t) {
             StepSpec spec{"s12"};
             spec.requirements = "(Machine == \"nowhere\")";
             spec.flags = Step::FLAG_ORDERED;
             cmStep* s = t.addStep(spec);
             s->stepVars().wallClockLimit.set(600, 600);
             s->setFlag(kLimitFlags | kOtherFlags);
             return s;
         }},
        {"a step that fits starts now", [](T& t) { return t.waiting("s13"); }},
        {"a preempted step that can run again resumes",
         [](T& t) {
             cmStep* s = t.waiting("s14");
             s->firstNode()->addMachine(string("m0"));
             t.setState(s, Step::STATE_PREEMPTED);
             s->preempted_resume = true;
             return s;
         }},
        {"no start now and no top-dog start found", [](T& t) { return t.waiting("big15", 4); }},
        {"the global MAX_TOP_DOGS reached",
         [](T& t) {
             t.daemon->max_top_dogs = 0;
             return t.waiting("big16", 4);
         }},
        {"the class's MAX_TOP_DOGS reached",
         [](T& t) {
             t.cls->max_top_dogs = 1;
             t.cls->total_top_dogs = 1;
             return t.waiting("big17", 4);
         }},
        {"a class MAX_TOP_DOGS below 0 is no limit",
         [](T& t) {
             t.cls->max_top_dogs = -1;
             t.cls->total_top_dogs = 5;
             return t.waiting("big18", 4);
         }},
        {"inside a reservation no top dog",
         [](T& t) {
             enter_fixture_reservation(t.reservations, "r.1", t.v0, 3600, t.machines);
             return t.waiting("big19", 4);
         },
         true},
        {"soft-bound step outside its reservation is only not backfilled",
         [](T& t) {
             cmStep* s = t.waiting("big20", 4);
             s->setReservationBindingMethod(RESERVATION_BIND_SOFT);
             return s;
         }},
    };
}

// Every way the decision ends for a step, each leaving on the step the
// message, considered-at time, limit flags and state its expected row
// shows. CORV_WRITE_EXPECTED=1 writes the file anew.
TEST_F(StepDecisionTest, EachDecisionLeavesOnTheStepWhatItsExpectedRowShows) {
    const bool write = std::getenv("CORV_WRITE_EXPECTED") != nullptr;
    std::string got;
    const int global_limit = daemon->max_top_dogs;
    for (const DecisionCase& c : decisionCases()) {
        SCOPED_TRACE(c.name);
        cmStep* s = c.build(*this);
        const int considered_before = hard->steps_considered;
        decide(s, c.in_reservation ? reservations.back() : nullptr);
        EXPECT_EQ(hard->steps_considered, considered_before + 1);
        // A start went out: the row is read once its schedd's answer is in
        // (the answer comes on the delivery thread, so the state left by
        // the decision alone cannot be read without racing it).
        s->lockRead();
        const bool start_sent = s->state() == Step::STATE_PENDING || s->state() == Step::STATE_STARTING;
        s->unlock();
        if (start_sent) awaitStarting(s);
        got += std::string("== ") + c.name + "\n" + outcome(s);
        // The next case starts from the same cluster.
        hard->machines_avail = 3;
        daemon->max_top_dogs = global_limit;
        CvConfig::this_cluster->set_multicluster(0);
        delete cls->preempt_class;
        cls->preempt_class = nullptr;
        cls->max_top_dogs = -1;
        cls->total_top_dogs = 0;
        T::clusterKeyword(CvCluster::CK_SYSPRIO_THRESHOLD_TO_IGNORE_STEP, "-2147483648");
    }
    const std::string path = selection_transcript::expectedDir("step_decision") + "expected.txt";
    if (write) std::ofstream(path) << got;
    EXPECT_EQ(got, readFile(path)) << path;
}

// With dispatching-cycle records on, each decision prints one summary of
// the step, with a ">:" line for what ended it.
// The cycle records' module, writing into `ras_dir`, as the default one.
void start_cycle_records(const std::string& ras_dir) {
    mkdir(ras_dir.c_str(), 0700);
    auto* ras = new RASModule((ras_dir + "/CM.RAS").c_str(), rastest::kQueueForEveryRecord, 1000, "", "", "w");
    ras->processTraceFlags("DP");
    RASModule::setDefRASModule(ras);
}

// Each step summary the records of `ras_dir` hold: its title and its lines.
std::vector<std::string> step_summaries(const std::string& ras_dir) {
    std::vector<std::string> got;
    for (const std::string& record : rastest::splitRecords(readFile(ras_dir + "/CM.RAS"))) {
        const std::vector<std::string> f = rastest::splitFields(record);
        if (f.size() <= 6 || f[6].find("schedule process summary") == std::string::npos) continue;
        std::string line = f[6];
        for (size_t i = 7; i < f.size(); ++i)
            if (f[i].find(">:") != std::string::npos) line += " | " + f[i];
        got.push_back(line);
    }
    return got;
}

TEST_F(StepDecisionTest, EachDecisionPrintsItsStepSummaryWhenCycleRecordsAreOn) {
    const std::string ras_dir = dir + "/ras";
    start_cycle_records(ras_dir);
    cmStep* low = waiting("low");
    clusterKeyword(CvCluster::CK_SYSPRIO_THRESHOLD_TO_IGNORE_STEP, "1");
    decide(low);
    cmStep* waits = waiting("waits");
    waits->_waitingOnIdleQueue = true;
    decide(waits);
    waits->_waitingOnIdleQueue = false;
    RASModule::setDefRASModule(nullptr);
    clusterKeyword(CvCluster::CK_SYSPRIO_THRESHOLD_TO_IGNORE_STEP, "-2147483648");

    const std::vector<std::string> got = step_summaries(ras_dir);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find("step low schedule process summary"), std::string::npos) << got[0];
    EXPECT_NE(got[0].find(">:Step low can not be run because its q_sysprio (0) is below the threshold (1)"),
              std::string::npos)
        << got[0];
    EXPECT_NE(got[1].find(">:step waits has already been scheduled"), std::string::npos) << got[1];
}

// ---- what a query learns: the four operations ----

// Three steps of one coscheduled job, waiting.
std::vector<cmStep*> coscheduled_three(StepDecisionTest& t, const char* job_id, int nodes = 1) {
    // The job's eligibility notices are not this table's: its schedd's
    // queue drops them.
    machine_queue(t.schedd, MachineQueue::SCHEDD_QUEUE)->shutdown();
    auto* job = new cmJob;
    job->get_ref("test");
    job->id(job_id);
    t.jobs.push_back(job);
    std::vector<cmStep*> set;
    for (int k = 0; k < 3; ++k) {
        StepSpec spec{std::string(job_id) + "." + std::to_string(k)};
        spec.job = job;
        spec.min = spec.max = nodes;
        spec.parallel = nodes > 1;
        cmStep* s = t.addStep(spec);
        s->stepVars().wallClockLimit.set(600, 600);
        s->stepVars().setFlag(STEPVARS_FLAG_COSCHEDULE, true);
        set.push_back(s);
    }
    job->job_new();
    return set;
}

TEST_F(StepDecisionTest, QueryDataOfOneStep) {
    cmStep* s = waiting("s1");
    lockStepReadToPromote(&s->stepLock(), "s1", "test", __LINE__);
    string a("a\n"), b("b\n"), c("c\n");
    hard->setQueryMessage(s, a, false);
    EXPECT_EQ(messages_of(s), "a\n") << "appended to empty messages: exactly the text";
    hard->setQueryMessage(s, b, false);
    EXPECT_EQ(messages_of(s), "a\nb\n");
    hard->setQueryMessage(s, c, true);
    EXPECT_EQ(messages_of(s), "c\n");
    hard->addStaticReasons(s);
    EXPECT_EQ(messages_of(s), "") << "no static reasons: no messages";
    s->static_reasons = "node 0 matches no machine\n";
    hard->addStaticReasons(s);
    EXPECT_EQ(messages_of(s), "node 0 matches no machine\n");
    s->flags(0xFFFFFFFFu);
    hard->clearQueryData(s);
    EXPECT_EQ(s->flags(), 0xFFFFFFFFu & ~kLimitFlags) << "only the eight limit flags are cleared";
    time_t at = v0 + 5;
    hard->setConsideredAt(s, at);
    EXPECT_EQ(s->consideredAt(), v0 + 5);
    // The schedd's sending thread encodes the step for its eligibility notice
    // under the step's read lock, so the count is looked at until it settles:
    // a hold an operation kept or gave up never settles at one.
    EXPECT_TRUE(eventually([&] { return s->stepLock().readerCount() == 1; }))
        << s->stepLock().readerCount() << " readers";
    unlockStep(&s->stepLock(), "s1", "test", __LINE__);
}

// Each operation changes every step of a coscheduled set, the caller's
// once, and hands the caller its step back for read with the right to
// promote.
TEST_F(StepDecisionTest, QueryDataOfACoscheduledSetChangesEveryStep) {
    std::vector<cmStep*> set = coscheduled_three(*this, "j");
    cmStep* caller = set[1];
    for (cmStep* s : set) {
        s->static_reasons = string((std::string("static of ") + s->id().data() + "\n").c_str());
        s->setFlag(kLimitFlags | kOtherFlags);
    }
    lockStepReadToPromote(&caller->stepLock(), caller->id().data(), "test", __LINE__);
    string text("why\n");
    hard->setQueryMessage(caller, text, true);
    hard->setQueryMessage(caller, text, false);
    for (cmStep* s : set) EXPECT_EQ(messages_of(s), "why\nwhy\n") << s->id().data();
    hard->addStaticReasons(caller);
    for (cmStep* s : set) EXPECT_EQ(messages_of(s), std::string("static of ") + s->id().data() + "\n");
    hard->clearQueryData(caller);
    for (cmStep* s : set) EXPECT_EQ(s->flags() & (kLimitFlags | kOtherFlags), kOtherFlags) << s->id().data();
    time_t at = v0 + 9;
    hard->setConsideredAt(caller, at);
    for (cmStep* s : set) EXPECT_EQ(s->consideredAt(), v0 + 9) << s->id().data();
    // The schedd's sending thread encodes the step for its eligibility notice
    // under the step's read lock, so the count is looked at until it settles:
    // a hold an operation kept or gave up never settles at one.
    EXPECT_TRUE(eventually([&] { return caller->stepLock().readerCount() == 1; }))
        << caller->stepLock().readerCount() << " readers";
    // Promotable: the hold can be promoted and demoted again.
    lockStepPromote(&caller->stepLock(), caller->id().data(), "test", __LINE__);
    lockStepDemote(&caller->stepLock(), caller->id().data(), "test", __LINE__);
    unlockStep(&caller->stepLock(), caller->id().data(), "test", __LINE__);
}

// A partner held by another thread is waited for under its own lock, the
// caller's given up meanwhile. A partner that ends while the change waits
// is still changed with the others: the set is the one the change began
// with, never left half updated.
TEST_F(StepDecisionTest, ACoscheduledPartnerEndingWhileTheChangeWaitsIsStillChanged) {
    std::vector<cmStep*> set = coscheduled_three(*this, "j");
    cmStep* caller = set[0];
    lockStepWrite(&set[1]->stepLock(), set[1]->id().data(), "test", __LINE__);
    std::thread change([&] {
        lockStepReadToPromote(&caller->stepLock(), caller->id().data(), "change", __LINE__);
        string text("why\n");
        hard->setQueryMessage(caller, text, true);
        unlockStep(&caller->stepLock(), caller->id().data(), "change", __LINE__);
    });
    // The first step is changed: the change goes on to the held one.
    EXPECT_TRUE(eventually([&] { return messages_of(set[0]) == "why\n"; }));
    // The last one ends before the change reaches it.
    lockStepWrite(&set[2]->stepLock(), set[2]->id().data(), "test", __LINE__);
    set[2]->state(Step::STATE_COMPLETED);
    unlockStep(&set[2]->stepLock(), set[2]->id().data(), "test", __LINE__);
    unlockStep(&set[1]->stepLock(), set[1]->id().data(), "test", __LINE__);
    change.join();
    for (cmStep* s : set) EXPECT_EQ(messages_of(s), "why\n") << s->id().data();
}

// ---- which step of a coscheduled set the walk decides ----

struct PrimaryCase {
    const char* name;
    // Files the set (or part of it) in the walk's queues and answers the
    // step the walk reached.
    std::function<cmStep*(StepDecisionTest&, std::vector<cmStep*>&, BTreeManager<cmStep, cmStep>&,
                          BTreeManager<cmStep, cmStep>&)>
        build;
    bool primary;
    std::string message;
};

TEST_F(StepDecisionTest, TheFirstStepOfACoscheduledSetReachedDecidesForTheSet) {
    using Q = BTreeManager<cmStep, cmStep>;
    const std::string head = "Step j.0 cannot be scheduled because coschedule step ";
    const PrimaryCase cases[] = {
        {"every step in the queue",
         [](T&, std::vector<cmStep*>& set, Q& idle, Q&) {
             for (cmStep* s : set) idle.enqueue(s);
             return set[0];
         },
         true, ""},
        {"a partner already taken into the secondary list",
         [](T&, std::vector<cmStep*>& set, Q& idle, Q& secondary) {
             idle.enqueue(set[0]);
             idle.enqueue(set[2]);
             secondary.enqueue(set[1]);
             return set[0];
         },
         true, ""},
        {"a partner in another queue",
         [](T&, std::vector<cmStep*>& set, Q& idle, Q&) {
             idle.enqueue(set[0]);
             idle.enqueue(set[1]);
             return set[0];
         },
         false, head + "j.2(state Idle) is not in the same queue.\n"},
        {"a partner waiting to be started",
         [](T&, std::vector<cmStep*>& set, Q& idle, Q&) {
             for (cmStep* s : set) idle.enqueue(s);
             set[1]->_waitingOnIdleQueue = true;
             return set[0];
         },
         false, head + "j.1(state Idle) is waiting to be started.\n"},
        {"a partner that is not Idle or Preempted",
         [](T&, std::vector<cmStep*>& set, Q& idle, Q&) {
             for (cmStep* s : set) idle.enqueue(s);
             // Only its state matters: the walk's queue here is the test's.
             set[2]->lock();
             set[2]->state(Step::STATE_RUNNING);
             set[2]->unlock();
             return set[0];
         },
         false, head + "j.2(state Running) is not in Idle or Preempted state.\n"},
    };
    int k = 0;
    for (const PrimaryCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case's job of its own: "j" in the texts stands for it.
        const std::string job = "j" + std::to_string(++k);
        std::vector<cmStep*> set = coscheduled_three(*this, job.c_str());
        const std::string message = std::regex_replace(c.message, std::regex("\\bj\\."), job + ".");
        Q idle(step_prio_compare);
        Q secondary(step_prio_compare);
        cmStep* reached = c.build(*this, set, idle, secondary);
        EXPECT_EQ(hard->isStepPrimaryCoSchedule(reached, idle, &secondary), c.primary);
        // Settled, as above: the eligibility notice's encoding reads the step too.
        EXPECT_TRUE(eventually([&] { return reached->stepLock().readerCount() == 0; })) << "no lock kept";
        for (cmStep* s : set) {
            EXPECT_EQ(messages_of(s), message) << s->id().data();
            EXPECT_EQ(s->consideredAt(), c.primary ? 0 : v0) << s->id().data();
            EXPECT_EQ(s->secondary_coschedule_step, s != reached) << s->id().data();
        }
        // The partners reached later are passed over without a decision.
        EXPECT_FALSE(hard->isStepPrimaryCoSchedule(set[1], idle, &secondary));
        EXPECT_FALSE(hard->isStepPrimaryCoSchedule(set[2], idle, &secondary));
        for (cmStep* s : set) {
            idle.dequeue(s);
            secondary.dequeue(s);
            s->_waitingOnIdleQueue = false;
            s->lock();
            s->state(Step::STATE_IDLE);
            s->unlock();
        }
    }
    cmStep* single = waiting("alone");
    BTreeManager<cmStep, cmStep> empty(step_prio_compare);
    EXPECT_TRUE(hard->isStepPrimaryCoSchedule(single, empty, nullptr)) << "a step not coscheduled is always decided";
}

// The walk's decision of a coscheduled set marks the set's other steps as
// decided with it, and their top dogs then no longer count under the global
// MAX_TOP_DOGS limit (such as persistent ones restored before the walk): the
// count the scheduler keeps during the walk drops with them.
TEST_F(StepDecisionTest, MarkingACoscheduledSetsPartnersLeavesTheirTopDogsUncounted) {
    SchedulingServices* services = SchedulingServices::current();
    ASSERT_NE(services, nullptr);
    std::vector<cmStep*> set = coscheduled_three(*this, "j");
    BTreeManager<cmStep, cmStep> idle(step_prio_compare);
    for (cmStep* s : set) idle.enqueue(s);
    daemon->resource_allocation_list.clear();
    std::vector<std::unique_ptr<TopDog>> listed;
    const TopDogTally::Walk walk(hard->topDogTally());
    for (cmStep* s : set) {
        listed.push_back(std::make_unique<TopDog>(s));
        listed.back()->recordUsage(*hard);
    }
    EXPECT_EQ(hard->countOfTopDogs(*services), 3);
    ASSERT_TRUE(hard->isStepPrimaryCoSchedule(set[0], idle, nullptr));
    EXPECT_EQ(hard->countOfTopDogs(*services), services->countOfTopDogs());
    EXPECT_EQ(services->countOfTopDogs(), 1);
    for (auto& td : listed) td->removeUsage(*hard);
    EXPECT_EQ(hard->countOfTopDogs(*services), 0);
    for (cmStep* s : set) idle.dequeue(s);
    cls->total_top_dogs = 0;
}

// A coscheduled set that cannot start: the decision, under the walk's
// locks, leaves the same explanation on every step of the set (each
// beginning with its own static reasons), each changed under its own lock.
TEST_F(StepDecisionTest, ACoscheduledSetThatCannotStartIsExplainedOnEveryStep) {
    std::vector<cmStep*> set = coscheduled_three(*this, "co", 4);
    decide(set[0]);
    const std::string tail = "Not enough resources for this step as top-dog.\n";
    for (cmStep* s : set) {
        const std::string m = messages_of(s);
        EXPECT_EQ(m.rfind(tail), m.size() - tail.size()) << s->id().data() << ": " << m;
        EXPECT_NE(m.find("Not enough resources to start now.\n"), std::string::npos) << s->id().data();
        EXPECT_EQ(s->consideredAt(), v0) << s->id().data();
        EXPECT_FALSE(s->schedule_for_now) << s->id().data();
    }
    EXPECT_EQ(set[1]->top_dog_obj, nullptr);
}

// ---- a step that becomes a top dog ----


// Every machine full until V0 + 500, in the availability space the
// top-dog search uses.
class TopDogDecisionTest : public StepDecisionTest {
protected:
    void SetUp() override {
        StepDecisionTest::SetUp();
        VirtualSpaces& vs = virtual_spaces();
        vs.initialize();
        vs.setTimeAtVirtualSpace(0, v0);
        vs.setCurrentVirtualSpace(0);
        vs.setLastInterferingVirtualSpace(0);
        for (cmMachine* m : machines) m->tasks_running.increaseReal(3, 0);
        space = std::make_unique<ClusterAvailabilityVSpace>(nullptr, hard);
        collection->locksem();
        space->initialize();
        collection->unlocksem();
        for (cmMachine* m : machines) space->addResourceContainer(new BusyUntil(m, 3, v0 + 500));
        hard->useAvailabilitySpace(space.get());
    }
    void TearDown() override {
        hard->useAvailabilitySpace(nullptr);
        space->reset();
        for (int i = 0; i < daemon->resource_allocation_list.size(); ++i)
            if (auto* td = dynamic_cast<TopDog*>(daemon->resource_allocation_list[i])) {
                td->removeUsage(*hard);
                delete td;
            }
        daemon->resource_allocation_list.clear();
        virtual_spaces().initialize();
        StepDecisionTest::TearDown();
    }
    std::unique_ptr<ClusterAvailabilityVSpace> space;
};

// A step that cannot start now gets its top-dog start where the machines
// come free, and a query says it is a top dog.
TEST_F(TopDogDecisionTest, AStepThatCannotStartNowBecomesATopDogAndSaysSo) {
    cmStep* s = waiting("td1");
    decide(s);
    ASSERT_NE(s->top_dog_obj, nullptr) << messages_of(s);
    EXPECT_EQ(s->top_dog_obj->getStartTime(), v0 + 500);
    const std::string m = messages_of(s);
    EXPECT_NE(m.find("Not enough resources to start now.\n"), std::string::npos) << m;
    EXPECT_EQ(m.substr(m.size() - std::string("This step is a top-dog.\n").size()), "This step is a top-dog.\n") << m;
    EXPECT_EQ(s->consideredAt(), v0);
    ASSERT_NE(s->schedule_result, nullptr);
    EXPECT_EQ(s->schedule_result->phase(), 2);

    // Decided again in the same cycle, it is passed over as a top dog.
    const std::string before = messages_of(s);
    decide(s);
    EXPECT_EQ(messages_of(s), before);
}

// The summary of a step made a top dog says so, and only that: the "not
// now" line and the machines' reasons are the query's message alone.
TEST_F(TopDogDecisionTest, ATopDogsSummarySaysItIsATopDog) {
    const std::string ras_dir = dir + "/ras";
    start_cycle_records(ras_dir);
    cmStep* s = waiting("td3");
    decide(s);
    RASModule::setDefRASModule(nullptr);
    ASSERT_NE(s->top_dog_obj, nullptr) << messages_of(s);
    const std::vector<std::string> got = step_summaries(ras_dir);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(">:This step is a top-dog."), std::string::npos) << got[0];
    EXPECT_EQ(got[0].find("Not enough resources to start now"), std::string::npos) << got[0];
}

// A preempted step that cannot resume now becomes a top dog: its
// preemption record names no preemptor and ends at the top dog's start.
TEST_F(TopDogDecisionTest, APreemptedStepMadeATopDogRecordsItsResumeAtTheStart) {
    cmStep* s = waiting("td2");
    s->firstNode()->addMachine(string("m0"));
    setState(s, Step::STATE_PREEMPTED);
    decide(s);
    ASSERT_NE(s->top_dog_obj, nullptr) << messages_of(s);
    const time_t start = s->top_dog_obj->getStartTime();
    EXPECT_EQ(start, v0 + 500);
    const cmStep::PreemptionAndHold& p = s->preemptionAndHold();
    EXPECT_EQ(std::string(p.preemptor.data()), "N/A");
    EXPECT_EQ(p.preempted_time, clock.now().tv_sec);
    EXPECT_EQ(p.preemptor_end_time, start);
    EXPECT_EQ(p.pmpt_event, cmStep::PMPT_RESUMED);
    EXPECT_EQ(p.pmpt_state, cmStep::PMPT_PREEMPTED_STATE);
    EXPECT_NE(std::string(p.preemption_log.data()).find("R#"), std::string::npos) << p.preemption_log.data();
    EXPECT_EQ(s->state(), Step::STATE_PREEMPTED) << "not started";
}

}  // namespace
