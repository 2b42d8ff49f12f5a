#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecordingScheddFixture.h"
#include "base/OrderSender.h"
#include "config/ClassRules.h"
#include "scheduling/JobStartPreemptCollection.h"

namespace {

// The job-start collection's preemption of the steps starts wait on, under
// the backfill scheduler, with the cluster's preemption support given by
// the parameter. Orders go to the recording schedd; the collection's
// invariants are checked after every operation.
class CollectionPreemptTest : public RecordingScheddFixture, public ::testing::WithParamInterface<const char*> {
protected:
    const char* kind() override { return "BACKFILL"; }
    std::string extraConfig() override {
        return RecordingScheddFixture::extraConfig() + "PREEMPTION_SUPPORT = " + GetParam() + "\n";
    }
    void SetUp() override {
        RecordingScheddFixture::SetUp();
        collection = JobStartPreemptCollection::theInstance();
    }
    void TearDown() override {
        locked([&] {
            while (collection->startingStepCount() > 0)
                collection->removeStartingCMStep(*collection->startingStepsBegin(), collection->startingStepsBegin());
            while (collection->preemptPendingStepCount() > 0)
                collection->destroyPreemptPendingStep(collection->preemptPendingStepsBegin());
        });
        RecordingScheddFixture::TearDown();
    }
    bool noAdapter() const { return std::string(GetParam()) == "NO_ADAPTER"; }

    // `work` under the Queues lock and the collection's lock for write, as
    // the job events and the reservation preemption hold them.
    template <class Work>
    void locked(Work work) {
        daemon->lockQueues("test");
        collection->locksem();
        work();
        collection->unlocksem();
        daemon->unlockQueues("test");
    }
    void consistent(const std::string& after) {
        const std::vector<std::string> problems = collection->consistencyProblems();
        std::string all;
        for (const std::string& p : problems) all += p + "; ";
        EXPECT_TRUE(problems.empty()) << "after " << after << ": " << all;
    }
    // A start of `step` that preempts `direct` itself.
    StartingCMStepContainer* starting(cmStep* step, cmStep* direct) {
        auto* s = new StartingCMStepContainer(step);
        starting_list_iterator at = collection->insertStartingCMStepContainer(s);
        if (direct) {
            preempt_pending_set_iterator p = collection->getPreemptPendingCMStepContainer(direct);
            s->addDirectPreemptDependence(p);
            (*p)->setDirectPreemptDependence(at);
        }
        return s;
    }
    PreemptPendingCMStepContainer* pending(cmStep* step) { return *collection->getPreemptPendingCMStepContainer(step); }

    // An order the recording schedd got: its code and fields.
    struct Order {
        unsigned int code;
        std::string id, other;
        int number;
    };
    // The orders received, once `count` have come.
    std::vector<Order> orders(size_t count) {
        std::vector<Order> got;
        const bool all = eventually([&] {
            size_t n = 0;
            for (const auto& t : recorder->received())
                if (t->code == JobPreemptCmd || t->code == JobTerminateCmd) ++n;
            return n >= count;
        });
        EXPECT_TRUE(all);
        for (const auto& t : recorder->received()) {
            if (t->code != JobPreemptCmd && t->code != JobTerminateCmd) continue;
            plain_xdr::Reader r(t->payload.bytes);
            Order o{t->code, "", "", -1};
            EXPECT_TRUE(r.text(o.id) && r.text(o.other) && r.integer(o.number));
            got.push_back(o);
        }
        return got;
    }

