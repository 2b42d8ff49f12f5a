// The priority, favour-job and favour-user requests through the central
// manager's own listener, each sent by a child process running as the user
// it names: the owner of the steps (nobody), another user (corvother) and an
// administrator (root). The steps' schedd is a recording peer kit; the
// order of the sorted queues is read under the Queues lock.
#include <gtest/gtest.h>

#include "job/CvFavorjobParms.h"
#include "job/CvFavoruserParms.h"
#include "job/CvPrioParms.h"
#include "JobControlFixture.h"
#include "records/AuxClassRec.h"
#include "records/ClassRec.h"
#include "records/UserRec.h"
#include "support/PlainXdr.h"

namespace {

using job_control::kNoReply;
using Ids = std::vector<std::string>;

class QueueOrderRequestsTest : public job_control::JobControlFixture {
protected:
    int prio(const char* user, int type, int value, const Ids& steps, const Ids& jobs = {}) {
        CvPrioParms p;
        p.type = type;
        p.value = value;
        for (auto& s : steps) p.step_list.insert(string(s.c_str()));
        for (auto& j : jobs) p.job_list.insert(string(j.c_str()));
        return ask(user, PrioCmd, p);
    }
    int favorjob(const char* user, int type, const Ids& steps) {
        CvFavorjobParms p;
        p.type = type;
        for (auto& s : steps) p.step_list.insert(string(s.c_str()));
        return ask(user, OrderJobCmd, p);
    }
    int favoruser(const char* user, int type, const Ids& users) {
        CvFavoruserParms p;
        p.type = type;
        for (auto& u : users) p.user_list.insert(string(u.c_str()));
        return ask(user, OrderUserCmd, p);
    }
    static int prioOf(cmStep* step) {
        step->lockRead();
        const int p = step->prio();
        step->unlock();
        return p;
    }
    static bool ordered(cmStep* step) {
        step->lockRead();
        const bool o = (step->flags() & Step::FLAG_ORDERED) != 0;
        step->unlock();
        return o;
    }
    // The step ids of a sorted tree in its order, read under Queues.
    Ids order(AuxClassRec::StepTree& tree) {
        Ids ids;
        daemon->lockQueues("test");
        AuxClassRec::StepTree::Cursor_t cursor(0, 5);
        for (cmStep* s = tree.first(cursor); s; s = tree.next(cursor)) ids.push_back(s->id().data());
        daemon->unlockQueues("test");
        return ids;
    }
    Ids userOrder() { return order(uclass->steptree); }
    Ids groupOrder() { return order(gclass->steptree); }
    Ids classOrder() { return order(cls->waittree); }
    // The next priority order the schedd got: its step and value.
    bool prioOrder(std::string& step, int& value) {
        auto got = orders->waitFor(JobPrioCmd, test_support::scaledMs(10000));
        if (!got) return false;
        plain_xdr::Reader r(got->payload.bytes);
        return r.text(step) && r.integer(value);
    }
    // The next flags order the schedd got: its step and flags.
    bool flagsOrder(std::string& step, int& flags) {
        auto got = orders->waitFor(JobFlagsCmd, test_support::scaledMs(10000));
        if (!got) return false;
        plain_xdr::Reader r(got->payload.bytes);
        return r.text(step) && r.integer(flags);
    }
    // Gives a step a priority through the owner's request.
    void startAt(cmStep* step, int value) {
        ASSERT_EQ(prio("nobody", CV_PRIO_ABS, value, {step->id().data()}), 0);
        std::string id;
        int sent = -1;
        ASSERT_TRUE(prioOrder(id, sent));
        ASSERT_EQ(sent, value);
    }
    bool isFavouredUser(const char* name) {
        daemon->lockQueues("test");
        UserRec* rec = cm::userpath.do_find(const_cast<char*>(name));
        const bool favoured = rec && (rec->flags & UserRec::FAVORED);
        daemon->unlockQueues("test");
        return favoured;
    }
    bool hasUserRecord(const char* name) {
        daemon->lockQueues("test");
        const bool found = cm::userpath.do_find(const_cast<char*>(name)) != nullptr;
        daemon->unlockQueues("test");
        return found;
    }
    // An idle step of nobody's numbered and dated as its arrival would:
    // job `job` came `job` seconds after the first.
    cmStep* arrived(int job) {
        cmJob* j = newJob(job, 1);
        j->credential().uname("nobody");
        cmStep* step = stepOf(j, 0);
        step->StepCnt = job;
        step->q_date = step->adj_q_date = 1700000000 + job;
        return fileStepOf(j, 0, Step::STATE_IDLE);
    }
    size_t ordersOf(unsigned int code) {
        size_t n = 0;
        for (auto& t : orders->received()) n += t->code == code ? 1 : 0;
        return n;
    }
};

// One step per case, given its starting priority by its owner: the reply,
// the priority afterwards, the log line and the schedd's priority order.
TEST_F(QueueOrderRequestsTest, PriorityByOwnerOtherUserAndAdministrator) {
    struct Case {
        const char* what;
        Step::state_code state;
        int start;  // -1: left as filed
        const char* user;
        int type;
        int value;
        int reply;
        int after;
        const char* line;  // %s: the step id
    };
    const Case cases[] = {
        {"+30 on 80 stops at 100", Step::STATE_IDLE, 80, "nobody", CV_PRIO_ADJ, 30, 0, 100,
         "Changed priority of step %s to 100"},
        {"-90 on 50 stops at 0", Step::STATE_IDLE, 50, "nobody", CV_PRIO_ADJ, -90, 0, 0,
         "Changed priority of step %s to 0"},
        {"an absolute 150 is 100", Step::STATE_IDLE, 50, "nobody", CV_PRIO_ABS, 150, 0, 100,
         "Changed priority of step %s to 100"},
        {"a running step changes too", Step::STATE_RUNNING, 50, "nobody", CV_PRIO_ADJ, 5, 0, 55,
         "Changed priority of step %s to 55"},
        {"another user's step", Step::STATE_IDLE, 50, "corvother", CV_PRIO_ABS, 90, -1, 50,
         "User corvother cannot change priority of step %s"},
        {"an administrator on the owner's step", Step::STATE_IDLE, 50, "root", CV_PRIO_ABS, 20, 0, 20,
         "Changed priority of step %s to 20"},
        {"a completed step", Step::STATE_COMPLETED, -1, "nobody", CV_PRIO_ABS, 70, 0, -1,
         "Step %s is completed or removed"},
        {"a removed step", Step::STATE_REMOVED, -1, "nobody", CV_PRIO_ABS, 70, 0, -1,
         "Step %s is completed or removed"},
    };
    int job = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep* step = owned(++job, c.state);
        const std::string id = step->id().data();
        if (c.start >= 0) startAt(step, c.start);
        const int before = prioOf(step);
        sink.clear();
        EXPECT_EQ(prio(c.user, c.type, c.value, {id}), c.reply);
        char line[256];
        snprintf(line, sizeof line, c.line, id.c_str());
        served(line);
        EXPECT_EQ(prioOf(step), c.after >= 0 ? c.after : before);
        if (c.reply == 0 && c.after >= 0) {
            std::string sent_id;
            int sent = -1;
            ASSERT_TRUE(prioOrder(sent_id, sent));
            EXPECT_EQ(sent_id, id);
            EXPECT_EQ(sent, c.after);
        }
    }
    // The refused cases sent nothing.
    EXPECT_EQ(orders->waitFor(JobPrioCmd, 300), nullptr);
}

