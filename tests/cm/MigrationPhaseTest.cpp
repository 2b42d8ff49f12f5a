// The dispatching cycle's migration phase under the backfill scheduler: a
// running step filed for migration is placed again for the machines it
// leaves and its schedd gets the migration's start, or the failed end of
// the migration with the reason.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FixtureReservations.h"
#include "HoldAndDeferFixture.h"
#include "PeerKit.h"
#include "base/SchedulerNotices.h"
#include "inbound/MigrateUpdateInboundTransaction.h"
#include "machines/MachineServices.h"
#include "machines/cmIsland.h"
#include "records/ClassRec.h"
#include "records/GroupRec.h"
#include "records/RecordsState.h"
#include "records/RunClassRec.h"
#include "records/UserRec.h"
#include "util/VirtualSpaces.h"
#include "job/MigrateUpdateData.h"
#include "job/Node.h"
#include "scheduling/Hard.h"
#include "support/Bounds.h"
#include "support/Eventually.h"
#include "support/PlainXdr.h"

namespace {

// Moves the manual clock on when a given line is written, so that the
// cycle's time limit passes at that point.
class ClockJumpSink : public CaptureSink {
public:
    void write(uint64_t mask, const char* text) override {
        CaptureSink::write(mask, text);
        std::unique_lock<std::mutex> hold(armed);
        if (at.empty() || !std::strstr(text, at.c_str())) return;
        at.clear();
        ManualClock* moved = clock;
        hold.unlock();
        if (moved) moved->advance(jump_ms);
    }
    void arm(ManualClock* by_clock, const char* line, int64_t ms) {
        std::lock_guard<std::mutex> hold(armed);
        clock = by_clock;
        at = line;
        jump_ms = ms;
    }
    std::mutex armed;
    ManualClock* clock = nullptr;
    std::string at;
    int64_t jump_ms = 0;
};

std::vector<std::string> names_of(const Vector<string>& v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); ++i) out.emplace_back(v[i].data());
    return out;
}

Vector<string> vec(const std::vector<std::string>& names) {
    Vector<string> v(0, 5);
    for (const std::string& n : names) v.insert(string(n.c_str()));
    return v;
}

// An amount at the real position and at every virtual space the
// bookings reach.
std::vector<int> positions(const ResourceAmount<int>& amount) {
    std::vector<int> out{amount.getReal()};
    for (int s = 0; s <= virtual_spaces().getLastInterferingVirtualSpace(); ++s) out.push_back(amount.getVirtual(s));
    return out;
}

// The counters many machines share: the scheduler's idle machines, each
// class's available nodes and initiators, each island's idle machines.
struct SharedCounters {
    std::vector<int> idle;
    std::map<std::string, std::vector<int>> node_avail, init_avail, island_idle;
    bool operator==(const SharedCounters&) const = default;

    static SharedCounters now() {
        SharedCounters c;
        if (SchedulerNotices* scheduler = base::scheduler()) c.idle = positions(scheduler->idleMachines());
        if (RecordsState* records_state = records::state())
            for (ClassRec* cls = records_state->classpath.first(); cls; cls = records_state->classpath.next()) {
                c.node_avail[cls->name] = positions(cls->num_node_avail);
                c.init_avail[cls->name] = positions(cls->num_init_avail);
            }
        if (MachineServices* services = MachineServices::current())
            for (cmIsland* island : services->islands())
                if (island) c.island_idle[island->_island_name.data()] = positions(island->_num_idle_machines_avail);
        return c;
    }
};

std::ostream& operator<<(std::ostream& out, const SharedCounters& c) {
    auto row = [&out](const char* what, const std::vector<int>& v) {
        out << what << ":";
        for (int n : v) out << " " << n;
        out << "\n";
    };
    row("idle", c.idle);
    for (const auto& [name, v] : c.node_avail) row(("node_avail " + name).c_str(), v);
    for (const auto& [name, v] : c.init_avail) row(("init_avail " + name).c_str(), v);
    for (const auto& [name, v] : c.island_idle) row(("island " + name).c_str(), v);
    return out;
}