    JobStartPreemptCollection* collection = nullptr;
};

// Each preempt method's action on a preemptable step, the preempting id it
// leaves, and the steps that cannot be preempted now.
TEST_P(CollectionPreemptTest, APreemptPendingEntryPreemptsItsStepByItsMethod) {
    cmStep* preemptor = fileStep(50, Step::STATE_IDLE);
    const struct {
        const char* name;
        Step::state_code state;
        int method;
        const char* preemptor_name;   // the argument; null for none
        bool direct;                  // a start preempts it directly
        Step::state_code after;
        unsigned int order;           // 0: none now
        int number;                   // the adapter flag, or the terminate type
        const char* preempting_id;
        bool to_be_preempted;
        const char* line;
    } cases[] = {
        {"running, remove", Step::STATE_RUNNING, CV_PREEMPT_REMOVE, nullptr, false, Step::STATE_REMOVE_PENDING,
         JobTerminateCmd, TERMINATE_BY_REMOVE, "", false, "with state = Remove Pending"},
        {"pending, suspend, for its direct preemptor", Step::STATE_PENDING, CV_PREEMPT_SUSPEND, nullptr, true,
         Step::STATE_PREEMPT_PENDING, JobPreemptCmd, -1, "node1.50.0", false, "with state = Preempt Pending"},
        {"running, vacate, for a named preemptor", Step::STATE_RUNNING, CV_PREEMPT_VACATE, "res.1", true,
         Step::STATE_VACATE_PENDING, JobTerminateCmd, TERMINATE_BY_VACATE, "res.1", false,
         "with state = Vacate Pending"},
        {"running, system hold", Step::STATE_RUNNING, CV_PREEMPT_SYS_HOLD, nullptr, false, Step::STATE_VACATE_PENDING,
         JobTerminateCmd, TERMINATE_BY_SYSTEM_HOLD, "", false, "with state = Vacate Pending"},
        {"running, user hold", Step::STATE_RUNNING, CV_PREEMPT_USER_HOLD, nullptr, false, Step::STATE_VACATE_PENDING,
         JobTerminateCmd, TERMINATE_BY_USER_HOLD, "", false, "with state = Vacate Pending"},
        {"running, unknown method", Step::STATE_RUNNING, 9, nullptr, false, Step::STATE_RUNNING, 0, 0, "", false,
         "with state = Running"},
        {"idle", Step::STATE_IDLE, CV_PREEMPT_SUSPEND, nullptr, false, Step::STATE_IDLE, 0, 0, "stale", false,
         "state Idle != R/P/MP/ST so cannot preempt."},
        {"resuming", Step::STATE_RESUME_PENDING, CV_PREEMPT_SUSPEND, nullptr, true, Step::STATE_RESUME_PENDING, 0, 0,
         "node1.50.0", true, nullptr},
    };
    std::vector<Order> expected;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cmStep* step = fileStep(++n, c.state);
        step->isAdapterPreemptable(true);
        step->preemptingStepId(string("stale"));
        locked([&] {
            StartingCMStepContainer* s = c.direct ? starting(preemptor, step) : nullptr;
            PreemptPendingCMStepContainer* entry = pending(step);
            entry->preempt_method = c.method;
            entry->preempt(c.preemptor_name);
            consistent(c.name);
            EXPECT_EQ(entry->on_to_be_preempted_vector, c.to_be_preempted);
            EXPECT_EQ(collection->findToBePreemptedStep(step) != collection->toBePreemptedStepsEnd(),
                      c.to_be_preempted);
            if (s) collection->removeStartingCMStep(s);
            consistent("the start withdrawn");
        });
        EXPECT_EQ(realState(step), c.after);
        EXPECT_EQ(std::string(step->preemptingStepId().data()), c.preempting_id);
        if (c.line) {
            EXPECT_TRUE(logged(c.line)) << sink.text();
        }
        if (c.order == JobPreemptCmd) {
            // Without adapter preemption the step keeps its windows.
            EXPECT_EQ(step->isAdapterPreemptable(), !noAdapter());
            expected.push_back({JobPreemptCmd, id(n), c.preempting_id, noAdapter() ? 0 : 1});
        } else if (c.order == JobTerminateCmd) {
            expected.push_back({JobTerminateCmd, id(n), "Corvane", c.number});
        }
        EXPECT_EQ((step->flags() & Step::FLAG_SYSTEM_HOLD) != 0, c.method == CV_PREEMPT_SYS_HOLD);
        EXPECT_EQ((step->flags() & Step::FLAG_USER_HOLD) != 0, c.method == CV_PREEMPT_USER_HOLD);
    }
    const std::vector<Order> got = orders(expected.size());
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(got[i].code, expected[i].code);
        EXPECT_EQ(got[i].id, expected[i].id);
        EXPECT_EQ(got[i].other, expected[i].other);
        EXPECT_EQ(got[i].number, expected[i].number);
    }
}