// The reply is -1 when any step found belonged to another user, in either
// order; the requester's own step changes all the same.
TEST_F(QueueOrderRequestsTest, AnotherUsersStepAnswersMinusOneWhereverItIsAndTheOwnStepStillChanges) {
    for (bool theirs_first : {true, false}) {
        SCOPED_TRACE(theirs_first ? "another user's step first" : "his own step first");
        const int base = theirs_first ? 0 : 10;
        cmStep* theirs = owned(base + 1, Step::STATE_IDLE, "nobody");
        cmStep* mine = owned(base + 2, Step::STATE_IDLE, other_test_user());
        const std::string t = theirs->id().data(), m = mine->id().data();
        const int theirs_before = prioOf(theirs);
        EXPECT_EQ(prio(other_test_user(), CV_PRIO_ABS, 77, theirs_first ? Ids{t, m} : Ids{m, t}), -1);
        served(("Changed priority of step " + m + " to 77").c_str());
        EXPECT_EQ(prioOf(mine), 77);
        EXPECT_EQ(prioOf(theirs), theirs_before);
    }
}

// Requests that change nothing: only missing steps (-1), an unknown type and
// a request in another user's name (no reply).
TEST_F(QueueOrderRequestsTest, RequestsThatChangeNothing) {
    cmStep* step = owned(1);
    const int before = prioOf(step);
    EXPECT_EQ(prio("nobody", CV_PRIO_ABS, 70, {"node1.99.0"}), -1);
    served("Step node1.99.0 does not exist");
    EXPECT_EQ(prio("nobody", CV_PRIO_ABS, 70, {}, {"node1.98"}), -1);
    EXPECT_EQ(prio("nobody", 2, 70, {"node1.1.0"}), kNoReply);
    served("Unknown priority command type");
    CvPrioParms claimed;
    claimed.setName("root");
    claimed.step_list.insert(string("node1.1.0"));
    claimed.value = 70;
    EXPECT_EQ(ask("nobody", PrioCmd, claimed), kNoReply);
    served("Error found processing Prio command");
    EXPECT_EQ(prioOf(step), before);
    EXPECT_EQ(orders->waitFor(JobPrioCmd, 300), nullptr);
}