// The failed end of a migration as the schedd received it.
struct FailureReport {
    std::string step;
    int event = -1, origin = -1, rc = -1;
    std::string message;
};

}  // namespace

// A machine of the fixture and the island it is in ("" for none).
struct IslandMachine {
    MachineSpec spec;
    std::string island;
};

// Machines "m0".."m3" of one initiator each, and a recording schedd that
// acknowledges the starts of steps and migrations and the migration
// updates.
class MigrationPhaseTest : public HoldAndDeferFixture {
protected:
    MigrationPhaseTest() { scheduler_kind = "BACKFILL"; }
    void SetUp() override {
        HoldAndDeferFixture::SetUp();
        printer.setSink(&log);
        hard = dynamic_cast<Hard*>(daemon->the_scheduler);
        ASSERT_NE(hard, nullptr);
        for (const IslandMachine& m : machine_kinds) {
            // The island is named before the machine joins the server path.
            auto* named = dynamic_cast<cmMachine*>(Machine::get_machine(m.spec.name.c_str()));
            ASSERT_NE(named, nullptr);
            named->set_island(m.island.c_str());
            addMachine(m.spec);
            named->rel_ref(nullptr);
        }
        ASSERT_EQ(kit.listenUnix(dir + "/schedd"), 0);
        for (AllCommands code : {JobStartCmd, MigrateStartCmd, MigrateUpdateCmd})
            kit.onCode(code, PeerReply::acknowledge(1));
        shutdown_machine_queues();
        MachineQueue* q = machine_queue(schedd, MachineQueue::SCHEDD_QUEUE);
        q->setTarget({"127.0.0.1"}, 1, string((dir + "/schedd").c_str()));
        q->setRetryDelay(1);
    }
    void TearDown() override {
        shutdown_machine_queues();
        release_fixture_reservations(reservations, steps);
        for (cmStep* s : steps) {
            Hard::keepPlacementForStart(s, nullptr);
            daemon->migrating_step_path.dequeue(s);
            daemon->wallclockhardqueue.dequeue(s);
            daemon->wallclocksoftqueue.dequeue(s);
        }
        for (cmStep* s : steps) {
            s->lock();
            if (s->hasMigrationNodes()) s->freeMigrationResource();
            s->unlock();
        }
        for (cmStep* s : steps) awaitReleased(s);
        while (daemon->assign_cpu_usages_list.size() > 0) {
            daemon->assign_cpu_usages_list.back()->rel_ref("test");
            daemon->assign_cpu_usages_list.pop_back();
        }
        HoldAndDeferFixture::TearDown();
        printer.setSink(&sink);
    }

    void cycle() { hard->do_dispatching(); }

