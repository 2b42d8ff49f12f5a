#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/CvConfig.h"
#include "daemon/cm.h"
#include "machines/cmMachine.h"
#include "records/ClassRec.h"
#include "records/RunClassRec.h"
#include "steps/cmStep.h"
#include "RunPolicyText.h"
#include "support/LogCapture.h"
#include "util/VirtualSpaces.h"

namespace {

using Type = cmMachine::cmMachineType;

// One machine with a class of ordinary steps and a data-staging class, on a
// line of five spaces.
class cmMachineRequirementsTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        CvConfig::clear_configuration();
        daemon = new cm;
        ConfigErrors errors;
        ASSERT_EQ(CvConfig::read_config_text("", "test", errors), 1);
        batch = ClassRec::get(daemon->classpath, "batch");
        dstg = ClassRec::get(daemon->classpath, "stage");
        other = ClassRec::get(daemon->classpath, "other");
        dstg->data_stage = true;
        m = new cmMachine;
        m->get_ref("test");
        m->name = "node1";
        m->max_starters = 4;
        m->dstg_max_starters = 2;
        m->get_runclass(batch)->max_count = 4;
        m->get_runclass(dstg)->max_count = 2;
        vs.initialize();
        vs.setNumberVirtualSpaces(5);
        window(0, 4);
    }
    void TearDown() override {
        m->rel_ref("test");
        dropClassRecords(daemon);
        delete daemon;
        CvConfig::clear_configuration();
        Machine::clear_machine_table();
        LogCaptureTest::TearDown();
    }
    void window(int current, int last) {
        vs.setCurrentVirtualSpace(current);
        vs.setLastInterferingVirtualSpace(last);
    }
    // `tasks` initiators of class `cls` booked as the tracker collects them.
    void require(ClassRec* cls, int tasks, bool exclusive) {
        m->steps_running.increaseRequirement(1);
        (cls->data_stage ? m->dstg_tasks_running : m->tasks_running).increaseRequirement(tasks);
        if (exclusive) m->exclusive_use.increaseRequirement(1);
        m->get_runclass(cls)->_count.increaseRequirement(tasks);
    }
    void resetRequirements() {
        for (ResourceAmount<int>* a : {&m->steps_running, &m->tasks_running, &m->dstg_tasks_running,
                                       &m->exclusive_use, &m->steps_scheduled, &m->reserved})
            a->resetRequirement();
        for (auto& [name, rec] : m->runclasstree) rec->_count.resetRequirement();
    }
    std::vector<int> spaces(const ResourceAmount<int>& a) {
        std::vector<int> out;
        for (int v = 0; v < vs.getNumberVirtualSpaces(); v++) out.push_back(a.getVirtual(v));
        return out;
    }

    struct Adjustments {
        cmMachine::IdleAdjustments idle;
        cmMachine::IslandAdjustments islands;
        RunClassRec::Adjustments nodes, inits;
    };
    void release(Adjustments& a) {
        m->increaseVirtualResourcesByRequirements(cmMachine::EXEC_MACHINE, &a.idle, &a.islands, &a.nodes, &a.inits);
    }
    void book(Adjustments& a) {
        m->decreaseVirtualResourcesByRequirements(cmMachine::EXEC_MACHINE, &a.idle, &a.islands, &a.nodes, &a.inits);
    }
    // Books `tasks` of `cls` at one space (`take`), or gives them back
    // there; answers what the booking told the machine's counts.
    Adjustments bookAtOneSpace(ClassRec* cls, int space, int tasks, bool take) {
        resetRequirements();
        window(space, space);
        require(cls, tasks, false);
        Adjustments a;
        if (take)
            book(a);
        else
            release(a);
        return a;
    }
    void bookReal(Adjustments& a) {
        m->decreaseRealResourcesByRequirements(cmMachine::EXEC_MACHINE, &a.idle, &a.islands, &a.nodes, &a.inits);
    }

    cm* daemon = nullptr;
    cmMachine* m = nullptr;
    ClassRec* batch = nullptr;
    ClassRec* dstg = nullptr;
    ClassRec* other = nullptr;
    VirtualSpaces& vs = virtual_spaces();
};