// The user's order follows the priorities: raising the last of three steps
// puts it first, in the user's queue and in the class queue the scheduler
// reads; a job id selects all of its steps.
TEST_F(QueueOrderRequestsTest, ARaisedStepGoesAheadOfTheUsersOtherSteps) {
    for (int job = 1; job <= 3; ++job) startAt(arrived(job), 50);
    ASSERT_EQ(userOrder(), (Ids{"node1.1.0", "node1.2.0", "node1.3.0"}));
    ASSERT_EQ(classOrder(), (Ids{"node1.1.0", "node1.2.0", "node1.3.0"}));
    EXPECT_EQ(prio("nobody", CV_PRIO_ABS, 90, {}, {"node1.3"}), 0);
    std::string id;
    int value = -1;
    ASSERT_TRUE(prioOrder(id, value));
    EXPECT_EQ(id, "node1.3.0");
    EXPECT_EQ(value, 90);
    EXPECT_EQ(userOrder(), (Ids{"node1.3.0", "node1.1.0", "node1.2.0"}));
    EXPECT_EQ(classOrder().front(), "node1.3.0");
    // Lowered below the others, it goes last.
    EXPECT_EQ(prio("nobody", CV_PRIO_ADJ, -80, {"node1.3.0"}), 0);
    ASSERT_TRUE(prioOrder(id, value));
    EXPECT_EQ(userOrder(), (Ids{"node1.1.0", "node1.2.0", "node1.3.0"}));
    EXPECT_EQ(classOrder().back(), "node1.3.0");
}

// A favoured step goes ahead of steps of a higher priority; its schedd gets
// its flags with the mark; a step already favoured is skipped while the
// others of the request are favoured; unfavoured, it goes back.
TEST_F(QueueOrderRequestsTest, AFavouredStepGoesAheadOfHigherPriorities) {
    cmStep* high = owned(1);
    cmStep* low = owned(2);
    startAt(high, 90);
    startAt(low, 10);
    ASSERT_EQ(userOrder(), (Ids{"node1.1.0", "node1.2.0"}));
    EXPECT_EQ(favorjob("root", CV_ORDER_JOB, {"node1.2.0"}), 0);
    served("Ordered step node1.2.0");
    std::string id;
    int flags = 0;
    ASSERT_TRUE(flagsOrder(id, flags));
    EXPECT_EQ(id, "node1.2.0");
    EXPECT_NE(flags & Step::FLAG_ORDERED, 0);
    EXPECT_TRUE(ordered(low));
    EXPECT_EQ(userOrder(), (Ids{"node1.2.0", "node1.1.0"}));
    EXPECT_EQ(groupOrder(), (Ids{"node1.2.0", "node1.1.0"}));
    EXPECT_EQ(classOrder(), (Ids{"node1.2.0", "node1.1.0"}));

    sink.clear();
    EXPECT_EQ(favorjob("root", CV_ORDER_JOB, {"node1.2.0", "node1.1.0"}), 0);
    served("Ordered step node1.1.0");
    EXPECT_TRUE(sink.contains("Step node1.2.0 already ordered"));
    ASSERT_TRUE(flagsOrder(id, flags));
    EXPECT_EQ(id, "node1.1.0");
    EXPECT_TRUE(ordered(high));

    EXPECT_EQ(favorjob("root", CV_UNORDER_JOB, {"node1.1.0"}), 0);
    served("Unordered step node1.1.0");
    ASSERT_TRUE(flagsOrder(id, flags));
    EXPECT_EQ(flags & Step::FLAG_ORDERED, 0);
    EXPECT_FALSE(ordered(high));
    EXPECT_EQ(classOrder(), (Ids{"node1.2.0", "node1.1.0"}));
    EXPECT_EQ(orders->waitFor(JobFlagsCmd, 300), nullptr);
}