// A step still starting is put on the to-be-preempted vector once; a
// second preemption only names the new preemptor.
TEST_P(CollectionPreemptTest, AStartingStepPreemptedTwiceWaitsOnceOnTheVector) {
    cmStep* step = fileStep(1, Step::STATE_STARTING);
    locked([&] {
        PreemptPendingCMStepContainer* entry = pending(step);
        entry->preempt("node1.8.0");
        entry->preempt("node1.9.0");
        consistent("two preemptions");
        EXPECT_EQ(collection->toBePreemptedStepCount(), 1u);
    });
    EXPECT_EQ(std::string(step->preemptingStepId().data()), "node1.9.0");
    EXPECT_EQ(realState(step), Step::STATE_STARTING);
    EXPECT_EQ(sink.count("tried adding duplicate step"), 0);
    EXPECT_EQ(recorder->waitFor(JobPreemptCmd, 100), nullptr);
}

// A start that must give way: withdrawn in every state; preempted first
// when its order went out (vacated instead of suspended when it uses
// preempted windows; put on the vector while it still starts); logged when
// its state allows neither.
TEST_P(CollectionPreemptTest, AStartThatMustGiveWayIsWithdrawnAndPreemptedWhenItsOrderWentOut) {
    const struct {
        const char* name;
        Step::state_code state;
        bool preempted_windows;
        Step::state_code after;
        unsigned int order;
        int number;
        bool to_be_preempted;
        bool cannot_line;
    } cases[] = {
        {"idle", Step::STATE_IDLE, false, Step::STATE_IDLE, 0, 0, false, false},
        {"preempted", Step::STATE_PREEMPTED, false, Step::STATE_PREEMPTED, 0, 0, false, false},
        {"completed", Step::STATE_COMPLETED, false, Step::STATE_COMPLETED, 0, 0, false, true},
        {"running", Step::STATE_RUNNING, false, Step::STATE_PREEMPT_PENDING, JobPreemptCmd, -1, false, false},
        {"running on preempted windows", Step::STATE_RUNNING, true, Step::STATE_VACATE_PENDING, JobTerminateCmd,
         TERMINATE_BY_VACATE, false, false},
        {"starting", Step::STATE_STARTING, false, Step::STATE_STARTING, 0, 0, true, false},
    };
    std::vector<Order> expected;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cmStep* step = fileStep(++n, c.state);
        step->using_preempted_window_resources = c.preempted_windows;
        step->isAdapterPreemptable(true);
        sink.clear();
        locked([&] {
            StartingCMStepContainer* s = starting(step, nullptr);
            collection->preemptStartingCMStep(s);
            consistent(c.name);
            EXPECT_EQ(collection->startingStepCount(), 0u);
            EXPECT_EQ(collection->findToBePreemptedStep(step) != collection->toBePreemptedStepsEnd(),
                      c.to_be_preempted);
        });
        EXPECT_EQ(realState(step), c.after);
        EXPECT_TRUE(logged("BF PR: PREEMPT_STARTING_CMSTEP(" + id(n) + ")"));
        EXPECT_EQ(logged("BF PR: Cannot preempt starting step " + id(n) + " (s) in Completed != R/P/ST/I/E"),
                  c.cannot_line);
        if (c.order == JobPreemptCmd) expected.push_back({JobPreemptCmd, id(n), "", noAdapter() ? 0 : 1});
        if (c.order == JobTerminateCmd) expected.push_back({JobTerminateCmd, id(n), "Corvane", c.number});
    }
    const std::vector<Order> got = orders(expected.size());
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].code, expected[i].code);
        EXPECT_EQ(got[i].id, expected[i].id);
        EXPECT_EQ(got[i].other, expected[i].other);
        EXPECT_EQ(got[i].number, expected[i].number);
    }
}

INSTANTIATE_TEST_SUITE_P(Support, CollectionPreemptTest, ::testing::Values("FULL", "NO_ADAPTER"));

}  // namespace