TEST_F(cmMachineRequirementsTest, IdleMachinesAreCountedOnTheServerPathOnly) {
    struct Case {
        const char* what;
        bool on_path;
        const char* island;
        std::vector<int> idle;
        bool island_entry;
    };
    const Case cases[] = {
        {"off the server path", false, "east", {0, 0, 0, 0, 0}, false},
        {"no island", true, "", {1, 1, 1, 1, 1}, false},
        {"an island", true, "east", {1, 1, 1, 1, 1}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vs.initialize();
        vs.setNumberVirtualSpaces(5);
        window(0, 4);
        m->setFlag(cmMachine::ON_SERVERPATH, c.on_path);
        m->set_island(c.island);
        Adjustments a;
        resetRequirements();
        require(batch, 2, false);
        book(a);
        // The booking took the machine out of the idle ones everywhere.
        EXPECT_EQ(a.idle, c.idle);
        EXPECT_EQ(a.islands.count("east") == 1, c.island_entry);
        if (c.island_entry) {
            EXPECT_EQ(a.islands["east"], c.idle);
        }
        // Counters and the class's record change either way.
        EXPECT_EQ(spaces(m->tasks_running), (std::vector<int>(5, 2)));
        EXPECT_EQ(spaces(m->get_runclass(batch)->_count), (std::vector<int>(5, 2)));
        EXPECT_EQ(a.inits[batch->name], (std::vector<int>(5, 2)));
        Adjustments back;
        release(back);
        EXPECT_EQ(back.idle, c.idle);
        EXPECT_EQ(spaces(m->tasks_running), (std::vector<int>(5, 0)));
    }
}

TEST_F(cmMachineRequirementsTest, AReleaseCountsAMachineThatBecameIdleOnce) {
    m->setFlag(cmMachine::ON_SERVERPATH, true);
    m->tasks_running.setReal(2, 4);  // 2 of the 4 starters used in every space
    require(batch, 2, false);
    Adjustments a;
    release(a);
    EXPECT_EQ(a.idle, (std::vector<int>(5, 1)));
    // Released again by a step that used none: it was idle already.
    resetRequirements();
    m->steps_running.increaseRequirement(1);
    Adjustments again;
    release(again);
    EXPECT_EQ(again.idle, (std::vector<int>(5, 0)));
}

TEST_F(cmMachineRequirementsTest, ADataStagingBookingLeavesOrdinaryInitiatorsAndIdlenessAlone) {
    m->setFlag(cmMachine::ON_SERVERPATH, true);
    require(dstg, 2, true);
    Adjustments a;
    book(a);
    EXPECT_EQ(spaces(m->steps_running), (std::vector<int>(5, 1)));
    EXPECT_EQ(spaces(m->dstg_tasks_running), (std::vector<int>(5, 2)));
    EXPECT_EQ(spaces(m->exclusive_use), (std::vector<int>(5, 1)));
    EXPECT_EQ(spaces(m->tasks_running), (std::vector<int>(5, 0)));
    EXPECT_EQ(spaces(m->get_runclass(dstg)->_count), (std::vector<int>(5, 2)));
    EXPECT_EQ(spaces(m->get_runclass(batch)->_count), (std::vector<int>(5, 0)));
    // The staging class lost its node on the machine; no idle change.
    EXPECT_EQ(a.nodes[dstg->name], (std::vector<int>(5, 1)));
    EXPECT_EQ(a.idle, (std::vector<int>(5, 0)));
}

TEST_F(cmMachineRequirementsTest, RangesOfTheThreeOperations) {
    struct Case {
        const char* what;
        int current, last;
        bool real_booking;
        std::vector<int> idle;  // from a vector of length 2 holding 7, 7
        std::vector<int> tasks;
        int real;
    };
    const Case cases[] = {
        {"booking a window of five", 0, 4, false, {8, 8, 1, 1, 1}, {1, 1, 1, 1, 1}, 0},
        {"booking one space", 3, 3, false, {8, 7}, {0, 0, 0, 1, 0}, 0},
        {"a real booking up to space 3", 3, 3, true, {8, 8, 1, 1, 1},
         {1, 1, 1, 1, 0}, 1},
        {"booking an empty window", 3, 2, false, {7, 7}, {0, 0, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m->tasks_running.setReal(0, 4);
        m->steps_running.setReal(0, 4);
        m->get_runclass(batch)->_count.setReal(0, 4);
        resetRequirements();
        m->setFlag(cmMachine::ON_SERVERPATH, true);
        window(c.current, c.last);
        require(batch, 1, false);
        Adjustments a;
        a.idle = {7, 7};
        if (c.real_booking)
            bookReal(a);
        else
            book(a);
        EXPECT_EQ(a.idle, c.idle);
        EXPECT_EQ(spaces(m->tasks_running), c.tasks);
        EXPECT_EQ(m->tasks_running.getReal(), c.real);
    }
}

// A machine's running tasks differ from space to space (free starters 4 4 2
// 2 4 0 3 of 4): a booking whose window starts or ends inside a run of equal
// amounts, a release after a take, and a second booking after the step's
// requirement changed each leave the counters and what they tell the
// cluster (idle machines, the class's nodes and initiators) as the free
// starters before and after say, position by position.
TEST_F(cmMachineRequirementsTest, BookingsOverSpacesOfDifferentAmounts) {
    struct Step {
        bool take;
        int current, last, tasks;
        std::vector<int> idle, nodes, inits;  // the adjustments, one a position
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<int> tasks;  // spaces 0..6 afterwards
    };
    const Case cases[] = {
        {"from inside an idle run into a busy one",
         {{true, 1, 3, 2, {1, 0, 0}, {0, 1, 1}, {2, 2, 2}}},
         {0, 2, 4, 4, 0, 4, 1}},
        {"from inside a busy run to the end",
         {{true, 3, 6, 1, {0, 1, 0, 0}, {0, 0, 0, 0}, {1, 1, 1, 1}}},
         {0, 0, 2, 3, 1, 5, 2}},
        {"a release after a take",
         {{true, 0, 4, 2, {1, 1, 0, 0, 1}, {0, 0, 1, 1, 0}, {2, 2, 2, 2, 2}},
          {false, 0, 4, 2, {1, 1, 0, 0, 1}, {0, 0, 1, 1, 0}, {2, 2, 2, 2, 2}}},
         {0, 0, 2, 2, 0, 4, 1}},
        {"the requirement changed between two bookings",
         {{true, 3, 6, 1, {0, 1, 0, 0}, {0, 0, 0, 0}, {1, 1, 1, 1}},
          {true, 4, 4, 2, {0}, {0}, {2}},
          {false, 2, 4, 2, {1, 0, 0}, {0, 0, 0}, {2, 2, 2}}},
         {0, 0, 0, 1, 1, 5, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vs.initialize();
        vs.setNumberVirtualSpaces(7);
        m->setFlag(cmMachine::ON_SERVERPATH, true);
        m->tasks_running.setReal(0, 6);
        m->tasks_running.increaseVirtual(2, 2, 3);
        m->tasks_running.increaseVirtual(4, 5, 5);
        m->tasks_running.increaseVirtual(1, 6, 6);
        m->get_runclass(batch)->_count.setReal(0, 6);
        for (const Step& st : c.steps) {
            window(st.current, st.last);
            resetRequirements();
            require(batch, st.tasks, false);
            Adjustments a;
            if (st.take)
                book(a);
            else
                release(a);
            EXPECT_EQ(a.idle, st.idle) << st.current << ".." << st.last;
            EXPECT_EQ(a.nodes[batch->name], st.nodes) << st.current << ".." << st.last;
            EXPECT_EQ(a.inits[batch->name], st.inits) << st.current << ".." << st.last;
        }
        EXPECT_EQ(spaces(m->tasks_running), c.tasks);
    }
}

// A booking of one space tells every class on the machine what it leaves
// them: the class the step runs in through its own count and the machine's
// free starters, a class the step does not use (4 initiators, none of them
// booked) through the free starters alone. The machine's 4 starters are
// all free but at space 3, where 2 batch tasks run.
TEST_F(cmMachineRequirementsTest, AOneSpaceBookingTellsEveryClassWhatItLeavesThem) {
    struct Case {
        const char* what;
        bool take;
        int space, tasks;
        std::vector<int> idle, batch_nodes, batch_inits, other_nodes, other_inits;
        std::vector<int> tasks_after, batch_after;  // spaces 0..4
    };
    const Case cases[] = {
        {"taking half the starters", true, 2, 2, {1}, {0}, {2}, {0}, {2}, {0, 0, 2, 2, 0}, {0, 0, 2, 2, 0}},
        {"taking every starter", true, 1, 4, {1}, {1}, {4}, {1}, {4}, {0, 4, 0, 2, 0}, {0, 4, 0, 2, 0}},
        {"taking the starters left", true, 3, 2, {0}, {1}, {2}, {1}, {2}, {0, 0, 0, 4, 0}, {0, 0, 0, 4, 0}},
        {"giving back what runs", false, 3, 2, {1}, {0}, {2}, {0}, {2}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vs.initialize();
        vs.setNumberVirtualSpaces(5);
        m->setFlag(cmMachine::ON_SERVERPATH, true);
        m->get_runclass(other)->max_count = 4;
        for (ResourceAmount<int>* a :
             {&m->tasks_running, &m->steps_running, &m->get_runclass(batch)->_count, &m->get_runclass(other)->_count})
            a->setReal(0, 4);
        m->tasks_running.increaseVirtual(2, 3, 3);
        m->get_runclass(batch)->_count.increaseVirtual(2, 3, 3);
        Adjustments a = bookAtOneSpace(batch, c.space, c.tasks, c.take);
        EXPECT_EQ(a.idle, c.idle);
        EXPECT_EQ(a.nodes[batch->name], c.batch_nodes);
        EXPECT_EQ(a.inits[batch->name], c.batch_inits);
        EXPECT_EQ(a.nodes[other->name], c.other_nodes);
        EXPECT_EQ(a.inits[other->name], c.other_inits);
        EXPECT_EQ(spaces(m->tasks_running), c.tasks_after);
        EXPECT_EQ(spaces(m->get_runclass(batch)->_count), c.batch_after);
        EXPECT_EQ(spaces(m->get_runclass(other)->_count), (std::vector<int>(5, 0)));
    }
}

// A data-staging booking of one space reads the data-staging starters it
// changes and tells the staging class what it leaves it, while the ordinary
// starters, the batch class and idleness stay as they were. The class has
// room for 4 initiators but the machine only 2 staging starters, so the
// starters bound what the class keeps; one staging task runs at space 2,
// spaces 3 and 4 hold none.
TEST_F(cmMachineRequirementsTest, AOneSpaceDataStagingBookingTellsTheStagingClassWhatItLeavesIt) {
    struct Case {
        const char* what;
        bool take;
        int space, tasks;
        std::vector<int> stage_nodes, stage_inits;
        std::vector<int> dstg_after;  // spaces 0..4
    };
    const Case cases[] = {
        {"taking the last staging starter", true, 2, 1, {1}, {1}, {0, 0, 2, 0, 0}},
        {"taking both staging starters", true, 1, 2, {1}, {2}, {0, 2, 1, 0, 0}},
        {"taking one of two", true, 4, 1, {0}, {1}, {0, 0, 1, 0, 1}},
        {"giving back the one that runs", false, 2, 1, {0}, {1}, {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vs.initialize();
        vs.setNumberVirtualSpaces(5);
        m->setFlag(cmMachine::ON_SERVERPATH, true);
        m->get_runclass(dstg)->max_count = 4;
        for (ResourceAmount<int>* a : {&m->tasks_running, &m->dstg_tasks_running, &m->steps_running,
                                       &m->get_runclass(batch)->_count, &m->get_runclass(dstg)->_count})
            a->setReal(0, 4);
        m->dstg_tasks_running.increaseVirtual(1, 2, 2);
        m->get_runclass(dstg)->_count.increaseVirtual(1, 2, 2);
        Adjustments a = bookAtOneSpace(dstg, c.space, c.tasks, c.take);
        EXPECT_EQ(a.nodes[dstg->name], c.stage_nodes);
        EXPECT_EQ(a.inits[dstg->name], c.stage_inits);
        EXPECT_EQ(a.nodes[batch->name], (std::vector<int>{0}));
        EXPECT_EQ(a.inits[batch->name], (std::vector<int>{0}));
        EXPECT_EQ(a.idle, (std::vector<int>{0}));
        EXPECT_EQ(spaces(m->dstg_tasks_running), c.dstg_after);
        EXPECT_EQ(spaces(m->get_runclass(dstg)->_count), c.dstg_after);
        EXPECT_EQ(spaces(m->tasks_running), (std::vector<int>(5, 0)));
    }
}

// Counts gathered over several bookings stay with their class and their
// own adjustments: one made from another by a copy or a move, or emptied,
// books into itself and leaves the other as it was.
TEST_F(cmMachineRequirementsTest, AdjustmentsKeepEachClassesCountsApart) {
    using Made = std::function<void(RunClassRec::Adjustments& first, RunClassRec::Adjustments& second)>;
    struct Case {
        const char* what;
        Made make;
        int second;  // the second's initiators of each class, space 2
    };
    const Case cases[] = {
        {"apart", [](auto&, auto&) {}, 2},
        {"a copy", [](auto& first, auto& second) { second = RunClassRec::Adjustments(first); }, 4},
        {"copied into", [](auto& first, auto& second) { second = first; }, 4},
        {"moved from a copy", [](auto& first, auto& second) {
             RunClassRec::Adjustments copy(first);
             second = RunClassRec::Adjustments(std::move(copy));
         }, 4},
        {"emptied", [](auto& first, auto& second) {
             second = first;
             second.clear();
         }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vs.initialize();
        vs.setNumberVirtualSpaces(5);
        window(2, 2);
        m->setFlag(cmMachine::ON_SERVERPATH, true);
        m->get_runclass(other)->max_count = 4;
        for (ResourceAmount<int>* a :
             {&m->tasks_running, &m->steps_running, &m->get_runclass(batch)->_count, &m->get_runclass(other)->_count})
            a->setReal(0, 4);
        resetRequirements();
        require(batch, 2, false);
        RunClassRec::Adjustments first_nodes, first_inits, second_nodes, second_inits;
        cmMachine::IdleAdjustments idle;
        cmMachine::IslandAdjustments islands;
        // Books and gives back again, so that the second booking finds the
        // machine as the first did.
        auto book_into = [&](RunClassRec::Adjustments& nodes, RunClassRec::Adjustments& inits) {
            m->decreaseVirtualResourcesByRequirements(cmMachine::EXEC_MACHINE, &idle, &islands, &nodes, &inits);
            cmMachine::IdleAdjustments back_idle;
            cmMachine::IslandAdjustments back_islands;
            RunClassRec::Adjustments back_nodes, back_inits;
            m->increaseVirtualResourcesByRequirements(cmMachine::EXEC_MACHINE, &back_idle, &back_islands, &back_nodes,
                                                      &back_inits);
        };
        book_into(first_nodes, first_inits);
        c.make(first_nodes, second_nodes);
        c.make(first_inits, second_inits);
        // The class the first booking met last (the entry it kept) is the
        // first the second is asked for: it counts in the second alone.
        const char* kept = m->runclasstree.rbegin()->second->class_rec->name;
        const std::vector<int> first_kept = first_inits.at(kept);
        second_inits.entry(kept, 1)[0] += 10;
        EXPECT_EQ(first_inits.at(kept), first_kept);
        second_inits.entry(kept, 1)[0] -= 10;
        book_into(second_nodes, second_inits);
        EXPECT_EQ(first_inits[batch->name], (std::vector<int>{2}));
        EXPECT_EQ(first_inits[other->name], (std::vector<int>{2}));
        EXPECT_EQ(first_nodes[batch->name], (std::vector<int>{0}));
        EXPECT_EQ(second_inits[batch->name], (std::vector<int>{c.second}));
        EXPECT_EQ(second_inits[other->name], (std::vector<int>{c.second}));
        EXPECT_EQ(second_nodes[other->name], (std::vector<int>{0}));
    }
}

// Two bookings of 2 batch tasks into the same adjustments, each given back
// into its own: the entry an adjustment kept from the first booking must
// neither take another class's counts, nor stay too short for a wider
// window, nor outlive a change of the machine's classes. The second booking
// may run on a machine without batch's record, with only `other` there.
TEST_F(cmMachineRequirementsTest, AdjustmentsFollowTheClassesFromBookingToBooking) {
    using Counts = std::map<std::string, std::vector<int>>;
    using Change = std::function<void(cmMachine& m)>;
    struct Case {
        const char* what;
        Change before_first, between;
        int first, last;  // the second booking's window; the first books space 1
        bool second_without_batch;
        Counts inits;  // batch's initiators taken, by class, both bookings
    };
    auto add_other = [this](cmMachine& mc) { mc.get_runclass(other)->max_count = 4; };
    auto drop_stage = [](cmMachine& mc) { mc.runclasstree.erase("stage"); };
    const Case cases[] = {
        {"the same classes", {}, {}, 1, 1, false, {{"batch", {4}}, {"stage", {0}}}},
        {"a class added between", {}, add_other, 1, 1, false, {{"batch", {4}}, {"other", {2}}, {"stage", {0}}}},
        {"a class removed between", {}, drop_stage, 1, 1, false, {{"batch", {4}}, {"stage", {0}}}},
        {"a wider window", {}, {}, 1, 3, false, {{"batch", {4, 2, 2}}, {"stage", {0, 0, 0}}}},
        {"one class, a wider window", drop_stage, {}, 1, 3, false, {{"batch", {4, 2, 2}}}},
        {"one class, then one with the machine's room only", drop_stage, {}, 1, 1, true,
         {{"batch", {2}}, {"other", {2}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vs.initialize();
        vs.setNumberVirtualSpaces(5);
        m->get_runclass(dstg)->max_count = 2;
        if (c.before_first) c.before_first(*m);
        resetRequirements();
        require(batch, 2, false);
        cmMachine* bare = new cmMachine;
        bare->get_ref("test");
        bare->name = "node2";
        bare->max_starters = 4;
        add_other(*bare);
        bare->steps_running.increaseRequirement(1);
        bare->tasks_running.increaseRequirement(2);
        Adjustments a, back;
        auto book_and_give_back = [&](cmMachine& mc) {
            mc.decreaseVirtualResourcesByRequirements(Type::EXEC_MACHINE, &a.idle, &a.islands, &a.nodes, &a.inits);
            mc.increaseVirtualResourcesByRequirements(Type::EXEC_MACHINE, &back.idle, &back.islands, &back.nodes,
                                                      &back.inits);
        };
        window(1, 1);
        book_and_give_back(*m);
        if (c.between) c.between(*m);
        window(c.first, c.last);
        book_and_give_back(c.second_without_batch ? *bare : *m);
        Counts inits;
        for (const auto& [name, counts] : a.inits) inits[name] = counts;
        EXPECT_EQ(inits, c.inits);
        // A release meets the machine's states in the reverse order: the
        // same counts, and the counters as they were.
        EXPECT_EQ(back.inits, a.inits);
        EXPECT_EQ(back.nodes, a.nodes);
        for (cmMachine* mc : {m, bare}) {
            EXPECT_EQ(spaces(mc->tasks_running), (std::vector<int>(5, 0)));
            for (const auto& [name, rec] : mc->runclasstree)
                EXPECT_EQ(spaces(rec->_count), (std::vector<int>(5, 0))) << name;
        }
        bare->rel_ref("test");
        m->get_runclass(dstg);  // "stage" back for the next case
        m->runclasstree.erase("other");
    }
}

// One record's pass on its own, from the machine's free starters before
// and after as its caller read them: what the class's count and the
// starters leave it, position by position, and an entry for the class in
// both maps even where nothing changed. Batch has 4 initiators; 2 of them
// run at spaces 2 to 4 and a third at space 3. The maps may hold batch's
// entry from an earlier booking, one position long, with another class's
// entry asked for last.
TEST_F(cmMachineRequirementsTest, ARunClassPassCountsWhatTheClassAndTheStartersLeaveIt) {
    using Counts = std::map<std::string, std::vector<int>>;
    enum class Pass { FREE, TAKE, TAKE_REAL };
    struct Case {
        const char* what;
        Pass pass;
        int current, last, tasks;
        bool earlier_entry;
        std::vector<int> free_old, free_new;
        std::vector<int> nodes, inits;  // batch's entries afterwards
    };
    const Case cases[] = {
        {"the class's own count, the starters as they were", Pass::TAKE, 1, 1, 2, false, {4}, {4}, {0}, {2}},
        {"the starters alone", Pass::TAKE, 1, 1, 0, false, {4}, {0}, {1}, {4}},
        {"nothing changes", Pass::TAKE, 1, 1, 0, false, {3}, {3}, {0}, {0}},
        {"a release over spaces of different counts", Pass::FREE, 2, 4, 1, false, {2, 1, 0}, {3, 2, 1}, {0, 0, 1},
         {1, 1, 1}},
        {"a release into an earlier, shorter entry", Pass::FREE, 2, 4, 1, true, {2, 1, 0}, {3, 2, 1}, {5, 0, 1},
         {6, 1, 1}},
        {"a real booking", Pass::TAKE_REAL, 0, 2, 1, false, {4, 1, 4, 2}, {3, 0, 4, 1}, {0, 1, 0, 0},
         {1, 1, 1, 1}},
        {"a real booking into an earlier, shorter entry", Pass::TAKE_REAL, 0, 2, 1, true, {4, 1, 4, 2},
         {3, 0, 4, 1}, {5, 1, 0, 0}, {6, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vs.initialize();
        vs.setNumberVirtualSpaces(5);
        RunClassRec* rec = m->get_runclass(batch);
        rec->_count.setReal(0, 4);
        rec->_count.increaseVirtual(2, 2, 4);
        rec->_count.increaseVirtual(1, 3, 3);
        rec->_count.resetRequirement();
        rec->_count.increaseRequirement(c.tasks);
        window(c.current, c.last);
        RunClassRec::Adjustments nodes, inits;
        Counts expected{{batch->name, c.inits}};
        if (c.earlier_entry) {
            for (RunClassRec::Adjustments* a : {&nodes, &inits}) {
                a->entry(batch->name, 1)[0] = 5;
                a->entry(other->name, 1);
            }
            expected[other->name] = {0};
        }
        std::vector<int> free_old = c.free_old, free_new = c.free_new;
        switch (c.pass) {
            case Pass::FREE: rec->increaseVirtualResourcesByRequirements(free_old, free_new, nodes, inits); break;
            case Pass::TAKE: rec->decreaseVirtualResourcesByRequirements(free_old, free_new, nodes, inits); break;
            case Pass::TAKE_REAL: rec->decreaseRealResourcesByRequirements(free_old, free_new, nodes, inits); break;
        }
        Counts got;
        for (const auto& [name, counts] : inits) got[name] = counts;
        EXPECT_EQ(got, expected);
        got.clear();
        for (const auto& [name, counts] : nodes) got[name] = counts;
        expected[batch->name] = c.nodes;
        EXPECT_EQ(got, expected);
    }
}

TEST_F(cmMachineRequirementsTest, TakingAStepsShareBackOut) {
    cmStep step, same_class, other_class;
    step.class_rec = batch;
    same_class.class_rec = batch;
    other_class.class_rec = other;
    struct Case {
        const char* what;
        Type type;
        cmStep* p_step;
        int runclass;  // the batch record's requirement afterwards, from 3
        int steps, tasks, exclusive, scheduled;
    };
    const Case cases[] = {
        {"the same class", cmMachine::EXEC_MACHINE, &same_class, 1, 0, 1, 0, 1},
        {"no second step", cmMachine::EXEC_MACHINE, nullptr, 3, 0, 1, 0, 1},
        {"another class", cmMachine::EXEC_MACHINE, &other_class, 3, 0, 1, 0, 1},
        {"the schedd", cmMachine::SCHEDD_MACHINE, &same_class, 3, 1, 3, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetRequirements();
        require(batch, 3, true);
        m->steps_scheduled.increaseRequirement(1);
        m->decreaseRequirementsOnResources(c.type, &step, 2, 1, c.p_step, 0);
        EXPECT_EQ(m->get_runclass(batch)->_count.getAmountRequirement(), c.runclass);
        EXPECT_EQ(m->steps_running.getAmountRequirement(), c.steps);
        EXPECT_EQ(m->tasks_running.getAmountRequirement(), c.tasks);
        EXPECT_EQ(m->exclusive_use.getAmountRequirement(), c.exclusive);
        EXPECT_EQ(m->steps_scheduled.getAmountRequirement(), c.scheduled);
    }
    // Exclusive use and the reservation mark never go below 0.
    resetRequirements();
    m->decreaseRequirementsOnResources(cmMachine::EXEC_MACHINE, nullptr, 0, 1, nullptr, 0);
    m->decreaseRequirementsOnResources(cmMachine::RESERVED_MACHINE, nullptr, 0, 0, nullptr, 0);
    EXPECT_EQ(m->exclusive_use.getAmountRequirement(), 0);
    EXPECT_EQ(m->reserved.getAmountRequirement(), 0);
}

TEST_F(cmMachineRequirementsTest, ScheddAndReservationFormsTouchOnlyTheirCounter) {
    m->steps_scheduled.increaseRequirement(1);
    m->reserved.increaseRequirement(1);
    m->decreaseVirtualResourcesByRequirements(cmMachine::SCHEDD_MACHINE, nullptr, nullptr, nullptr, nullptr);
    m->decreaseRealResourcesByRequirements(cmMachine::RESERVED_MACHINE, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(spaces(m->steps_scheduled), (std::vector<int>(5, 1)));
    EXPECT_EQ(m->steps_scheduled.getReal(), 0);
    EXPECT_EQ(m->reserved.getReal(), 1);
    EXPECT_EQ(spaces(m->steps_running), (std::vector<int>(5, 0)));
}

using cmMachineRequirementsDeathTest = cmMachineRequirementsTest;

TEST_F(cmMachineRequirementsDeathTest, AMissingContainerOfAnExecMachineIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    cmMachine::IdleAdjustments idle;
    RunClassRec::Adjustments nodes;
    EXPECT_DEATH(m->decreaseVirtualResourcesByRequirements(cmMachine::EXEC_MACHINE, &idle, nullptr, &nodes, nullptr),
                 "Received NULL arguments");
}

}  // namespace