// Favour-job requests that change nothing.
TEST_F(QueueOrderRequestsTest, FavourJobRefusals) {
    cmStep* step = owned(1);
    struct Case {
        const char* what;
        const char* user;
        int type;
        int reply;
        const char* line;
    };
    const Case cases[] = {
        {"the owner is no administrator", "nobody", CV_ORDER_JOB, -1,
         "Corvane administrator must issue ORDER_JOB command"},
        {"an unknown type", "root", 2, -1, "Unknown order step command flag"},
        {"unfavouring a step not favoured", "root", CV_UNORDER_JOB, 0, "Step node1.1.0 not ordered"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sink.clear();
        EXPECT_EQ(favorjob(c.user, c.type, {"node1.1.0"}), c.reply);
        served(c.line);
        EXPECT_FALSE(ordered(step));
    }
    EXPECT_EQ(orders->waitFor(JobFlagsCmd, 300), nullptr);
}

// A favoured user's waiting step goes ahead of another user's earlier step
// in the group's and the class's queues, and back when unfavoured; no order
// goes to the schedd.
TEST_F(QueueOrderRequestsTest, AFavouredUsersStepsGoAheadOfOtherUsers) {
    owned(1);
    daemon->lockQueues("test");
    UserRec* bob = cm::do_get_user("bob");
    daemon->unlockQueues("test");
    cmJob* job = newJob(2, 1);
    job->credential().uname("bob");
    fileStepOf(job, 0, Step::STATE_IDLE, 0, nullptr, bob);
    ASSERT_EQ(groupOrder(), (Ids{"node1.1.0", "node1.2.0"}));
    ASSERT_EQ(classOrder(), (Ids{"node1.1.0", "node1.2.0"}));

    EXPECT_EQ(favoruser("root", CV_ORDER_USER, {"bob"}), 0);
    served("Ordered user bob");
    EXPECT_TRUE(isFavouredUser("bob"));
    EXPECT_EQ(groupOrder(), (Ids{"node1.2.0", "node1.1.0"}));
    EXPECT_EQ(classOrder(), (Ids{"node1.2.0", "node1.1.0"}));

    EXPECT_EQ(favoruser("root", CV_ORDER_USER, {"bob"}), 0);
    served("User bob already ordered");

    EXPECT_EQ(favoruser("root", CV_UNORDER_USER, {"bob"}), 0);
    served("Unordered user bob");
    EXPECT_FALSE(isFavouredUser("bob"));
    EXPECT_EQ(groupOrder(), (Ids{"node1.1.0", "node1.2.0"}));
    EXPECT_EQ(classOrder(), (Ids{"node1.1.0", "node1.2.0"}));
    EXPECT_EQ(ordersOf(JobFlagsCmd) + ordersOf(JobPrioCmd), 0u);
}

// Favour-user requests without steps to move: a user without a record gets
// a favoured one; an empty list, a non-administrator and a name no user can
// have.
TEST_F(QueueOrderRequestsTest, FavourUserRecordsAndRefusals) {
    ASSERT_FALSE(hasUserRecord("carol"));
    EXPECT_EQ(favoruser("root", CV_ORDER_USER, {"carol"}), 0);
    served("Ordered user carol");
    EXPECT_TRUE(isFavouredUser("carol"));
    EXPECT_EQ(favoruser("root", CV_UNORDER_USER, {"dave"}), 0);
    served("User dave not ordered");

    struct Case {
        const char* what;
        const char* user;
        Ids users;
        int reply;
        const char* line;
    };
    const Case cases[] = {
        {"an empty list", "root", {}, 0, "No users in the userlist"},
        {"not an administrator", "nobody", {"erin"}, -1, "Corvane administrator must issue ORDER_USER command"},
        {"an option for a name", "root", {"frank", "-rf"}, -1, "OrderUser command refused: \"-rf\" is not a user name"},
        {"a path for a name", "root", {"../x"}, -1, "is not a user name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sink.clear();
        EXPECT_EQ(favoruser(c.user, CV_ORDER_USER, c.users), c.reply);
        served(c.line);
        for (const std::string& u : c.users) {
            EXPECT_FALSE(hasUserRecord(u.c_str())) << u;
        }
    }
}

}  // namespace
