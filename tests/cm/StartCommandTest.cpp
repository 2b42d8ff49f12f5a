// The external scheduler's start request through the central manager's own
// listener, with the external scheduler kind configured, each request sent
// by a child process running as an administrator (root) or an ordinary user
// (nobody). The steps' schedd is a recording peer kit; the machines are this
// host and node2, each with sixteen starters and batch initiators, an ethernet
// adapter and an aggregate adapter on network 5 with one switch adapter.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "JobControlFixture.h"
#include "RunPolicyText.h"
#include "job/CvJobControl.h"
#include "job/StartParms.h"
#include "records/RunClassRec.h"
#include "base/SchedulingState.h"

namespace {

using job_control::kNoReply;

class StartCommandTest : public job_control::JobControlFixture {
protected:
    std::string extraConfig() override { return "ADMINISTRATOR_LIST = root\nSCHEDULER_TYPE = API\n"; }
    void SetUp() override {
        JobControlFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        orders->onCode(JobStartCmd, PeerReply::acknowledge(1));
        orders->onCode(JobResumeCmd, PeerReply::acknowledge(1));
        for (cmMachine* m : {here, node2}) usable(m);
    }
    void TearDown() override {
        if (daemon) daemon->clear_serverpath();
        JobControlFixture::TearDown();
    }
    void usable(cmMachine* m) {
        lockMachineWrite(m->machine_lock(), m->name.data(), __func__, __LINE__);
        EXPECT_TRUE(m->set_run_policy(runPolicy("S:16:0 C:batch:16:0:0")));
        m->set_initiators();
        m->setFlag(cmMachine::JOBS_UNVERIFIED, false);
        m->setFlag(cmMachine::STARTD_REPORTED, true);
        m->setFlag(cmMachine::STARTD_AVAILABLE, true);
        string why;
        const std::string name = m->name.data();
        EXPECT_TRUE(m->resources().decodeAdapters(
            ("A:en0:ethernet:" + name + ":0:1:0 G:ag0:switch:" + name + ":5:1:0 M:sn0:switch:" + name + ":5:1:8").c_str(),
            why))
            << why.data();
        unlockMachine(m->machine_lock(), m->name.data(), __func__, __LINE__);
        LOCK_TRACE(lockNamedWrite, &daemon->serverpath.lock, "serverpath");
        daemon->enqueue_serverpath(m);
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
    }
    // An idle step of one node of `min`..`max` instances of `tasks` tasks.
    cmStep* idle(int job, int min = 1, int max = 1, int tasks = 1) {
        cmJob* j = newJob(job, 1, true, max, tasks);
        cmStep* step = stepOf(j, 0);
        step->firstNode()->instances(min, max);
        return fileStepOf(j, 0, Step::STATE_IDLE);
    }
    int start(const char* user, StartParms& p) { return ask(user, StartCmd, p); }
    // A requirement added under the step's lock: the daemon's threads read
    // the filed step under it, and the request that makes them read it
    // comes from another process.
    static void require(cmStep* step, const AdapterReq& req) {
        step->lock();
        step->addAdapterReq(req);
        step->unlock();
    }
    // Names the step and its machines.
    static void aim(StartParms& p, cmStep* step, std::vector<cmMachine*> machines) {
        p.step_id = step->id();
        for (cmMachine* m : machines) p.machines.insert(m->name);
    }
    int runClassCount(cmMachine* m) { return m->runclasstree.at("batch")->_count.getReal(); }
    // Every counter the booking changes, as one row.
    // Read as the daemon writes them: under the Queues lock and each
    // machine's lock.
    std::vector<long> counters() {
        daemon->lockQueues("test");
        std::vector<long> c = {user->cur_total_tasks.getReal(), group->cur_total_tasks.getReal(),
                               cls->cur_total_tasks.getReal(),  user->steps_running.getReal(),
                               group->steps_running.getReal(),  cls->steps_running.getReal()};
        for (cmMachine* m : {here, node2}) {
            lockMachineRead(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
            c.push_back(m->tasks_running.getReal());
            c.push_back(m->steps_running.getReal());
            c.push_back(m->exclusive_use.getReal());
            c.push_back(runClassCount(m));
            c.push_back(m->preempted_initiators);
            MachineResources::adapter_iterator it{};
            for (CvAdapter* a = m->resources().getFirstAdapter(it); a; a = m->resources().getNextAdapter(it))
                c.push_back(a->useCount().getReal());
            unlockMachine(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
        }
        daemon->unlockQueues("test");
        return c;
    }
    static int preemptedOn(cmMachine* m) {
        lockMachineRead(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
        const int n = m->preempted_initiators;
        unlockMachine(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
        return n;
    }
    bool served(const char* line) { return loggedEventually(line); }
    // PENDING, or STARTING once the schedd took the start order.
    static bool started(cmStep* step) {
        const Step::state_code s = realState(step);
        return s == Step::STATE_PENDING || s == Step::STATE_STARTING;
    }
};

// The request's checks, one case each: the answer, the line that says why,
// and that a refused step stays IDLE with nothing booked.
TEST_F(StartCommandTest, EachCheckAnswersItsCode) {
    struct Case {
        const char* what;
        int min, max, tasks;
        std::function<void(cmStep*, StartParms&)> shape;
        int reply;
        const char* line;
    };
    auto both_twice = [this](cmStep* s, StartParms& p) { aim(p, s, {here, here, node2, node2}); };
    auto en0_each = [](StartParms& p, const char* protocol, const char* subsystem) {
        for (int i = 0; i < p.machines.size(); ++i) p.addAdapterUsage(string("en0"), string(protocol), string(subsystem));
    };
    const Case cases[] = {
        {"A A B B with one adapter usage each", 1, 2, 2,
         [&](cmStep* s, StartParms& p) {
             both_twice(s, p);
             en0_each(p, "MPI", "IP");
         },
         0, "Started step"},
        {"A B A B", 1, 2, 2,
         [&](cmStep* s, StartParms& p) {
             aim(p, s, {here, node2, here, node2});
             en0_each(p, "MPI", "IP");
         },
         -15, "Out of order node"},
        {"A A A A", 1, 2, 2,
         [&](cmStep* s, StartParms& p) {
             aim(p, s, {here, here, here, here});
             en0_each(p, "MPI", "IP");
         },
         -13, "assigned to node after"},
        {"an unknown machine", 1, 1, 1,
         [&](cmStep* s, StartParms& p) {
             aim(p, s, {});
             p.machines.insert(string("nowhere"));
         },
         -10, "Cannot find machine nowhere."},
        {"MPI and FENRO over user space", 1, 1, 1,
         [&](cmStep* s, StartParms& p) {
             aim(p, s, {node2});
             p.addAdapterUsage(string("en0"), string("MPI"), string("US"));
             p.addAdapterUsage(string("en0"), string("FENRO"), string("US"));
         },
         0, "Started step"},
        {"MPI over both user space and IP", 1, 1, 1,
         [&](cmStep* s, StartParms& p) {
             aim(p, s, {node2});
             p.addAdapterUsage(string("en0"), string("MPI"), string("US"));
             p.addAdapterUsage(string("en0"), string("MPI"), string("IP"));
         },
         -23, "is specified as both IP and User"},
        {"PVM with MPI", 1, 1, 1,
         [&](cmStep* s, StartParms& p) {
             aim(p, s, {node2});
             p.addAdapterUsage(string("en0"), string("PVM"), string("IP"));
             p.addAdapterUsage(string("en0"), string("MPI"), string("IP"));
         },
         -25, "PVM cannot be specified with any other protocol"},
        {"a device the machine does not have", 1, 1, 1,
         [&](cmStep* s, StartParms& p) {
             aim(p, s, {node2});
             p.addAdapterUsage(string("ib9"), string("MPI"), string("IP"));
         },
         -21, "Adapter ib9 could not be found"},
        {"a network type outside switch, multilink and ethernet", 1, 1, 1,
         [&](cmStep* s, StartParms& p) {
             aim(p, s, {node2});
             p.addNetworkUsage(0, string("token"), string("MPI"), string("ip"), 0, 1, false);
         },
         -48, "unknown network type token"},
        {"no machines", 1, 1, 1, [&](cmStep* s, StartParms& p) { aim(p, s, {}); }, -13, "names no machines"},
        {"fewer adapter usages than machines", 1, 1, 2,
         [&](cmStep* s, StartParms& p) {
             aim(p, s, {node2, node2});
             p.addAdapterUsage(string("en0"), string("MPI"), string("IP"));
         },
         -22, "No adapter usage for task slot 1"},
        {"adapter usage lists of different lengths", 1, 1, 1,
         [&](cmStep* s, StartParms& p) {
             aim(p, s, {node2});
             p.addAdapterUsage(string("en0"), string("MPI"), string("IP"));
             p.protocols.insert(string("MPI"));
         },
         -22, "adapter usage lists differ in length"},
        {"network usage lists of different lengths", 1, 1, 1,
         [&](cmStep* s, StartParms& p) {
             aim(p, s, {node2});
             p.addNetworkUsage(0, string("ethernet"), string("MPI"), string("ip"), 0, 1, false);
             p.exclusive.clear();
         },
         -22, "network usage lists differ in length"},
        {"a network id that is not a number", 1, 1, 1,
         [&](cmStep* s, StartParms& p) {
             aim(p, s, {node2});
             p.addNetworkUsage(0, string("switch"), string("MPI"), string("us"), 1, 1, false);
             p.network_ids[0] = string("5x");
         },
         -22, "network usage 0 is malformed"},
    };
    int job = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep* step = idle(++job, c.min, c.max, c.tasks);
        StartParms p;
        c.shape(step, p);
        const std::vector<long> before = counters();
        sink.clear();
        EXPECT_EQ(start("root", p), c.reply);
        EXPECT_TRUE(served(c.line)) << c.line;
        if (c.reply != 0) {
            EXPECT_EQ(realState(step), Step::STATE_IDLE);
            EXPECT_EQ(counters(), before);
            EXPECT_EQ(step->num_nodes, 0);
        } else {
            EXPECT_TRUE(started(step)) << Step::stateName(realState(step));
            EXPECT_NE(orders->waitFor(JobStartCmd, test_support::scaledMs(10000)), nullptr);
        }
    }
}

// Who may ask, and when: the internal scheduler on refuses before any
// lookup; an ordinary user is refused; a step held back by a max-queued
// limit, or unknown, is refused.
TEST_F(StartCommandTest, TheRequesterTheSchedulerKindAndTheStepsState) {
    cmStep* step = idle(1);
    StartParms p;
    aim(p, step, {node2});
    EXPECT_EQ(start("nobody", p), -7);
    EXPECT_TRUE(served("nobody not an adminstrator, job start command rejected."));
    scheduling::state()->disable_internal_scheduler = 0;
    StartParms unknown;
    unknown.step_id = string("node1.99.0");
    EXPECT_EQ(start("root", unknown), -14);
    EXPECT_TRUE(served("Internal scheduler on, can't start job."));
    EXPECT_FALSE(sink.contains("not found by Start command"));
    scheduling::state()->disable_internal_scheduler = 1;
    EXPECT_EQ(start("root", unknown), -5);
    EXPECT_TRUE(served("Step node1.99.0 not found by Start command."));
    cmStep* held = fileStepOf(newJob(2, 1), 0, Step::STATE_NOTQUEUED);
    StartParms q;
    aim(q, held, {node2});
    EXPECT_EQ(start("root", q), -9);
    EXPECT_TRUE(served("is not in a valid state to be started."));
    EXPECT_EQ(realState(step), Step::STATE_IDLE);
}

// No free initiator of the step's class on a machine: -11, nothing booked.
TEST_F(StartCommandTest, AMachineWithoutAFreeInitiatorRefusesTheStart) {
    cmStep* step = idle(1);
    lockMachineWrite(node2->machine_lock(), node2->name.data(), __func__, __LINE__);
    RunClassRec* rec = node2->runclasstree.at("batch").get();
    rec->_count.setReal(rec->max_count);
    unlockMachine(node2->machine_lock(), node2->name.data(), __func__, __LINE__);
    StartParms p;
    aim(p, step, {node2});
    EXPECT_EQ(start("root", p), -11);
    EXPECT_TRUE(served("Initiator for class batch not available on machine node2."));
    EXPECT_EQ(runClassCount(node2), rec->max_count);
    EXPECT_EQ(realState(step), Step::STATE_IDLE);
    rec->_count.setReal(0);
}

// A step placed on one machine for both its instances books it twice, and
// once it completes every counter is back where it started.
TEST_F(StartCommandTest, TwoInstancesOnOneMachineAreBookedTwiceAndGivenBackOnCompletion) {
    cmStep* step = idle(1, 2, 2, 1);
    const std::vector<long> before = counters();
    StartParms p;
    aim(p, step, {node2, node2});
    EXPECT_EQ(start("root", p), 0);
    EXPECT_TRUE(served("Started step node1.1.0"));
    EXPECT_TRUE(started(step));
    EXPECT_EQ(runClassCount(node2), 2);
    EXPECT_EQ(node2->tasks_running.getReal(), 2);
    EXPECT_EQ(node2->steps_running.getReal(), 2);
    EXPECT_EQ(user->steps_running.getReal(), before[3] + 1);
    EXPECT_EQ(step->firstNode()->machineUsage(node2->name)->count(), 2);
    ASSERT_NE(orders->waitFor(JobStartCmd, test_support::scaledMs(10000)), nullptr);
    // A second request for the started step is refused and books nothing.
    const std::vector<long> started = counters();
    EXPECT_EQ(start("root", p), -9);
    EXPECT_EQ(counters(), started);
    const int dispatch = static_cast<int>(step->dispatchTime());
    EXPECT_EQ(reportTaken(JobStartedCmd, {raw("node1.1.0"), raw(dispatch)}), 1);
    cycle();
    EXPECT_EQ(reportTaken(JobCompletedCmd, {raw("node1.1.0"), raw(dispatch), raw(0)}), 1);
    cycle();
    EXPECT_EQ(realState(step), Step::STATE_COMPLETED);
    EXPECT_TRUE(eventually([&] { return counters() == before; }));
    EXPECT_EQ(counters(), before);
}

// The network usages the request carries, against the step's adapter
// requirements and the cluster's networks (5, from the switch adapters).
TEST_F(StartCommandTest, NetworkUsagesAreCheckedAgainstTheRequirementsAndTheCluster) {
    struct Case {
        const char* what;
        bool parallel;
        int requirements;
        std::vector<std::pair<const char*, uint64_t>> usages;   // subsystem, switch network (0: ethernet)
        int reply;
        const char* line;
    };
    const Case cases[] = {
        {"implicit parallel IP with one ip usage", true, 0, {{"ip", 0}}, 0, "Started step"},
        {"implicit parallel IP with two usages", true, 0, {{"ip", 0}, {"ip", 0}}, -45,
         "has 2, requires 1 for implicit parallel IP"},
        {"implicit parallel IP with a us usage", true, 0, {{"us", 0}}, -46,
         "Input network usages for implicit parallel IP are not correct"},
        {"two usages for three requirements", false, 3, {{"ip", 0}, {"ip", 0}}, -45, "has 2, requires 3"},
        {"a switch network the cluster does not have", false, 1, {{"us", 99}}, -47,
         "Do not find required fabric 99 in this cluster"},
    };
    int job = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep* step = idle(++job);
        if (c.parallel) {
            step->lock();
            step->mode(Step::PARALLEL);
            step->unlock();
        }
        for (int i = 0; i < c.requirements; ++i) {
            AdapterReq req;
            req.name = "ethernet";
            req.comm = "MPI";
            req._subsystem = AdapterReq::IP;
            require(step, req);
        }
        StartParms p;
        aim(p, step, {node2});
        for (const auto& u : c.usages)
            p.addNetworkUsage(u.second, string(u.second ? "switch" : "ethernet"), string("MPI"), string(u.first),
                              u.second ? 1 : 0, 1, false);
        sink.clear();
        EXPECT_EQ(start("root", p), c.reply);
        EXPECT_TRUE(served(c.line)) << c.line;
        if (c.reply == 0)
            EXPECT_TRUE(started(step));
        else
            EXPECT_EQ(realState(step), Step::STATE_IDLE);
    }
}

// A preempted step: refused while not on the system-preempted queue, with
// its machines' preempted initiators unchanged however often it is asked;
// accepted, it gets one resume order and becomes RESUME_PENDING with its
// preempted initiators given back.
TEST_F(StartCommandTest, APreemptedStepIsResumedOnlyFromTheSystemPreemptedQueue) {
    cmJob* by_user = newJob(1, 1);
    stepOf(by_user, 0)->preemptingStepId(string("user"));
    cmStep* user_preempted = fileStepOf(by_user, 0, Step::STATE_PREEMPTED);
    const int preempted = preemptedOn(node2);
    StartParms p;
    aim(p, user_preempted, {});
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        sink.clear();
        EXPECT_EQ(start("root", p), -5);
        EXPECT_TRUE(served("could not find step node1.1.0 on system preempted steps queue"));
        EXPECT_EQ(preemptedOn(node2), preempted);
        EXPECT_EQ(realState(user_preempted), Step::STATE_PREEMPTED);
    }

    cmStep* step = fileStep(2, Step::STATE_PREEMPTED);
    ASSERT_EQ(preemptedOn(node2), preempted + 1);
    StartParms q;
    aim(q, step, {});
    EXPECT_EQ(start("root", q), 0);
    EXPECT_EQ(realState(step), Step::STATE_RESUME_PENDING);
    EXPECT_EQ(preemptedOn(node2), preempted);
    auto order = orders->waitFor(JobResumeCmd, test_support::scaledMs(10000));
    ASSERT_NE(order, nullptr);
    // Asked again, the step is no longer preempted: nothing changes twice.
    EXPECT_EQ(start("root", q), -9);
    EXPECT_EQ(preemptedOn(node2), preempted);
    EXPECT_EQ(orders->waitFor(JobResumeCmd, test_support::scaledMs(300)), nullptr);
}

// A resume whose adapter check fails leaves the step PREEMPTED on the
// system-preempted queue with its counters as they were, and no order.
TEST_F(StartCommandTest, AResumeTheAdaptersCannotServeChangesNothing) {
    cmJob* job = newJob(1, 1);
    cmStep* step = stepOf(job, 0);
    AdapterReq req;
    req.name = "tro_single";
    req.comm = "MPI";
    require(step, req);
    auto* usage = new CvNetworkUsage;
    usage->get_ref(nullptr);
    usage->setNetworkType(SWITCH_NETWORK);
    usage->setNetworkId(5);
    usage->setSubsystem(CvNetworkUsage::US);
    usage->setNumberOfWindows(1);
    usage->setInstances(1);
    step->runningForWrite().network_usages.push_back(usage);
    fileStepOf(job, 0, Step::STATE_PREEMPTED);
    const std::vector<long> before = counters();
    StartParms p;
    aim(p, step, {});
    EXPECT_EQ(start("root", p), -12);
    EXPECT_TRUE(served("cannot serve it again"));
    EXPECT_EQ(realState(step), Step::STATE_PREEMPTED);
    EXPECT_EQ(counters(), before);
    daemon->lockQueues("test");
    EXPECT_TRUE(daemon->systemPreempted(step));
    daemon->unlockQueues("test");
    EXPECT_EQ(orders->waitFor(JobResumeCmd, test_support::scaledMs(300)), nullptr);
}

}  // namespace

namespace {

// The library's start call reaches the central manager of this machine and
// hands back its answer as it stands.
TEST_F(StartCommandTest, TheLibraryCallGivesTheCentralManagersAnswer) {
    cmStep* step = idle(1);
    StartParms unknown_machine;
    aim(unknown_machine, step, {});
    unknown_machine.machines.insert(string("nowhere"));
    int code = 1;
    ASSERT_TRUE(cv_start_job(unknown_machine, here_name.c_str(), code));
    EXPECT_EQ(code, -10);
    StartParms p;
    aim(p, step, {node2});
    ASSERT_TRUE(cv_start_job(p, here_name.c_str(), code));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(started(step));
}

}  // namespace

namespace {

// A step of two machines with a user-space usage of network 5 takes its
// windows on both machines, and gives them back when it ends.
TEST_F(StartCommandTest, AdapterWindowsAreBookedOnEveryMachine) {
    cmStep* step = idle(1, 2, 2, 1);
    AdapterReq req;
    req.name = "tro_single";
    req.comm = "MPI";
    require(step, req);
    StartParms p;
    aim(p, step, {here, node2});
    p.addNetworkUsage(5, string("switch"), string("MPI"), string("us"), 1, 1, false);
    // The adapter charges the booking keeps for the machine.
    auto windows = [step](cmMachine* m) {
        auto found = step->booking().machine_bookings.find(m);
        return found == step->booking().machine_bookings.end() ? 0 : static_cast<int>(found->second.adapters.size());
    };
    EXPECT_EQ(start("root", p), 0);
    EXPECT_TRUE(started(step));
    EXPECT_GT(windows(here), 0);
    EXPECT_GT(windows(node2), 0);
    EXPECT_TRUE(step->holds_adapter_resources);
}

}  // namespace

namespace {

// Without usages in the request a network is chosen: node2 is on networks
// 5 and 6, this host on 6 alone, so 5 fails on this host and 6 is chosen.
// A first requirement on "tro_all" (any switch network) tries only the
// cluster's first network (its usage binds none), and is chosen there.
TEST_F(StartCommandTest, TheFirstNetworkEveryMachineCanServeIsChosen) {
    auto adapters = [](cmMachine* m, std::vector<int> networks) {
        std::string text;
        const std::string name = m->name.data();
        for (int n : networks) {
            const std::string id = std::to_string(n);
            text += " G:ag" + id + ":switch:" + name + ":" + id + ":1:0 M:sn" + id + ":switch:" + name + ":" + id +
                    ":1:8";
        }
        string why;
        lockMachineWrite(m->machine_lock(), m->name.data(), __func__, __LINE__);
        EXPECT_TRUE(m->resources().decodeAdapters(text.substr(1).c_str(), why)) << why.data();
        unlockMachine(m->machine_lock(), m->name.data(), __func__, __LINE__);
    };
    adapters(node2, {5, 6});
    adapters(here, {6});
    const struct {
        const char* network;
        const char* chosen;
        const char* not_tried;
        uint64_t usage_network;
    } cases[] = {
        {"tro_single", "node1.1.0: network 6 could satisfy.", "node1.1.0: network 5 could satisfy", 6},
        {"tro_all", "node1.2.0: network ", "no second network", CvNetworkUsage::ALL_SWITCH_NETWORKS},
    };
    int job = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.network);
        cmStep* step = idle(++job, 2, 2, 1);
        AdapterReq req;
        req.name = c.network;
        req.comm = "MPI";
        require(step, req);
        StartParms p;
        aim(p, step, {node2, here});
        sink.clear();
        EXPECT_EQ(start("root", p), 0);
        EXPECT_TRUE(served(c.chosen));
        EXPECT_FALSE(sink.contains(c.not_tried));
        EXPECT_EQ(sink.count("could satisfy"), 1);
        EXPECT_TRUE(started(step));
        ASSERT_EQ(step->networkUsages().size(), 1u);
        EXPECT_EQ(step->networkUsages()[0]->getNetworkId(), c.usage_network);
    }
}

