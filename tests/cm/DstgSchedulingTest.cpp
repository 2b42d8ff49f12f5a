/*
 * Checks the decisions of the data-staging scheduler one step at a time, on a small cluster whose
 * every window, host list and log line can be predicted. A test builds a job with stagingJob,
 * brings its other steps into position with setState, giveWindow or plan, and then calls check for
 * the bare answer or decide for the whole dispatching decision. Times are compared as offsets from
 * one fixed now. The windows live in a helper shared by the whole process and the keywords in the
 * global configuration, so whatever a test leaves there has to be undone before the next one runs.
 * After a start was sent, awaitStarting comes before the results are read.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "JobStartFixture.h"
#include "SelectionTranscript.h"
#include "lib/thread/RASRecord.h"
#include "records/ClassRec.h"
#include "scheduling/ClusterAvailabilityVSpace.h"
#include "scheduling/SchedWindow.h"
#include "steps/DstgSchedHelper.h"
#include "thread/RASModule.h"

namespace {

using selection_transcript::readFile;
using Ret = DstgSchedHelper::RetCodes_t;

const char* answerName(Ret r) {
    switch (r) {
    case DstgSchedHelper::SCHEDULE_STEP: return "SCHEDULE_STEP";
    case DstgSchedHelper::STARTED_STEP: return "STARTED_STEP";
    case DstgSchedHelper::WAIT_FOR_START: return "WAIT_FOR_START";
    case DstgSchedHelper::WAIT_FOR_NEXT_CYCLE: return "WAIT_FOR_NEXT_CYCLE";
    }
    return "?";
}

std::string messagesOf(cmStep* s) {
    string out;
    s->getMessages(out);
    return out.data();
}

// Data-staging jobs on the backfill scheduler of three machines of three
// initiators each, the time line at V0 = now with the cycle's availability
// space, decided as the dispatching cycle decides them.
class DstgSchedulingTest : public HandOverTest {
public:
    using HandOverTest::addStep;
    using HandOverTest::clock;
    using HandOverTest::hard;
    using HandOverTest::jobs;

    void SetUp() override {
        HandOverTest::SetUp();
        hard->machines_avail = 3;
        hard->set_number_bits(64);
        hard->idleMachines().setReal(3, 3);
        cls->num_node_avail.setReal(3, 3);
        // Nine is three machines times the three initiators that the policy below gives a class on
        // each. The counts for data_stage further down follow the same sum, so a changed policy
        // needs both changed with it.
        cls->num_init_avail.setReal(9, 3);
        // Each machine runs three steps and three staging steps.
        for (cmMachine* m : machines) {
            lockMachineWrite(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
            EXPECT_TRUE(m->set_run_policy(runPolicy("S:3:3 C:batch:3:0:0 C:data_stage:3:0:0")));
            m->set_initiators();
            unlockMachine(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
        }
        ClassRec* staging = classRecord("data_stage");
        staging->num_node_avail.setReal(3, 3);
        staging->num_init_avail.setReal(9, 3);
        hard->dstg_machines_avail = 3;
        // Taken once, so that the time line, the windows the tests hand out and the expected
        // offsets all share one origin.
        now = clock.now().tv_sec;
        VirtualSpaces& vs = virtual_spaces();
        vs.initialize();
        vs.setTimeAtVirtualSpace(0, now);
        vs.setCurrentVirtualSpace(0);
        vs.setLastInterferingVirtualSpace(0);
        // The fixture keeps ownership and the scheduler gets only the bare pointer below. The
        // space is built after the time line has its V0, and filled while the collection's
        // semaphore is held.
        space = std::make_unique<ClusterAvailabilityVSpace>(nullptr, hard);
        collection->locksem();
        space->initialize();
        collection->unlocksem();
        hard->useAvailabilitySpace(space.get());
    }
    // The order matters: windows go while their steps still exist, the availability space is
    // detached before it is freed, and the base class tears down last because the members used
    // here come from it.
    void TearDown() override {
        kit.stopListening();
        DstgSchedHelper& helper = DstgSchedHelper::theInstance();
        for (cmStep* s : steps) helper.removeSchedWindowForStep(s);
        helper.removeAllSchedWindows();
        // Detached before the reset on the next line; otherwise the scheduler would keep a pointer
        // to a freed object.
        hard->useAvailabilitySpace(nullptr);
        space->reset();
        daemon->resource_allocation_list.clear();
        virtual_spaces().initialize();
        // Both keywords sit in the cluster's global configuration, so a test that set AT_SUBMIT or
        // an interval of 60 would otherwise hand it on to the next test.
        setKeyword(CvCluster::CK_DSTG_TIME, "JIT");
        setKeyword(CvCluster::CK_DSTG_MIN_SCHEDULING_INTERVAL, "0");
        HandOverTest::TearDown();
    }

    // Works on a copy of the keyword table, changes one entry and installs the whole copy. If the
    // value is refused, the assertion leaves this function before the install, so the old table
    // stays in force, but the calling test carries on.
    static void setKeyword(CvCluster::Keyword k, const char* value) {
        KeywordValues values = CvConfig::this_cluster->keywords();
        string why;
        ASSERT_EQ(values.set(CvCluster::keyword_table(), k, string(value), why), 1) << why.data();
        CvConfig::this_cluster->set_keywords(values);
    }

    // The kinds of step a staging job is made of.
    enum Kind { INBOUND, APPLICATION, OUTBOUND, PLAIN };
    struct StepShape {
        Kind kind;
        // The margin of five seconds holds for other limits too: 595 gives an application step of
        // 600 s, which the interval test checks as its start plus 600.
        int wall_clock = 295;  // expected end 300 s after the start
        int nodes = 1;         // 4: more machines than the cluster has
        int dstg_node = Task::DSTG_ANY;
    };

    // A job of the shapes in order, numbered from 0; each dependent step
    // waits for the step before it.
    std::vector<cmStep*> stagingJob(const std::string& name, const std::vector<StepShape>& shapes) {
        auto* job = new cmJob;
        job->get_ref("test");
        job->id(name.c_str());
        jobs.push_back(job);
        std::vector<cmStep*> made;
        for (const StepShape& shape : shapes) {
            StepSpec spec{name};
            spec.job = job;
            // Equal minimum and maximum leave the scheduler no smaller size to fall back on, so a
            // shape of four nodes cannot fit on three machines, now or later.
            spec.min = spec.max = shape.nodes;
            spec.parallel = shape.nodes > 1;
            // Staging steps draw on the initiators of their own class, not on those of the
            // application steps.
            if (shape.kind == INBOUND || shape.kind == OUTBOUND) spec.cls = "data_stage";
            cmStep* s = addStep(spec);
            s->stepVars().wallClockLimit.set(shape.wall_clock, shape.wall_clock);
            StepVars& vars = s->stepVars();
            if (shape.kind == INBOUND) vars.setFlag(STEPVARS_FLAG_STAGE_IN_STEP, true);
            if (shape.kind == OUTBOUND) vars.setFlag(STEPVARS_FLAG_STAGE_OUT_STEP, true);
            // Read before the new step is appended, so made.back() is still the step in front of
            // it. In a job named fit, fit.1 depends on fit.0 and fit.2 on fit.1. A step at the
            // head of the job gets no dependency, nor does a PLAIN step anywhere, but an
            // application step behind a PLAIN one does depend on it.
            if ((shape.kind == APPLICATION || shape.kind == OUTBOUND) && !made.empty()) {
                vars.setFlag(STEPVARS_FLAG_DSTG_DEPENDENT, true);
                vars.setDstgDependency(made.back()->id());
            }
            s->firstNode()->getFirstTask()->dstgNode(shape.dstg_node);
            made.push_back(s);
        }
        return made;
    }
    // The usual job: 300 s in, 600 s of application, 300 s out. With the inbound step starting at
    // now, the application's window runs from now+300 to now+900.
    std::vector<cmStep*> threeStepJob(const std::string& name) {
        return stagingJob(name, {{INBOUND}, {APPLICATION, 595}, {OUTBOUND}});
    }

    // Only the state of a job's other steps matters to the scheduler: it
    // stays filed where it was.
    static void setState(cmStep* s, Step::state_code state) {
        s->lock();
        s->state(state);
        s->unlock();
    }

    // What the cycle's hook asks, under the locks the decision holds.
    Ret check(cmStep* s) {
        // The cycle lock is taken before the step's lock and released after it. decide and plan
        // keep the same order, and a new helper should too, since mixed orders can deadlock.
        lockCycle();
        lockStepReadToPromote(&s->stepLock(), s->id().data(), "test", __LINE__);
        // As the decision leaves the step before it asks.
        if (hard->vector_map_stale(s, daemon->machineNumber())) hard->create_vector_map(s, 0);
        // Raised for this one question and lowered right after it, so that a later plan or decide
        // on the same step does not inherit it.
        s->schedule_for_now = true;
        const Ret r = DstgSchedHelper::theInstance().checkScheduleDstgStep(s);
        s->schedule_for_now = false;
        // Has to run before the unlock below, while the caller's own hold on the step is still in
        // place.
        expectOnlyTheCallersHold(s);
        unlockStep(&s->stepLock(), s->id().data(), "test", __LINE__);
        unlockCycle();
        return r;
    }
    // The whole decision of the dispatching cycle for the step.
    void decide(cmStep* s) {
        // Unlike check, this leaves the machine map and schedule_for_now to the cycle's own code.
        // No answer comes back, so callers judge the outcome by the step's state, its messages and
        // the log.
        lockCycle();
        lockStepReadToPromote(&s->stepLock(), s->id().data(), "test", __LINE__);
        int i = 0;
        time_t t = 0;
        hard->do_dispatching_schedule_step(s, i, t, nullptr);
        hard->do_dispatching_post_schedule_step(s);
        unlockStep(&s->stepLock(), s->id().data(), "test", __LINE__);
        unlockCycle();
    }
    // Asks for a window directly, without a decision, so that a test can start from an application
    // step that is already booked. Callers first set the inbound step running or give it a window,
    // because the application's start is derived from the inbound step's end.
    SchedWindowAllocation* plan(cmStep* s) {
        lockCycle();
        lockStepReadToPromote(&s->stepLock(), s->id().data(), "test", __LINE__);
        SchedWindowAllocation* a = DstgSchedHelper::theInstance().scheduleDstgStep(s);
        unlockStep(&s->stepLock(), s->id().data(), "test", __LINE__);
        unlockCycle();
        return a;
    }
    // A window of the list for the step, starting at `start`.
    void giveWindow(cmStep* s, time_t start) {
        // Lists a window without looking for a machine; a test that needs a booked one calls plan
        // instead. Afterwards the step's schedWindow() returns it. A failed insert fails the test
        // but returns only from this function.
        auto* w = new SchedWindow(s, start);
        ASSERT_TRUE(DstgSchedHelper::theInstance().insertSchedWindowInList(w, s));
    }

    // A time as an offset from the test's now.
    std::string at(time_t t) const { return "now+" + std::to_string(static_cast<long>(t - now)); }
    // Times in a text (the clock's seconds) as offsets from now.
    std::string relative(const std::string& text) const {
        std::string out;
        // Matches ten-digit numbers from 1000000000 to 1000999999, a span of about eleven days.
        // The word boundaries keep longer digit runs out. If now were 1000000000, the text
        // 1000000300 would become "now+300".
        std::regex time_re("\\b1000[0-9]{6}\\b");
        auto begin = std::sregex_iterator(text.begin(), text.end(), time_re);
        // Marks the end of the previous match. Text between matches is copied unchanged and the
        // tail is added at the end, so a text without any time comes back as it was.
        size_t last = 0;
        for (auto it = begin; it != std::sregex_iterator(); ++it) {
            out += text.substr(last, static_cast<size_t>(it->position()) - last);
            out += at(static_cast<time_t>(std::stol(it->str())));
            last = static_cast<size_t>(it->position() + it->length());
        }
        return out + text.substr(last);
    }
    // Local times as ctime writes them (which depends on the zone) as
    // offsets from now.
    std::string localTimesRelative(const std::string& text) const {
        // The day may begin with a blank, because ctime pads "9" to " 9".
        std::regex when_re("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}");
        std::string out;
        size_t last = 0;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), when_re); it != std::sregex_iterator(); ++it) {
            // Cleared first, since strptime sets only the fields its format names.
            struct tm tm_buf {};
            strptime(it->str().c_str(), "%a %b %e %H:%M:%S %Y", &tm_buf);
            // Lets mktime work out whether daylight saving time applies. A fixed 0 would put
            // summer times an hour off in zones that observe it, and the expected file would then
            // depend on where the test runs.
            tm_buf.tm_isdst = -1;
            out += text.substr(last, static_cast<size_t>(it->position()) - last) + "<" + at(mktime(&tm_buf)) + ">";
            last = static_cast<size_t>(it->position() + it->length());
        }
        return out + text.substr(last);
    }

    // What a query and the cycle see of a step of the job.
    std::string outcome(cmStep* s) {
        std::string out = std::string("  ") + s->id().data() + ": " + Step::stateName(s->state());
        SchedWindow* w = s->schedWindow();
        DstgSchedHelper& helper = DstgSchedHelper::theInstance();
        // Three facts are told apart: the step points at a window, the helper's list contains it,
        // and the resource list has its allocation. A negative index means the list lacks it,
        // which is spelled out so that a half-removed window shows in the comparison.
        if (w) {
            out += ", window " + at(w->startTime()) + " to " + at(w->endTime());
            if (helper.findSchedWindowInList(s) < 0) out += " NOT LISTED";
            out += helper.findSchedWindowAllocationInResourceList(s) ? ", booked" : ", not booked";
        }
        if (!s->host_list.empty()) {
            out += ", hosts";
            for (const string& h : s->host_list) out += std::string(" ") + h.data();
        }
        out += "\n";
        std::istringstream lines(localTimesRelative(messagesOf(s)));
        for (std::string line; std::getline(lines, line);) out += "    | " + line + "\n";
        return out;
    }
    // The data-staging lines logged since `from`.
    std::string dstgLines(size_t from) const {
        const std::string all = sink.text();
        // The clamp keeps substr from throwing should the log be shorter than the remembered
        // position; the result is then empty.
        std::istringstream in(all.substr(from < all.size() ? from : all.size()));
        std::string out;
        for (std::string line; std::getline(in, line);) {
            // Everything before the marker is cut away, so whatever the log puts at the front of a
            // line cannot upset the comparison.
            const size_t p = line.find("DSTG:");
            if (p != std::string::npos) out += "    " + relative(line.substr(p)) + "\n";
        }
        return out;
    }

    time_t now = 0;
    std::unique_ptr<ClusterAvailabilityVSpace> space;
};

using T = DstgSchedulingTest;

// A build must set the step asked about, because the test starts it as null and then uses it
// unchecked. What a build logs stays out of the expected text, since the log position is noted
// only after it returns.
struct DecisionCase {
    const char* name;
    // Builds the job, answers it and the step the cycle asks about.
    std::function<std::vector<cmStep*>(T&, cmStep*&)> build;
};

// The order is part of the expectation: the answers are joined into one text in this order. The
// cases also share one cluster, with no cleanup of steps or windows in between, so a case added in
// the middle can change the results of those after it.
std::vector<DecisionCase> decisionCases() {
    return {
        {"at submit every step is scheduled as any other",
         [](T& t, cmStep*& asked) {
             // Stays set while the case is checked; the test's loop puts JIT back after each case.
             T::setKeyword(CvCluster::CK_DSTG_TIME, "AT_SUBMIT");
             auto job = t.threeStepJob("sub");
             asked = job[0];
             return job;
         }},
        {"an inbound step without an application step waits, every cycle",
         [](T& t, cmStep*& asked) {
             auto job = t.stagingJob("noapp", {{T::INBOUND}});
             asked = job[0];
             return job;
         }},
        {"an inbound step that fits starts; its application is planned at its end",
         [](T& t, cmStep*& asked) {
             auto job = t.threeStepJob("fit");
             asked = job[0];
             return job;
         }},
        {"an inbound step that cannot start now nor be planned gives the application's place back",
         [](T& t, cmStep*& asked) {
             // The inbound step wants four of three machines, while its application needs just
             // one. The application can therefore be placed first, and it is the inbound step that
             // fails.
             auto job = t.stagingJob("later", {{T::INBOUND, 295, 4}, {T::APPLICATION, 595}});
             asked = job[0];
             return job;
         }},
        {"an application step whose inbound step completed goes back to normal scheduling",
         [](T& t, cmStep*& asked) {
             auto job = t.threeStepJob("done");
             // The inbound step runs just long enough for plan to book the application. Completing
             // it afterwards leaves the application with a window that its inbound step no longer
             // calls for.
             t.setState(job[0], Step::STATE_RUNNING);
             t.plan(job[1]);
             t.setState(job[0], Step::STATE_COMPLETED);
             asked = job[1];
             return job;
         }},
        {"an application step whose inbound step runs gets its window at the inbound step's end",
         [](T& t, cmStep*& asked) {
             auto job = t.threeStepJob("running");
             t.setState(job[0], Step::STATE_RUNNING);
             asked = job[1];
             return job;
         }},
        {"an application step already booked while its inbound step runs waits for the next cycle",
         [](T& t, cmStep*& asked) {
             auto job = t.threeStepJob("booked");
             t.setState(job[0], Step::STATE_RUNNING);
             // This call makes the booking, so the check that follows is the second time the step
             // is looked at.
             t.plan(job[1]);
             asked = job[1];
             return job;
         }},
        {"an application step whose inbound step was just started keeps the window planned with that start",
         [](T& t, cmStep*& asked) {
             auto job = t.threeStepJob("started");
             t.setState(job[0], Step::STATE_RUNNING);
             t.plan(job[1]);
             // Moving the state back leaves the application's window from the plan in place, which
             // is how this case differs from the booked one before it.
             t.setState(job[0], Step::STATE_PENDING);
             asked = job[1];
             return job;
         }},
        {"an inbound step planned in the future gives the application its window at the inbound step's end",
         [](T& t, cmStep*& asked) {
             auto job = t.threeStepJob("future");
             // The inbound window runs from now+1000 to now+1300, so the application belongs at
             // now+1300.
             t.giveWindow(job[0], t.now + 1000);
             asked = job[1];
             return job;
         }},
        {"an application step whose window starts before its inbound step's end is planned again",
         [](T& t, cmStep*& asked) {
             auto job = t.threeStepJob("moved");
             // The inbound step ends at now+1300, but the application's window below starts at
             // now+200, before its data could be there.
             t.giveWindow(job[0], t.now + 1000);
             t.giveWindow(job[1], t.now + 200);
             asked = job[1];
             return job;
         }},
        {"an application step whose idle inbound step has no window waits and loses its window",
         [](T& t, cmStep*& asked) {
             auto job = t.threeStepJob("idle");
             // The application has a window although its inbound step neither runs nor has one, so
             // nothing says when the data will arrive.
             t.giveWindow(job[1], t.now + 300);
             asked = job[1];
             return job;
         }},
        {"an application step of a job without an inbound step is scheduled now or as a top dog",
         [](T& t, cmStep*& asked) {
             // The application depends on the PLAIN step in front of it, yet no step of the job
             // carries the stage-in flag.
             auto job = t.stagingJob("noin", {{T::PLAIN}, {T::APPLICATION}});
             asked = job[1];
             return job;
         }},
        {"an outbound step that fits starts",
         [](T& t, cmStep*& asked) {
             auto job = t.threeStepJob("out");
             t.setState(job[0], Step::STATE_COMPLETED);
             t.setState(job[1], Step::STATE_COMPLETED);
             asked = job[2];
             return job;
         }},
        {"an outbound step that does not fit waits for the next cycle and gets no window",
         [](T& t, cmStep*& asked) {
             auto job = t.stagingJob("outwait", {{T::INBOUND}, {T::APPLICATION}, {T::OUTBOUND, 295, 4}});
             t.setState(job[0], Step::STATE_COMPLETED);
             t.setState(job[1], Step::STATE_COMPLETED);
             asked = job[2];
             return job;
         }},
        {"another step of a staging job is scheduled now or as a top dog",
         [](T& t, cmStep*& asked) {
             auto job = t.stagingJob("other", {{T::INBOUND}, {T::APPLICATION}, {T::OUTBOUND}, {T::PLAIN}});
             asked = job[3];
             return job;
         }},
    };
}

// Every way the scheduler answers for a step of a staging job, with what
// each leaves on the job's steps (state, window, host list, what a query
// shows) and the lines it logs. CORV_WRITE_EXPECTED=1 writes the file anew.
TEST_F(DstgSchedulingTest, EachStepOfAStagingJobGetsTheAnswerOfItsCase) {
    // Any value counts, even an empty one. The file is written before it is read back, so such a
    // run compares the output with itself and proves nothing; the difference in the file has to be
    // read by a person.
    const bool write = std::getenv("CORV_WRITE_EXPECTED") != nullptr;
    std::string got;
    for (const DecisionCase& c : decisionCases()) {
        SCOPED_TRACE(c.name);
        cmStep* asked = nullptr;
        const std::vector<cmStep*> job = c.build(*this, asked);
        std::vector<bool> sent_before;
        // Remembers which steps were sent while the case was built, so that only starts caused by
        // the check are waited for.
        for (cmStep* s : job) sent_before.push_back(sent(s));
        const size_t from = sink.text().size();
        const Ret answer = check(asked);
        // The starts the check sent: read once their schedd answered.
        for (size_t k = 0; k < job.size(); ++k)
            if (!sent_before[k] && sent(job[k])) awaitStarting(job[k]);
        got += std::string("== ") + c.name + "\n" + asked->id().data() + ": " + answerName(answer) + "\n";
        for (cmStep* s : job) got += outcome(s);
        got += dstgLines(from);
        setKeyword(CvCluster::CK_DSTG_TIME, "JIT");
    }
    const std::string path = selection_transcript::expectedDir("dstg_scheduling") + "decisions.txt";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the file is read below.
    if (write) std::ofstream(path) << got;
    EXPECT_EQ(got, readFile(path)) << path;
}

// A window planned again keeps the minimum interval from the windows
// already booked, moving only its start; a new window is never moved.
TEST_F(DstgSchedulingTest, APlannedAgainWindowKeepsTheMinimumIntervalFromOtherWindows) {
    setKeyword(CvCluster::CK_DSTG_MIN_SCHEDULING_INTERVAL, "60");
    // Another job's window, booked at now + 1000.
    auto other = threeStepJob("other");
    // The inbound step runs from now+700 to now+1000, which puts the application planned next at
    // now+1000. Each case is measured against that window.
    giveWindow(other[0], now + 700);
    ASSERT_NE(plan(other[1]), nullptr) << "the other window is booked";
    ASSERT_EQ(other[1]->schedWindow()->startTime(), now + 1000);

    struct Case {
        const char* name;
        time_t requested;  // the application's earliest start, after now
        bool has_window;
        time_t start;
    };
    // With an interval of 60 and a window at 1000, a start closer than 60 s is moved: 1030 goes on
    // to 1060, and 980 to 1000 itself. Exactly 60 s away is far enough, so 940 and 1060 stay.
    const Case cases[] = {
        {"30 s after the other is pushed to its start plus the interval", 1030, true, 1060},
        {"20 s before the other is pulled to its start", 980, true, 1000},
        {"at the other's start is kept", 1000, true, 1000},
        {"the interval away is kept", 1060, true, 1060},
        {"100 s after is kept", 1100, true, 1100},
        {"the interval before is kept", 940, true, 940},
        {"a new window is never moved", 1030, false, 1030},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = threeStepJob("iv" + std::to_string(++k));
        // The inbound step's window ends (300 s later) at the time asked.
        giveWindow(job[0], now + c.requested - 300);
        time_t end = 0;
        if (c.has_window) {
            // Any window makes the next plan a planning again. This one lies far from the others,
            // so a start left at 5000 would show at once, and its end is kept to prove that
            // planning moves the start alone.
            giveWindow(job[1], now + 5000);
            end = job[1]->schedWindow()->endTime();
        }
        plan(job[1]);
        ASSERT_NE(job[1]->schedWindow(), nullptr);
        EXPECT_EQ(job[1]->schedWindow()->startTime() - now, c.start);
        if (c.has_window)
            EXPECT_EQ(job[1]->schedWindow()->endTime(), end) << "the end set at the window's creation stays";
        else
            EXPECT_EQ(job[1]->schedWindow()->endTime() - now, c.start + 600) << "a new window ends its estimate later";
        // Both windows go, so that the next case keeps its distance from the other job's window
        // and not from this one's.
        DstgSchedHelper::theInstance().removeSchedWindowForStep(job[1]);
        DstgSchedHelper::theInstance().removeSchedWindowForStep(job[0]);
    }
}

// The staging steps are given the machines planned for the application
// step; a placement that names no machine leaves every host list as it
// was.
TEST_F(DstgSchedulingTest, TheStagingStepsGetTheApplicationsPlannedMachines) {
    struct Case {
        const char* name;
        int dstg_node;
        bool blocking_application;
        // Each step's host list is the application's planned machine;
        // else every list stays empty.
        bool named;
    };
    const Case cases[] = {
        {"staging on every machine", Task::DSTG_ALL, false, true},
        {"staging on the master machine", Task::DSTG_MASTER, false, true},
        {"a blocking application step names no machine", Task::DSTG_ALL, true, false},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = stagingJob("hl" + std::to_string(++k),
                              {{INBOUND, 295, 1, c.dstg_node}, {APPLICATION, 595}, {OUTBOUND, 295, 1, c.dstg_node}});
        // Set before the check, because the application is planned while the inbound step is being
        // decided.
        if (c.blocking_application) job[1]->stepVars().blockingKind = StepVars::BLOCKING_UNLIMITED;
        const size_t from = sink.text().size();
        EXPECT_EQ(check(job[0]), DstgSchedHelper::STARTED_STEP);
        for (cmStep* s : job)
            if (sent(s)) awaitStarting(s);
        ASSERT_NE(job[1]->schedWindow(), nullptr);
        Accumulator* planned = job[1]->schedWindow()->accumulator();
        ASSERT_NE(planned, nullptr);
        // A null link makes next() begin at the head of the list, so the first allocation is the
        // application's planned machine.
        UiLink<Machine_Allocation>* link = nullptr;
        Machine_Allocation* first = planned->run_list[0].next(link);
        ASSERT_NE(first, nullptr);
        const std::vector<std::string> expected =
            c.named ? std::vector<std::string>{first->cm_machine->name.data()} : std::vector<std::string>{};
        const auto hosts = [](cmStep* s) {
            std::vector<std::string> names;
            for (const string& h : s->host_list) names.push_back(h.data());
            return names;
        };
        for (cmStep* s : job) EXPECT_EQ(hosts(s), expected) << s->id().data();
        if (c.named) {
            EXPECT_EQ(job[0]->runMachine(0) ? std::string(job[0]->runMachine(0)->name.data()) : "", expected[0])
                << "the inbound step starts on the application's machine";
        }
        // A host list that was filled must also be referred to: the node's index has to lie from 0
        // up to one less than the list's size. Steps with empty lists are passed over.
        for (cmStep* s : job)
            if (!s->host_list.empty()) {
                Node* node = s->firstNode();
                EXPECT_GE(node->hostListIndex(), 0) << s->id().data() << ": its node names an entry";
                EXPECT_LT(node->hostListIndex(), static_cast<int>(s->host_list.size())) << s->id().data();
            }
        // The search starts at this case's own log position, so a line from an earlier case cannot
        // satisfy it.
        const bool unchanged_logged = sink.text().find("the host lists of its staging steps are left unchanged", from) !=
                                      std::string::npos;
        EXPECT_EQ(unchanged_logged, !c.named);
        for (cmStep* s : job) DstgSchedHelper::theInstance().removeSchedWindowForStep(s);
    }
}

// The application step's window is searched before the application step is
// decided itself: the search builds the step's machine map, so the window
// is planned on the one machine its REQUIREMENTS name, and the staging step
// starts there.
TEST_F(DstgSchedulingTest, TheApplicationsWindowIsPlannedOnTheMachinesOfItsMap) {
    auto job = stagingJob("rq", {{INBOUND, 295, 1, Task::DSTG_ALL}, {APPLICATION, 595}, {OUTBOUND}});
    // The last of the three machines, so a plan that ignored the requirement and took the first
    // one would fail the comparison.
    const std::string wanted = machines[2]->name.data();
    job[1]->firstNode()->requirements(string(("(Machine == \"" + wanted + "\")").c_str()));
    EXPECT_EQ(check(job[0]), DstgSchedHelper::STARTED_STEP);
    for (cmStep* s : job)
        if (sent(s)) awaitStarting(s);
    // check refreshes the map of the inbound step only. A count of one therefore shows that the
    // search for the window built the application's map and applied its REQUIREMENTS.
    EXPECT_EQ(job[1]->machine_usable, 1);
    ASSERT_NE(job[1]->schedWindow(), nullptr);
    Accumulator* planned = job[1]->schedWindow()->accumulator();
    ASSERT_NE(planned, nullptr);
    UiLink<Machine_Allocation>* link = nullptr;
    Machine_Allocation* first = planned->run_list[0].next(link);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first->cm_machine->name.data()), wanted);
    ASSERT_NE(job[0]->runMachine(0), nullptr);
    EXPECT_EQ(std::string(job[0]->runMachine(0)->name.data()), wanted);
    for (cmStep* s : job) DstgSchedHelper::theInstance().removeSchedWindowForStep(s);
}

// The dispatching cycle hands a step of a staging job to the data-staging
// scheduler, and goes on only when it answers "schedule the step"; a step
// of any other job is not handed over.
TEST_F(DstgSchedulingTest, TheCycleHandsStagingStepsOverAndStopsUnlessToldToSchedule) {
    // With the first two steps completed, only the outbound step is left, and its four nodes
    // exceed the cluster. A cycle that carried on by itself would leave traces of a failed
    // attempt, and the checks below look for those.
    auto waits = stagingJob("cw", {{INBOUND}, {APPLICATION}, {OUTBOUND, 295, 4}});
    setState(waits[0], Step::STATE_COMPLETED);
    setState(waits[1], Step::STATE_COMPLETED);
    size_t from = sink.text().size();
    decide(waits[2]);
    EXPECT_NE(sink.text().find("DSTG: checkScheduleDstgStep() is looking at cw.2", from), std::string::npos);
    EXPECT_EQ(waits[2]->top_dog_obj, nullptr) << "an outbound step left for the next cycle is not made a top dog";
    EXPECT_EQ(sink.text().find("NO SOLUTION IN V0", from), std::string::npos) << "nor tried by the cycle itself";
    EXPECT_EQ(messagesOf(waits[2]).find("Not enough resources"), std::string::npos) << messagesOf(waits[2]);

    auto plain = stagingJob("cp", {{PLAIN}, {PLAIN}});
    from = sink.text().size();
    decide(plain[1]);
    EXPECT_EQ(sink.text().find("checkScheduleDstgStep", from), std::string::npos);
    EXPECT_TRUE(sent(plain[1])) << "a step of a job without staging starts as any other";
    awaitStarting(plain[1]);

    // The PLAIN step has no dependency, so it can start while the three staging steps before it
    // are still idle.
    auto other = stagingJob("cs", {{INBOUND}, {APPLICATION}, {OUTBOUND}, {PLAIN}});
    decide(other[3]);
    EXPECT_TRUE(sent(other[3])) << "answered SCHEDULE_STEP, the cycle starts it now";
    awaitStarting(other[3]);
}

// With the dispatching-cycle records on, the inbound step's summary tells
// what was done, the application step's planning included, and the
// application step's own summary is written out.
TEST_F(DstgSchedulingTest, TheInboundStepsSummaryTellsOfTheApplicationsPlanning) {
    const std::string ras_dir = dir + "/ras";
    mkdir(ras_dir.c_str(), 0700);
    auto* ras = new RASModule((ras_dir + "/CM.RAS").c_str(), rastest::kQueueForEveryRecord, 1000, "", "", "w");
    ras->processTraceFlags("DP");
    // Installed for the one decision only, so the file holds the records of that decision, and it
    // is read only after the module has been taken out again.
    RASModule::setDefRASModule(ras);
    auto job = threeStepJob("ras");
    decide(job[0]);
    RASModule::setDefRASModule(nullptr);
    if (sent(job[0])) awaitStarting(job[0]);

    std::vector<std::string> got;
    for (const std::string& record : rastest::splitRecords(readFile(ras_dir + "/CM.RAS"))) {
        const std::vector<std::string> f = rastest::splitFields(record);
        // The headline is field 6, so shorter records are skipped before it is read. Later fields
        // are joined on only when they contain ">:", which marks the summary's detail lines.
        if (f.size() <= 6 || f[6].find("schedule process summary") == std::string::npos) continue;
        std::string line = f[6];
        for (size_t i = 7; i < f.size(); ++i)
            if (f[i].find(">:") != std::string::npos) line += " | " + f[i];
        got.push_back(line);
    }
    // Stops the test before the entries are indexed. The application's summary comes first because
    // its planning happens inside the inbound step's decision, whose own summary is written at the
    // end.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find("data staging application step ras.1 schedule process summary"), std::string::npos)
        << got[0];
    EXPECT_NE(got[0].find("Data Staging Application Step"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find("step ras.0 schedule process summary"), std::string::npos) << got[1];
    for (const char* line : {">:ras.0 is a inbound dstg step", ">:schedule application step ras.1",
                             "Inbound Data Staging Step",
                             ">:Step has already been scheduled and time has arrived to start it",
                             ">:It was started using the data staging start step method."})
        EXPECT_NE(got[1].find(line), std::string::npos) << line << " in " << got[1];
}

}  // namespace