    // A step of `machines` one-instance nodes (one node when `nodes` is 1,
    // else `machines` nodes), started by a cycle and running.
    cmStep* running(const char* id, int machines, int nodes = 1, const std::string& requirements = "") {
        StepSpec spec{id};
        spec.requirements = requirements;
        spec.min = spec.max = nodes == 1 ? machines : 1;
        spec.parallel = machines > 1;
        cmStep* s = addStep(spec);
        s->stepVars().wallClockLimit.set(3000, 3000);
        for (int n = 1; n < nodes; ++n) {
            auto* node = new Node;
            node->instances(1, 1);
            auto* task = new Task;
            task->numTasks(1);
            node->addTask(task);
            s->addNode(node);
        }
        cycle();
        bool started = false;
        for (int i = 0; i < test_support::scaledMs(10000) && !started; ++i) {
            started = stateOf(s) == Step::STATE_STARTING;
            if (!started) usleep(1000);
        }
        EXPECT_TRUE(started) << id << " " << Step::stateName(stateOf(s)) << "\n" << log.text();
        changeState(s, Step::STATE_RUNNING);
        return s;
    }
    // Filed for migration as the migration order files it.
    void fileMigration(cmStep* s, const std::vector<std::string>& from, const std::vector<std::string>& to,
                       const char* reservation = "") {
        daemon->lockQueues("test");
        s->lock();
        s->migrationForWrite().migrate_from = vec(from);
        s->migrationForWrite().migrate_to = vec(to);
        s->migrationForWrite().migration_reservation_id = reservation;
        s->unlock();
        daemon->enqueue_migrating_step(s);
        daemon->unlockQueues("test");
    }
    std::vector<std::string> runMachines(cmStep* s) {
        s->lockRead();
        std::vector<std::string> out;
        for (int k = 0; k < s->num_nodes; ++k) out.emplace_back(s->runMachine(k)->name.data());
        s->unlock();
        return out;
    }
    // The machines booked for each migration node, in node order.
    std::vector<std::vector<std::string>> migrationMachines(cmStep* s) {
        s->lockRead();
        std::vector<std::vector<std::string>> out;
        UiLink<Node>* link = nullptr;
        for (Node* n = s->cmGetFirstNode(link, true); n; n = s->cmGetNextNode(link, true)) {
            out.emplace_back();
            for (NodeMachineUsage* u : n->machineUsages()) out.back().emplace_back(u->machineName().data());
        }
        s->unlock();
        return out;
    }
    bool nextFailure(FailureReport& report) {
        auto got = kit.waitFor(MigrateUpdateCmd, test_support::scaledMs(10000));
        if (!got) return false;
        PeerPayload payload = got->payload;
        if (!payload.decodeElements() || payload.elements.size() != 8) return false;
        string text;
        report.step = payload.elements[0]->to_string(text).data();
        payload.elements[1]->to_int(report.event);
        payload.elements[2]->to_int(report.origin);
        payload.elements[3]->to_int(report.rc);
        string message;
        report.message = payload.elements[7]->to_string(message).data();
        return true;
    }
    // The step id the start order carried first.
    bool nextStart(std::string& step_id) {
        auto got = kit.waitFor(MigrateStartCmd, test_support::scaledMs(10000));
        if (!got) return false;
        plain_xdr::Reader r(got->payload.bytes);
        return r.text(step_id) && r.left() > 0;
    }
    bool onWallClockQueues(cmStep* s) {
        return daemon->wallclockhardqueue.queued(s) || daemon->wallclocksoftqueue.queued(s);
    }
    // The end of the migration as the step's schedd reports it.
    void endMigration(cmStep* s, int code, const std::vector<int>& results) {
        auto* data = new CmMigrateUpdateData;
        data->get_ref("test");
        data->migrateReturnCode = code;
        for (int result : results) data->migrateStatus.insert(result);
        daemon->lockQueues("test");
        s->lock();
        data->processMigrateEnd(s);
        s->unlock();
        daemon->unlockQueues("test");
        data->rel_ref("test");
    }
    // Each machine's running steps, tasks and class initiators.
    std::map<std::string, std::vector<int>> machineCounts() {
        std::map<std::string, std::vector<int>> out;
        for (cmMachine* m : machines) {
            std::vector<int>& c = out[m->name.data()];
            c = {m->steps_running.getReal(), m->tasks_running.getReal()};
            for (const auto& [name, rec] : m->runclasstree) c.push_back(rec->_count.getReal());
        }
        return out;
    }
    // The running steps and tasks of the step's user, group and class.
    std::vector<int> recordCounts(cmStep* s) {
        return {s->user_rec->steps_running.getReal(),  s->user_rec->cur_total_tasks.getReal(),
                s->group_rec->steps_running.getReal(), s->group_rec->cur_total_tasks.getReal(),
                s->class_rec->steps_running.getReal(), s->class_rec->cur_total_tasks.getReal()};
    }
    long nowSeconds() { return clock.now().tv_sec; }
    bool loggedEventually(const char* line) {
        return eventually([&] { return log.contains(line); });
    }

    std::vector<IslandMachine> machine_kinds = {{{"m0", "S:1:0 C:batch:1:0:0"}, ""},
                                                {{"m1", "S:1:0 C:batch:1:0:0"}, ""},
                                                {{"m2", "S:1:0 C:batch:1:0:0"}, ""},
                                                {{"m3", "S:1:0 C:batch:1:0:0"}, ""}};
    Hard* hard = nullptr;
    ClockJumpSink log;
    PeerKit kit{CV_XactSchedd};
    std::vector<cmReservation*> reservations;
};