// While the networks are tried, a user-space statement of another class
// asks for AVERAGE: the external scheduler plans no communication levels.
// Each statement gets its own class back afterwards; with every user-space
// statement AVERAGE already nothing is said.
TEST_F(StartCommandTest, UserSpaceStatementsAreCheckedAsAverageAndKeepTheirClass) {
    string why;
    lockMachineWrite(node2->machine_lock(), node2->name.data(), __func__, __LINE__);
    EXPECT_TRUE(node2->resources().decodeAdapters("G:ag5:switch:node2:5:1:0 M:sn5:switch:node2:5:1:8", why))
        << why.data();
    unlockMachine(node2->machine_lock(), node2->name.data(), __func__, __LINE__);
    using SC = AdapterReq::ServiceClass;
    const struct {
        const char* what;
        std::vector<std::pair<SC, AdapterReq::Subsystem>> statements;
        std::vector<const char*> lines;
        bool forced;
    } cases[] = {
        {"a HIGH user-space and a LOW IP statement",
         {{AdapterReq::HIGH, AdapterReq::US}, {AdapterReq::LOW, AdapterReq::IP}},
         {"Service Class = High", "Service Class = Low"},
         true},
        {"an AVERAGE user-space statement", {{AdapterReq::AVERAGE, AdapterReq::US}}, {"Service Class = Average"}, false},
        {"a statement of no class", {{AdapterReq::UNSPECIFIED, AdapterReq::IP}}, {"Service Class = Unknown"}, false},
    };
    int job = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep* step = idle(++job);
        for (const auto& [cls, subsystem] : c.statements) {
            AdapterReq req;
            req.name = "tro_single";
            req.comm = "MPI";
            req._subsystem = subsystem;
            req._service_class = cls;
            require(step, req);
        }
        StartParms p;
        aim(p, step, {node2});
        sink.clear();
        EXPECT_EQ(start("root", p), 0);
        for (const char* line : c.lines) EXPECT_TRUE(served(line)) << line;
        const std::string forced = "COMM_LEVEL of network statements in " + std::string(step->id().data()) +
                                   " was forced to AVERAGE because external scheduler is active";
        EXPECT_EQ(sink.contains("One or more network statements was changed to AVERAGE"), c.forced);
        EXPECT_EQ(sink.contains(forced.c_str()), c.forced);
        step->lockRead();
        int cursor = 0;
        size_t i = 0;
        for (const AdapterReq* req = step->getFirstAdapterReq(cursor); req; req = step->getNextAdapterReq(cursor), ++i)
            EXPECT_EQ(req->serviceClass(), c.statements[i].first) << i;
        step->unlock();
    }
}

}  // namespace
