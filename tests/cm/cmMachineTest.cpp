/*
 * Tests how machines are numbered, sorted and matched against a step's requirements. The fixture
 * starts from an empty configuration and a fresh daemon; machines come from machine(), which keeps
 * one reference apiece for TearDown to give back. The tests write a machine's public fields
 * directly, then check the comparison functions in both argument orders, so that a sign error or a
 * lopsided result shows.
 */
#include <gtest/gtest.h>

#include <vector>

#include "daemon/cm.h"
#include "config/CvCluster.h"
#include "job/Node.h"
#include "support/LogCapture.h"

namespace {

class cmMachineTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        CvConfig::clear_configuration();
        daemon = new cm;
        ConfigErrors errors;
        ASSERT_EQ(CvConfig::read_config_text("", "test", errors), 1);
    }
    void TearDown() override {
        delete daemon;
        for (cmMachine* m : made) m->rel_ref("test");
        CvConfig::clear_configuration();
        Machine::clear_machine_table();
        LogCaptureTest::TearDown();
    }
    cmMachine* machine(const char* name) {
        auto* m = new cmMachine;
        // This reference keeps the machine alive for the whole test; TearDown releases it under
        // the same label, after the daemon is deleted.
        m->get_ref("test");
        m->name = name;
        made.push_back(m);
        return m;
    }

    cm* daemon = nullptr;
    std::vector<cmMachine*> made;
};

TEST_F(cmMachineTest, NewMachinesAreNumberedInTurnWithTheirDaemonsDown) {
    cmMachine* a = machine("a");
    cmMachine* b = machine("b");
    EXPECT_EQ(b->index_number, a->index_number + 1);
    EXPECT_EQ(a->daemonFlags(), static_cast<unsigned int>(cmMachine::JOBS_UNVERIFIED));
    EXPECT_STREQ(a->get_startd_state().data(), "Down");
    EXPECT_EQ(a->schedd_state, 7);
    EXPECT_EQ(machine_index_compare(a, b), 1);   // higher numbers first
    EXPECT_EQ(machine_index_compare(b, a), -1);
    EXPECT_EQ(machine_index_compare(a, a), 0);
}

TEST_F(cmMachineTest, ReservationOrderFallsBackToMachprioAndName) {
    cmMachine* a = machine("a");
    cmMachine* b = machine("b");
    struct Row {
        const char* what;
        void (*prepare)(cmMachine* first, cmMachine* second);
    } rows[] = {
        {"already reserved", [](cmMachine* f, cmMachine* s) { f->already_reserved = 1; s->RESprio = 9; }},
        {"higher rating", [](cmMachine* f, cmMachine* s) { f->RESprio = 2; s->latest_end_time = 1; }},
        {"earlier latest end", [](cmMachine* f, cmMachine* s) { f->latest_end_time = 5; s->latest_end_time = 9; s->machprio = 10; }},
        {"higher MACHPRIO", [](cmMachine* f, cmMachine* s) { f->machprio = 3; s->machprio = 1; }},
        {"name", [](cmMachine*, cmMachine*) {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        for (cmMachine* m : {a, b}) {
            // Both machines are reused from row to row, so the four sort keys go back to 0 before
            // the row sets its own. The last row sets nothing, which leaves only the names "a" and
            // "b" to decide.
            m->already_reserved = m->RESprio = 0;
            m->latest_end_time = 0;
            m->machprio = 0;
        }
        r.prepare(a, b);
        EXPECT_LT(RESmachine_prio_compare(a, b), 0);
        EXPECT_GT(RESmachine_prio_compare(b, a), 0);
    }
}

TEST_F(cmMachineTest, StepRequirementsAreTestedOnTheMachine) {
    cmMachine* m = machine("node1");
    m->insert(CV_VarMachineCpus, Element::allocate_int(8));
    struct Row {
        const char* requirements;
        // 0 means the machine qualifies. With Cpus at 8, "Cpus > 8" evaluates to false and gives
        // -9, while a name the machine cannot resolve gives -8.
        int result;
    } rows[] = {{"", 0}, {"Cpus >= 8", 0}, {"Cpus > 8", -9}, {"NoSuchThing > 1", -8}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.requirements);
        auto* step = new cmStep;
        step->get_ref("test");
        auto* node = new Node;
        node->requirements(string(r.requirements));
        step->addNode(node);
        EXPECT_EQ(m->checkStepRequirements(step), r.result);
        step->rel_ref("test");
    }
}

}  // namespace