// Each refusal reaches the schedd once, as the failed end of the migration
// from the central manager, and the step keeps its machines.
TEST_F(MigrationPhaseTest, AnOrderThatCannotBePlacedIsReportedToTheScheddWithItsReason) {
    struct Case {
        const char* what;
        std::vector<std::string> from, to;
        const char* reservation;
        const char* reservation_state;   // "waiting", "active" or none
        std::vector<const char*> message_parts;
    };
    const std::vector<Case> cases = {
        {"a machine to move to runs the step", {"m0"}, {"m0"}, "", "",
         {"2512-762 Cannot migrate step r.1 because the job step is already running on these machines that were "
          "specified in the list to migrate to:  m0."}},
        {"a machine to move to is not in the cluster", {"m0"}, {"nowhere"}, "", "",
         {"2512-761 Cannot migrate step r.1 because the following machines from the list to migrate to are not in "
          "the cluster: nowhere."}},
        {"a machine to leave does not run the step", {"m3"}, {}, "", "",
         {"2512-760 Cannot migrate step r.1 because the job is not running on the following machines specified in "
          "the list to migrate from:  m3."}},
        {"the reservation waits", {"m0"}, {}, "res.1", "waiting",
         {"2512-765 Reservation res.1 is not active and cannot be used to migrate job step r.1."}},
        {"the reservation is not there", {"m0"}, {}, "res.9", "",
         {"2512-816 The requested reservation res.9 was not found."}},
        {"no machine is free", {"m0"}, {"m1"}, "", "",
         {"2512-766 Step r.1 can not be migrated because there are not enough available machines to migrate the job "
          "step to.\n ",
          "m1"}},
    };
    cmStep* r = running("r.1", 1);
    ASSERT_EQ(runMachines(r), std::vector<std::string>{"m0"});
    running("busy.1", 1);   // on m1: nothing else fits there
    ASSERT_EQ(runMachines(step("busy.1")), std::vector<std::string>{"m1"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::strlen(c.reservation_state) > 0) {
            cmReservation* res =
                enter_fixture_reservation(reservations, c.reservation, nowSeconds(), 3600, {machines[2], machines[3]});
            res->setReservationStatus(std::string(c.reservation_state) == "active" ? RESERVATION_ACTIVE : RESERVATION_WAITING);
        }
        fileMigration(r, c.from, c.to, c.reservation);
        log.clear();
        cycle();
        FailureReport report;
        ASSERT_TRUE(nextFailure(report)) << log.text();
        EXPECT_EQ(report.step, "r.1");
        EXPECT_EQ(report.event, MigrateUpdateData::MIGRATE_END);
        EXPECT_EQ(report.origin, MigrateUpdateData::UPDATE_FROM_CM);
        EXPECT_EQ(report.rc, MigrateUpdateData::MIGRATE_FAILED);
        for (const char* part : c.message_parts) EXPECT_NE(report.message.find(part), std::string::npos) << report.message;
        EXPECT_EQ(runMachines(r), std::vector<std::string>{"m0"});
        EXPECT_TRUE(migrationMachines(r).empty());
        r->lockRead();
        EXPECT_EQ(r->migration_in_progress, 0);
        r->unlock();
        EXPECT_EQ(daemon->migrating_step_path.count(), 0);
        EXPECT_EQ(kit.waitFor(MigrateStartCmd, 0), nullptr);
        release_fixture_reservations(reservations, steps);
    }
}

