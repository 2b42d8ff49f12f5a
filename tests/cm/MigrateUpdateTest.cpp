/*
 * Runs a marked migration to its end over the wire and compares the step before and after. Both
 * tests book a step with migratingStep, send it messages built by update through the fixture's
 * report, and read the outcome with view. Sender and handler run apart, so the tests wait for a
 * pending count or a log line before they trust what they read. Step fields are set and read under
 * the step's lock.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ListeningDaemonFixture.h"
#include "job/MigrateUpdateData.h"
#include "job/StepVars.h"
#include "sdo/Element.h"

namespace {

// The migration updates a schedd sends, through the central manager's real
// listener under the backfill scheduler: the end of a migration puts the
// machines moved to in the place of those left and gives the migration
// back.
class MigrateUpdateTest : public ListeningDaemonFixture {
protected:
    std::string extraConfig() override { return "SCHEDULER_TYPE = BACKFILL\n"; }

    // Gives back the reference from get_machine at once, so callers get a plain pointer and have
    // nothing to release.
    cmMachine* machine(const std::string& name) {
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name.c_str()));
        EXPECT_NE(m, nullptr);
        m->rel_ref(nullptr);
        return m;
    }
    // A step running on node2, a1 and a2 (one node) whose migration to b0,
    // b1 and b2 was booked, as the cycle leaves it; `migrating` is its mark.
    cmStep* migratingStep(int number, bool migrating) {
        cmStep* step = fileStep(number, Step::STATE_RUNNING);
        step->lock();
        step->expected_end_time = kEnd;
        step->soft_limit_end_time = kSoftEnd;
        step->firstNode()->addMachine(machine("a1")->name);
        step->firstNode()->addMachine(machine("a2")->name);
        step->setRunMachine(1, machine("a1"));
        step->setRunMachine(2, machine("a2"));
        step->num_nodes = 3;
        Vector<string> from(0, 5), to(0, 5);
        for (const char* n : {"node2", "a1", "a2"}) from.insert(machine(n)->name);
        for (const char* n : {"b0", "b1", "b2"}) to.insert(machine(n)->name);
        // The two lists are paired by index: node2 goes to b0, a1 to b1 and a2 to b2. The results
        // in an update follow the same order.
        step->migrationForWrite().migrate_from = from;
        step->migrationForWrite().migrate_to = to;
        Vector<string> from_copy = from, to_copy = to;
        EXPECT_EQ(step->createMigrationNodes(from_copy, to_copy), 0);
        UiLink<Node>* link = nullptr;
        Node* migration = step->cmGetFirstNode(link, true);
        for (const char* n : {"b0", "b1", "b2"}) {
            migration->addMachine(machine(n)->name);
            // The booked machines go behind the ones in use: num_nodes grows from 3 to 6, with b0,
            // b1 and b2 at indexes 3, 4 and 5. Until the migration ends, the step therefore lists
            // both sets.
            step->setRunMachine(step->num_nodes++, machine(n));
        }
        step->migration_in_progress = migrating ? 1 : 0;
        step->unlock();
        return step;
    }
    // Builds the eight elements in the order the message carries them. Each entry of `status` is
    // the result of the move at that index, 0 for success; `rc` is the result of the migration as
    // a whole.
    PeerElements update(int number, int event, int rc, std::vector<int> status, time_t start, time_t end) {
        Vector<int> results(0, 5);
        for (int s : status) results.insert(s);
        return {peer_string(id(number)),   peer_int(event),      peer_int(MigrateUpdateData::UPDATE_FROM_SCHEDD),
                peer_int(rc),              peer_int64(start),    peer_int64(end),
                peer_element(Element::allocate_array(CV_IntegerType, results)), peer_string("")};
    }
    struct View {
        std::vector<std::string> run;
        std::set<std::string> node;
        size_t migration_nodes;
        int mark;
        long end, soft_end;
    };
    // Copies everything under one lock, so the run machines, the node's machines and the limits
    // belong to the same moment and can be compared after the lock is released.
    View view(cmStep* step) {
        step->lock();
        View v;
        for (int k = 0; k < step->num_nodes; ++k)
            v.run.push_back(step->runMachine(k) ? step->runMachine(k)->name.data() : "(none)");
        for (NodeMachineUsage* u : step->firstNode()->machineUsages()) v.node.insert(u->machineName().data());
        v.migration_nodes = static_cast<size_t>(step->migration().migration_nodes.list.size());
        v.mark = step->migration_in_progress;
        v.end = step->expected_end_time;
        v.soft_end = step->soft_limit_end_time;
        step->unlock();
        return v;
    }
    std::string name(const char* n) { return machine(n)->name.data(); }
    static std::string id(int number) { return "node1." + std::to_string(number) + ".0"; }

    static constexpr int kEnd = 1900000000;
    // Lies 1000 seconds before kEnd. A migration moves both limits by the same amount, so this gap
    // stays.
    static constexpr int kSoftEnd = 1899999000;
};

TEST_F(MigrateUpdateTest, TheEndOfAMigrationReplacesTheMachinesThatMovedAndGivesItBack) {
    struct Case {
        const char* what;
        bool migrating;
        int rc;
        std::vector<int> status;
        time_t start, end;
        std::vector<const char*> run;
        std::set<const char*> node;
        size_t migration_nodes;
        // Seconds by which both limits move, end minus start: 1800000040 - 1800000000 gives 40.
        long moved;
    };
    // With results 0, 1, 0 the first and third moves count, so b0 replaces node2, a1 stays and b2
    // replaces a2. A failed migration ignores its results but still extends the limits by 40. A
    // start of 0 extends nothing, even with an end time. The unmarked step keeps all six run
    // machines and its one migration node.
    const std::vector<Case> cases = {
        {"moves of machines 0 and 2 succeeded", true, 0, {0, 1, 0}, 1800000000, 1800000040, {"b0", "a1", "b2"},
         {"b0", "a1", "b2"}, 0, 40},
        {"a failed migration replaces none", true, 1, {0, 0, 0}, 1800000000, 1800000040, {"node2", "a1", "a2"},
         {"node2", "a1", "a2"}, 0, 40},
        {"fewer results than machines replace those with a result", true, 0, {0}, 0, 1800000040,
         {"b0", "a1", "a2"}, {"b0", "a1", "a2"}, 0, 0},
        {"a step that does not migrate", false, 0, {0, 0, 0}, 1800000000, 1800000040,
         {"node2", "a1", "a2", "b0", "b1", "b2"}, {"node2", "a1", "a2"}, 1, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep* step = migratingStep(++n, c.migrating);
        // Only a marked step is filed, under the queue lock, so the empty queue checked at the end
        // shows that the update took it off.
        if (c.migrating) {
            daemon->lockQueues("test");
            daemon->enqueue_migrating_step(step);
            daemon->unlockQueues("test");
        }
        const PeerSendResult sent =
            report(MigrateUpdateCmd, update(n, MigrateUpdateData::MIGRATE_END, c.rc, c.status, c.start, c.end));
        ASSERT_TRUE(sent.sent) << sent.error;
        EXPECT_EQ(sent.ack(), 1);
        // The answer alone does not show that the machines were given back, so the view waits
        // until no release is pending.
        ASSERT_TRUE(eventually([&] { return step->releases_pending.load() == 0; }));
        const View v = view(step);
        std::vector<std::string> run;
        for (const char* r : c.run) run.push_back(name(r));
        std::set<std::string> node;
        for (const char* r : c.node) node.insert(name(r));
        EXPECT_EQ(v.run, run);
        EXPECT_EQ(v.node, node);
        EXPECT_EQ(v.migration_nodes, c.migration_nodes);
        EXPECT_EQ(v.mark, 0);
        EXPECT_EQ(v.end - kEnd, c.moved);
        EXPECT_EQ(v.soft_end - kSoftEnd, c.moved);
        EXPECT_EQ(daemon->migrating_step_path.count(), 0);
    }
}

// Every update is answered 1; one that cannot be read, for a step that is
// not known or from a machine that is not the step's schedd changes nothing.
TEST_F(MigrateUpdateTest, AnUpdateThatIsNotTheScheddsChangesNothingAndIsAnswered) {
    cmStep* step = migratingStep(1, true);
    const View before = view(step);
    // Two elements instead of eight, with text where the event number belongs.
    PeerSendResult garbage = report(MigrateUpdateCmd, {peer_string(id(1)), peer_string("not an event")});
    EXPECT_EQ(garbage.ack(), 1);
    EXPECT_TRUE(loggedEventually("MigrateUpdate: Cannot receive the migration update data."));
    EXPECT_EQ(report(MigrateUpdateCmd, update(99, MigrateUpdateData::MIGRATE_END, 0, {0}, 0, 0)).ack(), 1);
    EXPECT_TRUE(loggedEventually("Step node1.99.0 not found by MigrateUpdate command."));
    step->lock();
    // Makes node2 the step's schedd, so the next update comes from the wrong machine. That update
    // reports success for all three moves and would change the step if it were accepted.
    step->cm_machine = node2;
    step->unlock();
    EXPECT_EQ(report(MigrateUpdateCmd, update(1, MigrateUpdateData::MIGRATE_END, 0, {0, 0, 0}, 0, 0)).ack(), 1);
    // Waiting for the refusal before restoring cm_machine matters: otherwise the update could be
    // checked against the restored schedd and accepted.
    EXPECT_TRUE(loggedEventually("MigrateUpdate report on step node1.1.0 refused: "));
    step->lock();
    step->cm_machine = here;
    step->unlock();
    const View after = view(step);
    EXPECT_EQ(after.run, before.run);
    EXPECT_EQ(after.migration_nodes, 1u);
    EXPECT_EQ(after.mark, 1);
}

}  // namespace