// A placed migration: its machines join the step's run machines, its host
// lists name each move, the schedd gets the start order, and the step's
// limits wait.
TEST_F(MigrationPhaseTest, APlacedMigrationIsBookedAndItsStartSentToTheSchedd) {
    struct Case {
        const char* what;
        const char* id;
        std::vector<std::string> to;
        std::string left, moved_to;
    };
    // r.1 runs on m0 and moves to m1, the first free machine; r.2 then runs
    // on m2 and moves where it is told.
    const std::vector<Case> cases = {
        {"machines chosen by the cycle", "r.1", {}, "m0", "m1"},
        {"the machine the order names", "r.2", {"m3"}, "m2", "m3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep* r = running(c.id, 1);
        const std::string left = runMachines(r).at(0);
        ASSERT_EQ(left, c.left);
        ASSERT_TRUE(onWallClockQueues(r));
        fileMigration(r, {left}, c.to);
        log.clear();
        cycle();
        std::string started;
        ASSERT_TRUE(nextStart(started)) << log.text();
        EXPECT_EQ(started, r->id().data());
        EXPECT_TRUE(log.contains(("Step " + std::string(c.id) + " can be migrated").c_str()));
        EXPECT_EQ(runMachines(r), (std::vector<std::string>{left, c.moved_to}));
        EXPECT_EQ(migrationMachines(r), (std::vector<std::vector<std::string>>{{c.moved_to}}));
        r->lockRead();
        EXPECT_EQ(names_of(r->migration().migrate_from), std::vector<std::string>{left});
        EXPECT_EQ(names_of(r->migration().migrate_to), std::vector<std::string>{c.moved_to});
        EXPECT_EQ(r->migration_in_progress, 1);
        r->unlock();
        EXPECT_FALSE(onWallClockQueues(r));
        EXPECT_EQ(kit.waitFor(MigrateUpdateCmd, 0), nullptr);
        // The booked machine is taken: the migration holds it as a step
        // started there would.
        cmMachine* taken = dynamic_cast<cmMachine*>(Machine::find_machine(c.moved_to.c_str()));
        ASSERT_NE(taken, nullptr);
        cmStep* listed = taken->runningstepstree.find_r(r);
        EXPECT_EQ(listed, r);
        if (listed) listed->rel_ref(nullptr);
        taken->rel_ref(nullptr);
    }
}

// Two migration nodes and machines that fit either: the first machine
// found goes to the first node only, the next to the second.
TEST_F(MigrationPhaseTest, AMachineFittingTwoMigrationNodesIsBookedForTheFirstOnly) {
    cmStep* r = running("r.1", 2, 2);
    ASSERT_EQ(runMachines(r), (std::vector<std::string>{"m0", "m1"}));
    fileMigration(r, {"m0", "m1"}, {"m2", "m3"});
    log.clear();
    cycle();
    std::string started;
    ASSERT_TRUE(nextStart(started)) << log.text();
    EXPECT_EQ(migrationMachines(r), (std::vector<std::vector<std::string>>{{"m2"}, {"m3"}}));
    r->lockRead();
    EXPECT_EQ(names_of(r->migration().migrate_from), (std::vector<std::string>{"m0", "m1"}));
    EXPECT_EQ(names_of(r->migration().migrate_to), (std::vector<std::string>{"m2", "m3"}));
    r->unlock();
}

// The time limit passing in the phase: the step in hand is reported, the
// next one waits on the migrating queue for the next cycle.
TEST_F(MigrationPhaseTest, TheCycleEndingBeforeAStepIsHandledReportsItAndKeepsTheRest) {
    cmStep* first = running("r.1", 1);
    cmStep* second = running("r.2", 1);
    writeConfig("SCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_CYCLE_TIME_LIMIT = 2\n");
    daemon->init_params();
    fileMigration(first, {runMachines(first).at(0)}, {});
    fileMigration(second, {runMachines(second).at(0)}, {});
    log.arm(&clock, "Looking at step r.", 5000);
    log.clear();
    cycle();
    FailureReport report;
    ASSERT_TRUE(nextFailure(report)) << log.text();
    EXPECT_NE(report.message.find("2512-766 There are not enough available machines to migrate job step "),
              std::string::npos)
        << report.message;
    EXPECT_NE(report.message.find("Scheduling cycle ended before the job step could be processed."), std::string::npos)
        << report.message;
    EXPECT_EQ(daemon->migrating_step_path.count(), 1);
    EXPECT_EQ(kit.waitFor(MigrateStartCmd, 0), nullptr);
}

// A schedd that refuses the start: nothing will move, so the migration's
// machines are given back and the step runs where it did, unmarked.
TEST_F(MigrationPhaseTest, AStartTheScheddRefusesGivesTheMigrationBack) {
    kit.onCode(MigrateStartCmd, PeerReply::acknowledge(0));
    cmStep* r = running("r.1", 1);
    fileMigration(r, {"m0"}, {});
    log.clear();
    cycle();
    std::string started;
    ASSERT_TRUE(nextStart(started)) << log.text();
    EXPECT_TRUE(loggedEventually("r.1 Ack = 0 returned from migrate startup transaction. Migration can not proceed."))
        << log.text();
    EXPECT_EQ(runMachines(r), std::vector<std::string>{"m0"});
    EXPECT_TRUE(migrationMachines(r).empty());
    r->lockRead();
    EXPECT_EQ(r->migration_in_progress, 0);
    r->unlock();
    cmMachine* m1 = dynamic_cast<cmMachine*>(Machine::find_machine("m1"));
    ASSERT_NE(m1, nullptr);
    cmStep* listed = m1->runningstepstree.find_r(r);
    EXPECT_EQ(listed, nullptr);
    if (listed) listed->rel_ref(nullptr);
    m1->rel_ref(nullptr);
}

// However a migration ends, what it took of the counters many machines
// share comes back: they read as before it started, the step holding its
// new machine where the move succeeded (alike machines, so alike counts).
TEST_F(MigrationPhaseTest, TheEndOfAMigrationGivesBackItsShareOfTheSharedCounters) {
    struct Case {
        const char* what;
        const char* id;
        int start_answer;   // the schedd's answer to the start order
        int end_code;       // the end update's return code, -1 for none
        bool moves;         // the step runs on its new machine afterwards
    };
    const std::vector<Case> cases = {
        {"the moves succeed", "r.1", 1, MigrateUpdateData::MIGRATE_OK, true},
        {"the migration fails", "r.2", 1, MigrateUpdateData::MIGRATE_FAILED, false},
        {"the schedd refuses the start", "r.3", 0, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kit.onCode(MigrateStartCmd, PeerReply::acknowledge(c.start_answer));
        cmStep* r = running(c.id, 1);
        const std::vector<std::string> left = runMachines(r);
        ASSERT_EQ(left.size(), 1u);
        const SharedCounters before = SharedCounters::now();
        const std::map<std::string, std::vector<int>> machines_before = machineCounts();
        const std::vector<int> records_before = recordCounts(r);
        fileMigration(r, left, {});
        log.clear();
        cycle();
        std::string started;
        ASSERT_TRUE(nextStart(started)) << log.text();
        std::vector<std::string> runs_on = left;
        if (c.end_code < 0) {
            ASSERT_TRUE(eventually([&] { return migrationMachines(r).empty(); })) << log.text();
        } else {
            const std::vector<std::vector<std::string>> booked = migrationMachines(r);
            ASSERT_EQ(booked.size(), 1u);
            ASSERT_EQ(booked[0].size(), 1u);
            if (c.moves) runs_on = booked[0];
            EXPECT_NE(SharedCounters::now(), before) << "the migration's machine took nothing";
            endMigration(r, c.end_code, {0});
        }
        EXPECT_EQ(runMachines(r), runs_on);
        awaitReleased(r);
        EXPECT_EQ(SharedCounters::now(), before);
        // Each machine counts as before, the machine moved to as the one
        // left did and the other way round; the records count the step as
        // they did.
        std::map<std::string, std::vector<int>> machines_expected = machines_before;
        if (runs_on != left) std::swap(machines_expected[left[0]], machines_expected[runs_on[0]]);
        EXPECT_EQ(machineCounts(), machines_expected);
        EXPECT_EQ(recordCounts(r), records_before);
    }
}

// An order naming an active reservation places the migration on a machine
// of the reservation, passing a free machine outside it; the search binds
// the step to that reservation only while it runs: afterwards the step has
// its own reservation and binding again, whether it had one or none.
TEST_F(MigrationPhaseTest, AMigrationIntoAnActiveReservationKeepsTheStepsOwnBinding) {
    struct Case {
        const char* what;
        const char* id;
        bool own_reservation;   // the step runs in a reservation of its own
        int own_method;
        bool free_outside;      // a free machine outside the reservation comes first
    };
    const std::vector<Case> cases = {
        {"a step in no reservation", "r.1", false, 0, true},
        {"a step bound to a reservation of its own", "r.2", true, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // r.1 runs on m0, r.2 then on m1: m2 and m3 are free.
        cmStep* r = running(c.id, 1);
        const std::vector<std::string> left = runMachines(r);
        ASSERT_EQ(left.size(), 1u);
        cmReservation* target =
            enter_fixture_reservation(reservations, "res.1", nowSeconds(), 3600, {machines[2], machines[3]});
        target->setReservationStatus(RESERVATION_ACTIVE);
        cmReservation* own = nullptr;
        if (c.own_reservation) {
            own = enter_fixture_reservation(reservations, "res.0", nowSeconds(), 3600, {r->runMachine(0)});
            own->setReservationStatus(RESERVATION_ACTIVE);
            r->lock();
            own->get_ref("test");
            r->bound_reservation = own;
            r->setReservationBindingMethod(c.own_method);
            r->unlock();
        }
        fileMigration(r, left, {}, "res.1");
        log.clear();
        cycle();
        std::string started;
        ASSERT_TRUE(nextStart(started)) << log.text();
        EXPECT_EQ(started, c.id);
        EXPECT_EQ(migrationMachines(r), (std::vector<std::vector<std::string>>{{"m2"}}));
        if (c.free_outside) {
            EXPECT_TRUE(log.contains("Skipping machine m1 because it is not in reservation res.1")) << log.text();
        }
        r->lockRead();
        EXPECT_EQ(r->bound_reservation, own);
        EXPECT_EQ(r->getReservationBindingMethod(), c.own_method);
        EXPECT_EQ(names_of(r->migration().migrate_to), std::vector<std::string>{"m2"});
        r->unlock();
        EXPECT_EQ(kit.waitFor(MigrateUpdateCmd, 0), nullptr);
        // The next case starts with m2 free and no reservation.
        r->lock();
        r->freeMigrationResource();
        r->unlock();
        awaitReleased(r);
        release_fixture_reservations(reservations, steps);
    }
}

namespace {

// Every count a running step moves: each machine's running steps, tasks and
// class initiators, the counters many machines share, and the records of
// the step's user, group and class.
struct AllCounts {
    std::map<std::string, std::vector<int>> machines;
    SharedCounters shared;
    std::vector<int> records;
    bool operator==(const AllCounts&) const = default;
};

std::ostream& operator<<(std::ostream& out, const AllCounts& c) {
    for (const auto& [name, v] : c.machines) {
        out << name << ":";
        for (int n : v) out << " " << n;
        out << "\n";
    }
    out << c.shared << "records:";
    for (int n : c.records) out << " " << n;
    return out << "\n";
}

// A requirement only the machines named meet.
std::string only_on(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : " || ") + ("(Machine == \"" + name + "\")");
    return text;
}

}  // namespace

// Machines that are not alike: o0..o2 run the classes batch and extra in
// island east, u0..u2 run batch alone in island west; "classes" differs
// from the o machines in its classes alone, "island" in its island alone,
// "alike" in nothing. One initiator each; the o machines come first.
class MigrationCountsTest : public MigrationPhaseTest {
protected:
    MigrationCountsTest() {
        const std::string both = "S:1:0 C:batch:1:0:0 C:extra:1:0:0";
        const std::string batch = "S:1:0 C:batch:1:0:0";
        machine_kinds = {{{"o0", both}, "east"},       {{"o1", both}, "east"},     {{"o2", both}, "east"},
                         {{"u0", batch}, "west"},      {{"u1", batch}, "west"},    {{"u2", batch}, "west"},
                         {{"classes", batch}, "east"}, {{"island", both}, "west"}, {{"alike", both}, "east"}};
    }
    AllCounts countsNow(cmStep* s) { return {machineCounts(), SharedCounters::now(), recordCounts(s)}; }
};

// However a migration ends, every count reads as it would had the step been
// started on the machines it runs on at the end (none when it ended): the
// machines it left and those it moved to may differ in their classes and
// islands. Each row first runs the migration and ends the step, then starts
// a step on the final machines directly, on the same machines as they were.
TEST_F(MigrationCountsTest, EveryCountAfterAMigrationIsThatOfTheStepStartedOnItsFinalMachines) {
    enum class End { MOVED, FAILED, STEP_ENDED };
    struct Case {
        const char* what;
        int machines;                  // the step runs on o0.. first, in order
        std::vector<std::string> to;   // the machines the order names
        End end;
        std::vector<int> results;      // the end update's result per move
    };
    const std::vector<Case> cases = {
        {"moved to a machine of other classes", 1, {"classes"}, End::MOVED, {0}},
        {"moved to a machine of another island", 1, {"island"}, End::MOVED, {0}},
        {"moved to a machine of other classes and island", 1, {"u0"}, End::MOVED, {0}},
        {"moved to an alike machine", 1, {"alike"}, End::MOVED, {0}},
        {"two of three moves succeed", 3, {"u0", "u1", "u2"}, End::MOVED, {0, 1, 0}},
        {"the migration fails", 1, {"u0"}, End::FAILED, {0}},
        {"the step ends while it migrates", 1, {"u0"}, End::STEP_ENDED, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = "r." + std::to_string(++n);
        // A cycle counts the shared counters afresh from the idle machines.
        cycle();
        const AllCounts idle = {machineCounts(), SharedCounters::now(), {}};
        std::vector<std::string> old_machines;
        for (int k = 0; k < c.machines; ++k) old_machines.push_back("o" + std::to_string(k));
        cmStep* r = running(id.c_str(), c.machines, 1, only_on(old_machines));
        std::vector<std::string> left = runMachines(r);
        std::sort(left.begin(), left.end());
        ASSERT_EQ(left, old_machines);
        fileMigration(r, left, c.to);
        log.clear();
        cycle();
        std::string started;
        ASSERT_TRUE(nextStart(started)) << log.text();
        ASSERT_EQ(migrationMachines(r).size(), 1u) << log.text();
        // The machines it runs on at the end: each move that succeeded
        // trades the machine left for the one moved to.
        std::vector<std::string> final_machines;
        if (c.end != End::STEP_ENDED) final_machines = left;
        r->lockRead();
        const std::vector<std::string> moved_from = names_of(r->migration().migrate_from), moved_to = names_of(r->migration().migrate_to);
        r->unlock();
        ASSERT_EQ(moved_from.size(), left.size());
        ASSERT_EQ(moved_to.size(), left.size());
        for (size_t i = 0; i < c.results.size() && c.end == End::MOVED; ++i)
            if (c.results[i] == 0) std::replace(final_machines.begin(), final_machines.end(), moved_from[i], moved_to[i]);
        std::sort(final_machines.begin(), final_machines.end());
        switch (c.end) {
            case End::MOVED: endMigration(r, MigrateUpdateData::MIGRATE_OK, c.results); break;
            case End::FAILED: endMigration(r, MigrateUpdateData::MIGRATE_FAILED, c.results); break;
            case End::STEP_ENDED: changeState(r, Step::STATE_COMPLETED); break;
        }
        awaitReleased(r);
        std::vector<std::string> runs_on = c.end == End::STEP_ENDED ? std::vector<std::string>{} : runMachines(r);
        std::sort(runs_on.begin(), runs_on.end());
        ASSERT_EQ(runs_on, final_machines);
        const AllCounts migrated = countsNow(r);
        if (c.end != End::STEP_ENDED) {
            changeState(r, Step::STATE_COMPLETED);
            awaitReleased(r);
        }
        ASSERT_EQ((AllCounts{machineCounts(), SharedCounters::now(), {}}), idle);

        AllCounts direct = {idle.machines, idle.shared, recordCounts(r)};
        if (!final_machines.empty()) {
            cmStep* d = running(("d." + std::to_string(n)).c_str(), static_cast<int>(final_machines.size()), 1,
                                only_on(final_machines));
            std::vector<std::string> placed = runMachines(d);
            std::sort(placed.begin(), placed.end());
            ASSERT_EQ(placed, final_machines) << log.text();
            direct = countsNow(d);
            changeState(d, Step::STATE_COMPLETED);
            awaitReleased(d);
        }
        EXPECT_EQ(migrated, direct);
    }
}
