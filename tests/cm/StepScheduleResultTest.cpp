#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/MachineRenames.h"
#include "machines/MachineNameTable.h"
#include "machines/StepScheduleResult.h"
#include "machines/cmMachine.h"
#include "sdo/Element.h"
#include "steps/cmStep.h"

namespace {

using Result = StepScheduleResult::MachineResult;

std::vector<std::string> spelt(const StepScheduleResult& r) {
    std::vector<std::string> out;
    for (const Result& x : r.results())
        out.push_back((x.machine.empty() ? "-" : x.machine) + " " + std::to_string(x.id) + " " + x.text);
    return out;
}

// The records come back as they were stored: each machine's tasks-met
// figure where it was first recorded and with its last value, refusals and
// step-wide results in order, however many machines share a text.
TEST(StepScheduleResultTest, RecordsReadBackInTheirOrderWithEachMachinesLastTasksMet) {
    StepScheduleResult result;
    {
        StepScheduleResult::Scope scope(result);
        StepScheduleResult::storeMachineTasksMet("m1", 0);
        StepScheduleResult::storeMachineResult("m2", 723, "refused %s\n", "for cpus");
        StepScheduleResult::storeMachineTasksMet("m2", 2);
        StepScheduleResult::storeMachineTasksMet("m1", 4);
        StepScheduleResult::storeMachineResult("m1", 723, "refused %s\n", "for cpus");
        StepScheduleResult::storeGlobalScheduleResult(717, "Not enough %s\n", "machines");
    }
    // Outside a scope nothing is kept.
    StepScheduleResult::storeMachineTasksMet("m3", 1);
    const std::vector<std::string> want{"m1 0 4", "m2 723 refused for cpus\n", "m2 0 2", "m1 723 refused for cpus\n",
                                        "- 717 Not enough machines\n"};
    EXPECT_EQ(spelt(result), want);
    EXPECT_EQ(result.size(), want.size());

    // A result handed on keeps its texts; a fresh one starts empty.
    StepScheduleResult moved = std::move(result);
    {
        StepScheduleResult::Scope scope(moved);
        StepScheduleResult::storeMachineTasksMet("m2", 5);
    }
    EXPECT_EQ(spelt(moved)[2], "m2 0 5");
    EXPECT_EQ(spelt(moved)[1], "m2 723 refused for cpus\n");
    result = StepScheduleResult();
    EXPECT_TRUE(result.results().empty());
}

// A step-wide text composed already is recorded as the formatted form
// records it, long ones cut where that form's buffer cuts them.
TEST(StepScheduleResultTest, AComposedStepWideTextIsRecordedAsTheFormattedOne) {
    for (const std::string& text : {std::string("Not enough machines\n"), std::string(2047, 'a'),
                                    std::string(2048, 'b'), std::string(3000, 'c') + "\n"}) {
        StepScheduleResult formatted, composed;
        {
            StepScheduleResult::Scope scope(formatted);
            StepScheduleResult::storeGlobalScheduleResult(717, "%s", text.c_str());
        }
        {
            StepScheduleResult::Scope scope(composed);
            StepScheduleResult::storeGlobalScheduleText(717, text);
        }
        EXPECT_EQ(spelt(composed), spelt(formatted)) << text.size() << " characters";
    }
}

// A machine at hand is recorded under its name, whichever form stored its
// records first: a name stored before and after it stays one machine, two
// machines of one number's neighbourhood stay apart, and every figure reads
// back as stored, kept small ones and large ones alike.
TEST(StepScheduleResultTest, AMachineAtHandAndItsNameAreOneMachine) {
    auto machine = [](const char* name, int number) {
        auto* m = new cmMachine;
        m->get_ref(nullptr);
        m->name = name;
        m->index_number = number;
        return m;
    };
    cmMachine* m5 = machine("m5", 5);
    cmMachine* m2 = machine("m2", 2);
    cmMachine* unnumbered = machine("m9", -1);
    StepScheduleResult result;
    {
        StepScheduleResult::Scope scope(result);
        StepScheduleResult::storeMachineTasksMet("m2", 1);
        StepScheduleResult::storeMachineTasksMet(*m5, 0);
        StepScheduleResult::storeMachineTasksMet(*m2, 3);
        StepScheduleResult::storeMachineResult("m5", 723, "refused\n");
        StepScheduleResult::storeMachineTasksMet(*unnumbered, 64);
        StepScheduleResult::storeMachineTasksMet(*m5, 63);
        StepScheduleResult::storeMachineTasksMet("m5", 0);
        StepScheduleResult::storeMachineTasksMet(*unnumbered, 1000);
    }
    const std::vector<std::string> want{"m2 0 3", "m5 0 0", "m5 723 refused\n", "m9 0 1000"};
    EXPECT_EQ(spelt(result), want);
    // A new result knows none of the old one's machines.
    StepScheduleResult next;
    {
        StepScheduleResult::Scope scope(next);
        StepScheduleResult::storeMachineTasksMet(*m5, 7);
    }
    EXPECT_EQ(spelt(next), std::vector<std::string>{"m5 0 7"});
    for (cmMachine* m : {m5, m2, unnumbered}) m->rel_ref(nullptr);
}

cmMachine* numbered_machine(const char* name, int number) {
    auto* m = new cmMachine;
    m->get_ref(nullptr);
    m->name = name;
    m->index_number = number;
    return m;
}

// Machines recorded together (a vector map taken from a build of the same
// shape) read back as the same machines recorded one by one would: in
// their order, each machine's record in the place of its first one with
// its last figure, after what the result held before, and nothing without
// a result in scope.
TEST(StepScheduleResultTest, MachinesRecordedTogetherReadAsRecordedOneByOne) {
    std::vector<cmMachine*> machines;
    for (int i = 0; i < 6; ++i)
        machines.push_back(numbered_machine(("t" + std::to_string(i)).c_str(), 40 + i));
    cmMachine* unnumbered = numbered_machine("t-free", -1);
    machines.push_back(unnumbered);
    using Met = std::vector<std::pair<cmMachine*, int>>;
    struct Case {
        const char* what;
        // Recorded one by one before the machines recorded together.
        std::function<void()> before;
        Met met;
        bool in_scope;
        // Recorded after them (`together`: in the way they were), each
        // finding the record they made.
        std::function<void(bool together)> after = [](bool) {};
    };
    const Case cases[] = {
        {"into an empty result", [] {}, {{machines[2], 1}, {machines[0], 2}, {machines[5], 1}}, true},
        {"after records of the same machines",
         [&] {
             StepScheduleResult::storeMachineTasksMet(*machines[1], 0);
             StepScheduleResult::storeMachineResult("t3", 723, "refused\n");
             StepScheduleResult::storeMachineTasksMet(*machines[3], 0);
         },
         {{machines[0], 4}, {machines[3], 2}, {machines[1], 5}},
         true},
        {"a machine twice, figures past the kept ones, a machine without a number",
         [] {}, {{machines[4], 64}, {unnumbered, 3}, {machines[4], 1000}, {machines[2], 63}, {unnumbered, 7}}, true},
        {"nothing", [&] { StepScheduleResult::storeMachineTasksMet(*machines[5], 2); }, {}, true},
        {"no result in scope", [] {}, {{machines[0], 1}}, false},
        {"then records of the same machines",
         [] {},
         {{machines[1], 3}, {machines[4], 2}, {machines[0], 3}},
         true,
         [&](bool) {
             StepScheduleResult::storeMachineTasksMet(*machines[0], 9);
             StepScheduleResult::storeMachineResult("t4", 723, "refused\n");
             StepScheduleResult::storeMachineTasksMet(*machines[1], 0);
             StepScheduleResult::storeMachineTasksMet(*machines[5], 1);
         }},
        {"then the same machines recorded together again",
         [&] { StepScheduleResult::storeMachineTasksMet(*machines[3], 1); },
         {{machines[2], 2}, {machines[3], 2}, {machines[5], 2}},
         true,
         [&](bool together) {
             const Met again = {{machines[5], 4}, {machines[1], 4}, {machines[2], 6}};
             if (together) {
                 StepScheduleResult::storeMachinesTasksMet(again);
                 return;
             }
             for (const auto& [m, tasks] : again) StepScheduleResult::storeMachineTasksMet(*m, tasks);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StepScheduleResult one_by_one, together;
        if (c.in_scope) {
            StepScheduleResult::Scope scope(one_by_one);
            c.before();
            for (const auto& [m, tasks] : c.met) StepScheduleResult::storeMachineTasksMet(*m, tasks);
            c.after(false);
        } else {
            for (const auto& [m, tasks] : c.met) StepScheduleResult::storeMachineTasksMet(*m, tasks);
        }
        if (c.in_scope) {
            StepScheduleResult::Scope scope(together);
            c.before();
            StepScheduleResult::storeMachinesTasksMet(c.met);
            c.after(true);
        } else {
            StepScheduleResult::storeMachinesTasksMet(c.met);
        }
        EXPECT_EQ(spelt(together), spelt(one_by_one));
        EXPECT_EQ(together.size(), one_by_one.size());
    }
    // A machine renamed since the thread's names learned it is recorded
    // under its new name.
    machines[2]->name = "t2-renamed";
    StepScheduleResult renamed;
    {
        StepScheduleResult::Scope scope(renamed);
        StepScheduleResult::storeMachinesTasksMet({{machines[2], 1}, {machines[0], 1}});
    }
    EXPECT_EQ(spelt(renamed), (std::vector<std::string>{"t2-renamed 0 1", "t0 0 1"}));
    for (cmMachine* m : machines) m->rel_ref(nullptr);
}

// A machine's name changed as a second report field would change it.
void rename_as_a_report_would(cmMachine* m, const char* name) {
    Element* e = Element::allocate_string(string(name));
    m->do_insert(CV_VarMachineName, e);
    e->deallocate();
}

// The takers of one list (a shared vector map's) with its records kept
// beside it: a taker with an empty record is given what the first one
// placed, and each reads, recording and once handed to its step, as the
// same machines recorded one by one at the time would. Faults this catches:
// records given to a result that held some, names kept across a rename or
// read in another thread's names, a given record not replaced by a later
// one of its machine, later records read in the wrong place.
TEST(StepScheduleResultTest, TakersOfOneListReadAsTheListRecordedOneByOne) {
    using Met = std::vector<std::pair<cmMachine*, int>>;
    struct Case {
        const char* what;
        // Between the first taker and the second (none when empty).
        std::function<void(const std::vector<cmMachine*>&)> between = {};
        // Recorded by the second taker before and after the list.
        std::function<void(const std::vector<cmMachine*>&)> before = {};
        std::function<void(const std::vector<cmMachine*>&)> after = {};
        bool second_on_another_thread = false;
    };
    using Ms = const std::vector<cmMachine*>&;
    const Case cases[] = {
        {"given whole"},
        {"a step-wide record after it", {}, {},
         [](Ms) { StepScheduleResult::storeGlobalScheduleResult(717, "Not enough %s\n", "machines"); }},
        {"a refusal before it", {}, [](Ms) { StepScheduleResult::storeMachineResult("k1", 723, "refused\n"); }},
        {"a tasks-met record before it", {}, [](Ms m) { StepScheduleResult::storeMachineTasksMet(*m[4], 2); }},
        {"a step-wide record before it", {}, [](Ms) { StepScheduleResult::storeGlobalScheduleText(717, "x"); }},
        {"tasks-met records after it, replacing and new", {}, {},
         [](Ms m) {
             StepScheduleResult::storeMachineTasksMet(*m[1], 9);
             StepScheduleResult::storeMachineTasksMet(*m[5], 1);
             StepScheduleResult::storeMachineResult("k0", 723, "refused\n");
         }},
        {"a group's records after it", {}, {},
         [](Ms m) { StepScheduleResult::storeMachinesTasksMet(std::vector<cmMachine*>{m[4], m[1]}, 64); }},
        {"the list again after it", {}, {},
         [](Ms m) { StepScheduleResult::storeMachinesTasksMet(Met{{m[3], 5}, {m[0], 5}}); }},
        {"a machine renamed between the takers", [](Ms m) { rename_as_a_report_would(m[0], "k0-renamed"); }},
        {"the second taker on another thread", {}, {}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<cmMachine*> m;
        for (const char* name : {"k2", "k0", "k1", "k3", "k4", "k5"})
            m.push_back(numbered_machine(name, 90 + static_cast<int>(m.size())));
        auto run = [&m](const std::function<void(const std::vector<cmMachine*>&)>& f) {
            if (f) f(m);
        };
        // Names met in this order get consecutive ids on a fresh thread:
        // k0, k1 at one figure make a run.
        const Met met{{m[0], 1}, {m[1], 2}, {m[2], 2}, {m[3], 64}, {m[0], 3}};
        // With the case's records before and after the list, or only it.
        auto one_by_one = [&](bool with_the_cases) {
            StepScheduleResult r;
            StepScheduleResult::Scope scope(r);
            if (with_the_cases) run(c.before);
            for (const auto& [machine, tasks] : met) StepScheduleResult::storeMachineTasksMet(*machine, tasks);
            if (with_the_cases) run(c.after);
            return spelt(r);
        };
        std::shared_ptr<const StepScheduleResult::PlacedTasksMet> placed;
        std::vector<std::string> first, first_want, second, second_want, handed_over;
        auto second_taker = [&] {
            second_want = one_by_one(true);
            cmStep* step = new cmStep;
            step->get_ref("test");
            StepScheduleResult::setupScheduleResult(step);
            run(c.before);
            StepScheduleResult::storeMachinesTasksMet(met, placed);
            run(c.after);
            StepScheduleResult::transferScheduleResult(step);
            handed_over = spelt(*step->schedule_result);
            step->rel_ref("test");
            StepScheduleResult r;
            {
                StepScheduleResult::Scope scope(r);
                run(c.before);
                StepScheduleResult::storeMachinesTasksMet(met, placed);
                run(c.after);
            }
            second = spelt(r);
        };
        std::thread([&] {
            first_want = one_by_one(false);
            StepScheduleResult r;
            {
                StepScheduleResult::Scope scope(r);
                StepScheduleResult::storeMachinesTasksMet(met, placed);
            }
            first = spelt(r);
            run(c.between);
            if (!c.second_on_another_thread) second_taker();
        }).join();
        // That thread's names numbered otherwise: k5 first.
        if (c.second_on_another_thread)
            std::thread([&] {
                StepScheduleResult other;
                StepScheduleResult::Scope scope(other);
                StepScheduleResult::storeMachineTasksMet(*m[5], 1);
                second_taker();
            }).join();
        EXPECT_EQ(first, first_want);
        EXPECT_EQ(second, second_want);
        EXPECT_EQ(handed_over, second_want);
        for (cmMachine* x : m) x->rel_ref(nullptr);
    }
}

// A walk after its step was given a shared list's records: each visit of a
// machine replaces that machine's record, between the checks' refusals and
// step-wide records, and reads (recording and once handed to the step) as
// the list and the same visits recorded one by one would. Faults this
// catches: a visit's record put at a place kept from another list than the
// one given, a record kept for a machine renamed between two visits, a
// refusal or a machine new to the list read out of its order, a figure
// whose text was not kept yet read as another's.
TEST(StepScheduleResultTest, AWalksVisitsAfterGivenRecordsReadAsRecordedOneByOne) {
    using Met = std::vector<std::pair<cmMachine*, int>>;
    using Ms = const std::vector<cmMachine*>&;
    // A machine's visit: by the machine, as a walk records it, or by its
    // name as it is then, which the one-by-one reading looks up by text.
    using Visit = std::function<void(cmMachine*, int)>;
    struct Case {
        const char* what;
        // The visits (and what comes between them) after the list.
        std::function<void(Ms, const Visit&)> walk;
        // The list given first to another taker, then changed (the kept
        // records made again) before this one is given `met`.
        bool list_changed_before = false;
    };
    const Case cases[] = {
        {"each machine visited once, in another order",
         [](Ms m, const Visit& visit) {
             for (int i : {3, 1, 0, 2}) visit(m[i], 0);
         }},
        {"a refusal between two visits, then a machine new to the list",
         [](Ms m, const Visit& visit) {
             visit(m[2], 0);
             StepScheduleResult::storeMachineResult("w1", 723, "refused\n");
             visit(m[4], 0);
             visit(m[0], 3);
             visit(m[4], 2);
         }},
        {"a step-wide record before the first visit",
         [](Ms m, const Visit& visit) {
             StepScheduleResult::storeGlobalScheduleText(717, "x");
             visit(m[1], 0);
         }},
        {"figures not kept yet, past the kept ones, negative",
         [](Ms m, const Visit& visit) {
             visit(m[0], 7);
             visit(m[1], 64);
             visit(m[2], -1);
             visit(m[3], 7);
         }},
        {"a machine renamed between two visits",
         [](Ms m, const Visit& visit) {
             visit(m[1], 0);
             rename_as_a_report_would(m[1], "w0-renamed");
             visit(m[1], 5);
             visit(m[3], 0);
         }},
        {"a machine without a number",
         [](Ms m, const Visit& visit) {
             visit(m[5], 0);
             visit(m[5], 1);
             visit(m[0], 0);
         }},
        {"the list changed before this taker",
         [](Ms m, const Visit& visit) {
             for (int i : {0, 3, 2}) visit(m[i], 0);
         },
         true},
    };
    // Each run on a thread of its own, with machines of its own (the same
    // names and numbers), so that a rename in one leaves the others be.
    enum class Run { one_by_one, given, given_and_handed_over };
    auto spelt_after = [](const Case& c, Run how) {
        std::vector<std::string> out;
        std::thread([&] {
            std::vector<cmMachine*> m;
            int number = 120;
            for (const char* name : {"w2", "w0", "w1", "w3", "w4"}) m.push_back(numbered_machine(name, number++));
            m.push_back(numbered_machine("w-free", -1));
            const Met met{{m[0], 1}, {m[1], 2}, {m[2], 2}, {m[3], 15}, {m[5], 4}};
            const Met other{{m[3], 2}, {m[2], 9}, {m[1], 2}};
            const Visit by_machine = [](cmMachine* x, int tasks) { StepScheduleResult::storeMachineTasksMet(*x, tasks); };
            if (how == Run::one_by_one) {
                StepScheduleResult r;
                StepScheduleResult::Scope scope(r);
                const Visit by_name = [](cmMachine* x, int tasks) {
                    StepScheduleResult::storeMachineTasksMet(x->name.data(), tasks);
                };
                for (const auto& [machine, tasks] : met) by_name(machine, tasks);
                c.walk(m, by_name);
                out = spelt(r);
            } else {
                // The records kept by a first taker, made again when the
                // list changed.
                std::shared_ptr<const StepScheduleResult::PlacedTasksMet> placed;
                for (const Met* list : c.list_changed_before ? std::vector<const Met*>{&other, &met}
                                                             : std::vector<const Met*>{&met}) {
                    placed.reset();
                    StepScheduleResult first;
                    StepScheduleResult::Scope scope(first);
                    StepScheduleResult::storeMachinesTasksMet(*list, placed);
                }
                if (how == Run::given) {
                    StepScheduleResult r;
                    StepScheduleResult::Scope scope(r);
                    StepScheduleResult::storeMachinesTasksMet(met, placed);
                    c.walk(m, by_machine);
                    out = spelt(r);
                } else {
                    cmStep* step = new cmStep;
                    step->get_ref("test");
                    StepScheduleResult::setupScheduleResult(step);
                    StepScheduleResult::storeMachinesTasksMet(met, placed);
                    c.walk(m, by_machine);
                    StepScheduleResult::transferScheduleResult(step);
                    out = spelt(*step->schedule_result);
                    step->rel_ref("test");
                }
            }
            for (cmMachine* x : m) x->rel_ref(nullptr);
        }).join();
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> want = spelt_after(c, Run::one_by_one);
        EXPECT_EQ(spelt_after(c, Run::given), want);
        EXPECT_EQ(spelt_after(c, Run::given_and_handed_over), want);
    }
}

// A walk's visits of a machine whose name takes each way of being compared
// with the name kept for its number (up to 3, 4 to 7 and 8 to 16 characters
// without a call, longer with one; held in the string or beside it),
// renamed between two visits to a name of the same length that differs in
// one character (the first, a middle one or the last): each visit reads the
// name the machine bears then, as the same visits recorded by name do.
// Faults this catches: a kept name taken for the machine's by its length or
// by a part of its characters, a long name compared as a short one, the
// first record of a result (no names yet) or of a name new to the thread
// lost or put in the wrong place.
TEST(StepScheduleResultTest, AVisitReadsTheNameTheMachineBearsWhateverItsLength) {
    // Named by their lengths.
    const std::string names[] = {"a",           "v03",          "v004",           "v000007",
                                 "v0000008",    "v0000000011",  "v00000000012",   "v000000000000016",
                                 "v0000000000000017", std::string(40, 'v')};
    using Visit = std::function<void(cmMachine*, int)>;
    const Visit by_machine = [](cmMachine* m, int tasks) { StepScheduleResult::storeMachineTasksMet(*m, tasks); };
    const Visit by_name = [](cmMachine* m, int tasks) { StepScheduleResult::storeMachineTasksMet(m->name.data(), tasks); };
    // Each walk on a thread of its own, whose names have not met the
    // machines yet.
    const auto spelt_after = [](const std::string& name, const std::string& renamed, const Visit& visit) {
        std::vector<std::string> out;
        std::thread([&] {
            cmMachine* m = numbered_machine(name.c_str(), 300);
            cmMachine* other = numbered_machine("v-other", 301);
            StepScheduleResult r;
            {
                StepScheduleResult::Scope scope(r);
                visit(m, 2);
                visit(other, 1);
                visit(m, 5);
                rename_as_a_report_would(m, renamed.c_str());
                visit(m, 0);
                visit(other, 0);
                visit(m, 3);
            }
            out = spelt(r);
            m->rel_ref(nullptr);
            other->rel_ref(nullptr);
        }).join();
        return out;
    };
    for (const std::string& name : names) {
        for (const size_t at : {size_t{0}, name.size() / 2, name.size() - 1}) {
            std::string renamed = name;
            renamed[at] = renamed[at] == 'w' ? 'x' : 'w';
            SCOPED_TRACE(name + " renamed " + renamed);
            const std::vector<std::string> want = spelt_after(name, renamed, by_name);
            EXPECT_EQ(spelt_after(name, renamed, by_machine), want);
            // Both names read back: the renamed machine is a name of its own.
            EXPECT_EQ(std::count_if(want.begin(), want.end(),
                                    [&](const std::string& line) { return line.rfind(renamed + " ", 0) == 0; }),
                      1);
        }
    }
}

// Machines that met one figure, recorded together (a group's members taking
// its answer), read as the same records made one by one.
TEST(StepScheduleResultTest, MachinesOfOneFigureRecordedTogetherReadAsRecordedOneByOne) {
    std::vector<cmMachine*> machines;
    for (int i = 0; i < 4; ++i) machines.push_back(numbered_machine(("u" + std::to_string(i)).c_str(), 60 + i));
    cmMachine* unnumbered = numbered_machine("u-free", -1);
    struct Case {
        const char* what;
        // Recorded one by one before the machines recorded together.
        std::function<void()> before;
        std::vector<cmMachine*> met;
        int tasks;
        bool in_scope;
    };
    const Case cases[] = {
        {"into an empty result", [] {}, {machines[2], machines[0], machines[3]}, 4, true},
        {"after records of the same machines and others",
         [&] {
             StepScheduleResult::storeMachineTasksMet(*machines[1], 2);
             StepScheduleResult::storeMachineResult("u3", 723, "refused\n");
             StepScheduleResult::storeMachineTasksMet(*machines[3], 0);
             StepScheduleResult::storeMachineTasksMet(*machines[0], 4);
         },
         {machines[3], machines[1], machines[2]},
         4,
         true},
        {"a figure past the kept ones, a machine without a number", [] {}, {unnumbered, machines[1]}, 500, true},
        {"nothing", [&] { StepScheduleResult::storeMachineTasksMet(*machines[2], 2); }, {}, 1, true},
        {"no result in scope", [] {}, {machines[0]}, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StepScheduleResult one_by_one, together;
        {
            std::optional<StepScheduleResult::Scope> scope;
            if (c.in_scope) scope.emplace(one_by_one);
            if (c.in_scope) c.before();
            for (cmMachine* m : c.met) StepScheduleResult::storeMachineTasksMet(*m, c.tasks);
        }
        {
            std::optional<StepScheduleResult::Scope> scope;
            if (c.in_scope) scope.emplace(together);
            if (c.in_scope) c.before();
            StepScheduleResult::storeMachinesTasksMet(c.met, c.tasks);
        }
        EXPECT_EQ(spelt(together), spelt(one_by_one));
        EXPECT_EQ(together.size(), one_by_one.size());
    }
    for (cmMachine* m : machines) m->rel_ref(nullptr);
    unnumbered->rel_ref(nullptr);
}

// A thread's records share one copy of each name, however it is asked for:
// by the name, or by a machine at hand while the machine keeps its name. A
// renamed machine is known by its new name from then on, and an older
// record still reads the name it had.
TEST(StepScheduleResultTest, EachRecordReadsTheNameTheMachineHadWhenRecorded) {
    cmMachine* m = numbered_machine("n01", 3);
    cmMachine* other = numbered_machine("n02", 4);
    StepScheduleResult before, after;
    {
        StepScheduleResult::Scope scope(before);
        StepScheduleResult::storeMachineTasksMet(*m, 1);
        StepScheduleResult::storeMachineTasksMet(*other, 2);
    }
    m->name = "n01-renamed";
    {
        StepScheduleResult::Scope scope(after);
        StepScheduleResult::storeMachineTasksMet(*m, 3);
        StepScheduleResult::storeMachineResult("n01-renamed", 723, "refused\n");
        StepScheduleResult::storeMachineTasksMet("n01-renamed", 4);
        StepScheduleResult::storeMachineTasksMet(*other, 5);
    }
    EXPECT_EQ(spelt(before), (std::vector<std::string>{"n01 0 1", "n02 0 2"}));
    EXPECT_EQ(spelt(after), (std::vector<std::string>{"n01-renamed 0 4", "n01-renamed 723 refused\n", "n02 0 5"}));
    for (cmMachine* x : {m, other}) x->rel_ref(nullptr);
}

// Every way a machine's name can change moves the count that kept name
// ids are checked against; naming a machine first, or giving it the name it
// has, does not (so that a machine entering the table or read again keeps
// what was kept for the others).
TEST(MachineNameTableTest, EveryChangeOfAMachinesNameIsCounted) {
    struct Case {
        const char* what;
        const char* named;  // the machine's name before, empty for none
        std::function<void(cmMachine*)> change;
        bool counted;
    };
    const Case cases[] = {
        {"a report's name field, a first name", "", [](cmMachine* m) { rename_as_a_report_would(m, "r1"); }, false},
        {"a report's name field, the same name", "r1", [](cmMachine* m) { rename_as_a_report_would(m, "r1"); },
         false},
        {"a report's name field, another name", "r1", [](cmMachine* m) { rename_as_a_report_would(m, "r2"); },
         true},
        {"initialised under a first name", "", [](cmMachine* m) { m->init(string("r1")); }, false},
        {"initialised again under its name", "r1", [](cmMachine* m) { m->init(m->name); }, false},
        {"initialised under another name", "r1", [](cmMachine* m) { m->init(string("r3")); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmMachine* m = numbered_machine(c.named, -1);
        const uint64_t before = machine_renames::count();
        c.change(m);
        EXPECT_EQ(machine_renames::count() - before, c.counted ? 1u : 0u);
        m->rel_ref(nullptr);
    }
}

TEST(MachineNameTableTest, EachNameOnceWhicheverWayItIsAsked) {
    cmMachine* m = numbered_machine("n01", 7);
    cmMachine* unnumbered = numbered_machine("n02", -1);
    MachineNameTable table;
    struct Ask {
        const char* what;
        std::function<MachineNameTable::Name()> ask;
        const char* name;
        int id;
    };
    const Ask asks[] = {
        {"a machine at hand first", [&] { return table.of(*m); }, "n01", 0},
        {"its name", [&] { return table.of("n01"); }, "n01", 0},
        {"the machine again", [&] { return table.of(*m); }, "n01", 0},
        {"a machine without a number", [&] { return table.of(*unnumbered); }, "n02", 1},
        {"its name", [&] { return table.of("n02"); }, "n02", 1},
        {"the renamed machine", [&] { m->name = "n03"; return table.of(*m); }, "n03", 2},
        {"the old name", [&] { return table.of("n01"); }, "n01", 0},
        {"the renamed machine again", [&] { return table.of(*m); }, "n03", 2},
    };
    const std::string* first = nullptr;
    for (const Ask& a : asks) {
        SCOPED_TRACE(a.what);
        const MachineNameTable::Name got = a.ask();
        ASSERT_NE(got.text, nullptr);
        EXPECT_EQ(*got.text, a.name);
        EXPECT_EQ(got.id, a.id);
        if (a.id == 0) {
            if (!first) first = got.text;
            EXPECT_EQ(got.text, first);   // the same copy every time
        }
    }
    EXPECT_EQ(table.size(), 3u);
    for (cmMachine* x : {m, unnumbered}) x->rel_ref(nullptr);
}

// A machine renamed to a name of the same length that differs in one place
// only (the first character, one in the middle, the last) is known by its
// new name, whatever the length of the name; asked again unrenamed, it
// keeps its name and id.
TEST(MachineNameTableTest, ARenameInOnePlaceIsSeenAtEveryLength) {
    MachineNameTable table;
    cmMachine* m = numbered_machine("", 5);
    int ids = 0;
    for (size_t length = 1; length <= 40; ++length) {
        const std::string name = std::string(length - 1, 'n') + std::to_string(length % 10);
        for (size_t at : {size_t{0}, length / 2, length - 1}) {
            SCOPED_TRACE("length " + std::to_string(length) + ", changed at " + std::to_string(at));
            std::string renamed = name;
            renamed[at] = renamed[at] == 'q' ? 'r' : 'q';
            m->name = name.c_str();
            const MachineNameTable::Name before = table.of(*m);
            EXPECT_EQ(*before.text, name);
            EXPECT_EQ(table.of(*m).id, before.id);
            m->name = renamed.c_str();
            const MachineNameTable::Name after = table.of(*m);
            EXPECT_EQ(*after.text, renamed);
            EXPECT_NE(after.id, before.id);
            ids = std::max({ids, before.id, after.id});
        }
    }
    EXPECT_EQ(table.size(), static_cast<size_t>(ids) + 1);
    m->rel_ref(nullptr);
}

// Over a two-letter alphabet, where names share their heads and tails in
// every way, a machine renamed from any name to any other of the same
// length is known by the new one: all pairs up to 6 letters, 64 names of
// each longer length.
// A handed-over record finds its names by id, on whatever thread reads it,
// while the owner goes on adding names: each id reads its own name, at the
// same place however many names came after it.
TEST(MachineNameTableTest, ANameByItsIdStaysWhereItWasAsNamesAreAdded) {
    MachineNameTable table;
    constexpr int kFirst = 2500;   // more than two blocks of names
    constexpr int kLater = 5000;
    auto name = [](int i) { return "host" + std::to_string(i); };
    for (int i = 0; i < kFirst; ++i) ASSERT_EQ(table.of(name(i)).id, i);
    std::vector<const std::string*> where;
    for (int i = 0; i < kFirst; ++i) where.push_back(table.nameOf(i));
    std::thread owner([&] {
        for (int i = kFirst; i < kFirst + kLater; ++i) table.of(name(i));
    });
    for (int i = 0; i < kFirst; ++i) {
        ASSERT_EQ(table.nameOf(i), where[static_cast<size_t>(i)]) << i;
        ASSERT_EQ(*table.nameOf(i), name(i));
    }
    owner.join();
    for (int i = 0; i < kFirst + kLater; ++i) {
        ASSERT_EQ(*table.nameOf(i), name(i)) << i;
        if (i < kFirst) {
            ASSERT_EQ(table.nameOf(i), where[static_cast<size_t>(i)]) << i;
        }
    }
    EXPECT_EQ(table.size(), static_cast<size_t>(kFirst + kLater));
}

TEST(MachineNameTableTest, EveryTwoNamesOfOneLengthAreToldApart) {
    MachineNameTable table;
    cmMachine* m = numbered_machine("", 2);
    std::mt19937 random(7);
    for (size_t length = 1; length <= 20; ++length) {
        std::vector<std::string> names;
        const size_t count = length <= 6 ? size_t{1} << length : 64;
        for (size_t i = 0; i < count; ++i) {
            std::string name(length, 'a');
            const uint64_t bits = length <= 6 ? i : random();
            for (size_t k = 0; k < length; ++k)
                if (bits >> k & 1) name[k] = 'b';
            names.push_back(name);
        }
        for (const std::string& from : names) {
            for (const std::string& to : names) {
                m->name = from.c_str();
                ASSERT_EQ(*table.of(*m).text, from);
                m->name = to.c_str();
                ASSERT_EQ(*table.of(*m).text, to) << "renamed from " << from;
            }
        }
    }
    m->rel_ref(nullptr);
}

// A record handed to its step outlives the thread that made it, and the
// names it refers to with it.
TEST(StepScheduleResultTest, ARecordReadsItsNamesAfterItsThreadHasEnded) {
    cmStep* step = new cmStep;
    step->get_ref("test");
    cmMachine* m = numbered_machine("n05", 9);
    std::thread scheduler([&] {
        StepScheduleResult::setupScheduleResult(step);
        StepScheduleResult::storeMachineTasksMet(*m, 2);
        StepScheduleResult::storeMachineResult("n06", 723, "refused\n");
        StepScheduleResult::transferScheduleResult(step);
    });
    scheduler.join();
    ASSERT_NE(step->schedule_result, nullptr);
    EXPECT_EQ(spelt(*step->schedule_result), (std::vector<std::string>{"n05 0 2", "n06 723 refused\n"}));
    m->rel_ref(nullptr);
    step->rel_ref("test");
}

// The decision's record, handed to its step, reads there as it was stored
// (the hand-over drops only what served the recording), and the thread
// keeps nothing of it.
TEST(StepScheduleResultTest, TheRecordHandedToItsStepReadsAsItWasStored) {
    cmStep* step = new cmStep;
    step->get_ref("test");
    StepScheduleResult::setupScheduleResult(step);
    for (const char* machine : {"m1", "m2", "m3"}) {
        StepScheduleResult::storeMachineResult(machine, 723, "refused %s\n", "for cpus");
        StepScheduleResult::storeMachineTasksMet(machine, 1);
    }
    StepScheduleResult::storeMachineTasksMet("m2", 3);
    StepScheduleResult::storeGlobalScheduleResult(717, "Not enough %s\n", "machines");
    StepScheduleResult::setSchedulePhase(2);
    StepScheduleResult::transferScheduleResult(step);

    EXPECT_FALSE(StepScheduleResult::hasScheduleResult());
    ASSERT_NE(step->schedule_result, nullptr);
    const std::vector<std::string> want{"m1 723 refused for cpus\n", "m1 0 1", "m2 723 refused for cpus\n", "m2 0 3",
                                        "m3 723 refused for cpus\n", "m3 0 1", "- 717 Not enough machines\n"};
    EXPECT_EQ(spelt(*step->schedule_result), want);
    EXPECT_EQ(step->schedule_result->phase(), 2);
    step->rel_ref("test");
}

// The record a step keeps is packed at the hand-over: every decision reads
// there exactly as it read while it was recorded, whatever its texts (none,
// empty ones, shared ones, long ones, the figures beside refusals), and it
// keeps reading so after its step was renamed and a later decision on the
// same thread was recorded for another step.
TEST(StepScheduleResultTest, TheKeptRecordReadsAsTheRecordingDid) {
    struct Decision {
        const char* what;
        std::function<void(cmStep*)> record;
    };
    const Decision decisions[] = {
        {"nothing recorded", [](cmStep*) {}},
        {"an empty step-wide text", [](cmStep*) { StepScheduleResult::storeGlobalScheduleText(717, ""); }},
        {"the drained cycle's text naming the step",
         [](cmStep* s) {
             StepScheduleResult::storeGlobalScheduleResult(
                 717, "Not enough %s to start step %s completely, available = %d, needed = %d\n", "machines",
                 s->id().data(), 0, 4);
         }},
        {"empty texts between others",
         [](cmStep*) {
             StepScheduleResult::storeGlobalScheduleText(1, "");
             StepScheduleResult::storeMachineResult("m1", 723, "%s", "x");
             StepScheduleResult::storeGlobalScheduleText(2, "");
             StepScheduleResult::storeMachineResult("m2", 724, "%s", "");
         }},
        {"texts of one and two characters",
         [](cmStep*) {
             StepScheduleResult::storeGlobalScheduleText(1, "a");
             StepScheduleResult::storeGlobalScheduleText(2, "bc");
             StepScheduleResult::storeGlobalScheduleText(3, "a");
         }},
        {"a text cut at the buffer's end",
         [](cmStep*) { StepScheduleResult::storeGlobalScheduleText(717, std::string(3000, 'c')); }},
        {"machines sharing texts, figures replaced",
         [](cmStep*) {
             for (const char* m : {"m1", "m2", "m3"}) {
                 StepScheduleResult::storeMachineResult(m, 723, "refused %s\n", "for cpus");
                 StepScheduleResult::storeMachineTasksMet(m, 1);
             }
             StepScheduleResult::storeMachineTasksMet("m2", 64);
             StepScheduleResult::storeMachineTasksMet("m3", 1000);
             StepScheduleResult::storeGlobalScheduleResult(717, "Not enough %s\n", "machines");
         }},
        {"many distinct texts",
         [](cmStep*) {
             for (int i = 0; i < 300; ++i)
                 StepScheduleResult::storeMachineTasksMet(("n" + std::to_string(i)).c_str(), i);
         }},
    };
    for (const Decision& d : decisions) {
        SCOPED_TRACE(d.what);
        cmStep* step = new cmStep;
        step->get_ref("test");
        step->id("host.1.0");
        StepScheduleResult recording;
        {
            StepScheduleResult::Scope scope(recording);
            d.record(step);
        }
        const std::vector<std::string> want = spelt(recording);

        StepScheduleResult::setupScheduleResult(step);
        d.record(step);
        StepScheduleResult::setSchedulePhase(1);
        StepScheduleResult::transferScheduleResult(step);
        ASSERT_NE(step->schedule_result, nullptr);
        EXPECT_EQ(spelt(*step->schedule_result), want);
        EXPECT_EQ(step->schedule_result->size(), want.size());
        EXPECT_EQ(step->schedule_result->phase(), 1);

        step->id("host.2.0");
        cmStep* other = new cmStep;
        other->get_ref("test");
        other->id("host.3.0");
        StepScheduleResult::setupScheduleResult(other);
        d.record(other);
        StepScheduleResult::storeGlobalScheduleText(9, "later");
        StepScheduleResult::transferScheduleResult(other);
        EXPECT_EQ(spelt(*step->schedule_result), want);
        other->rel_ref("test");
        step->rel_ref("test");
    }
}

// The handed-over record keeps machines of consecutive name ids with one id
// and one text together; each break must still read back where it was. Each
// case runs on a thread of its own, so its names are numbered from 0 in the
// order `met` gives, and is read back on this thread.
TEST(StepScheduleResultTest, AHandedOverRecordReadsBackEveryBreakInItsRuns) {
    // A machine's tasks-met figure (id 0), a refusal with a text, or,
    // without a machine, a step-wide text.
    struct Store {
        const char* machine;
        int id;
        const char* text;
    };
    struct Case {
        const char* what;
        std::vector<const char*> met;   // the names in the order the thread numbers them
        std::vector<Store> stores;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"one run", {"a", "b", "c", "d"},
         {{"a", 0, "0"}, {"b", 0, "0"}, {"c", 0, "0"}, {"d", 0, "0"}},
         {"a 0 0", "b 0 0", "c 0 0", "d 0 0"}},
        {"a different text", {"a", "b", "c", "d"},
         {{"a", 0, "0"}, {"b", 0, "0"}, {"c", 0, "1"}, {"d", 0, "0"}},
         {"a 0 0", "b 0 0", "c 0 1", "d 0 0"}},
        {"a different id, the same text", {"a", "b", "c"},
         {{"a", 0, "0"}, {"b", 723, "0"}, {"c", 0, "0"}},
         {"a 0 0", "b 723 0", "c 0 0"}},
        {"names out of order", {"a", "b", "c", "d"},
         {{"a", 0, "0"}, {"b", 0, "0"}, {"d", 0, "0"}, {"c", 0, "0"}, {"a", 723, "0"}},
         {"a 0 0", "b 0 0", "d 0 0", "c 0 0", "a 723 0"}},
        {"a repeated machine replacing its record", {"a", "b", "c"},
         {{"a", 0, "0"}, {"b", 0, "0"}, {"c", 0, "0"}, {"b", 0, "2"}},
         {"a 0 0", "b 0 2", "c 0 0"}},
        {"step-wide records between machine records", {"a", "b", "c"},
         {{nullptr, 0, "0"}, {"a", 0, "0"}, {"b", 0, "0"}, {nullptr, 717, "Not enough machines\n"},
          {nullptr, 717, "Not enough machines\n"}, {"c", 0, "0"}, {nullptr, 0, "0"}},
         {"- 0 0", "a 0 0", "b 0 0", "- 717 Not enough machines\n", "- 717 Not enough machines\n", "c 0 0",
          "- 0 0"}},
        {"an empty text", {"a", "b", "c"},
         {{"a", 723, ""}, {"b", 723, ""}, {"c", 723, "refused\n"}},
         {"a 723 ", "b 723 ", "c 723 refused\n"}},
        {"no record", {}, {}, {}},
    };
    auto store = [](const Store& s) {
        if (!s.machine)
            StepScheduleResult::storeGlobalScheduleText(s.id, s.text);
        else if (s.id == StepScheduleResult::TASKS_MET)
            StepScheduleResult::storeMachineTasksMet(s.machine, std::stoi(s.text));
        else
            StepScheduleResult::storeMachineResult(s.machine, s.id, "%s", s.text);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep* step = new cmStep;
        step->get_ref("test");
        std::vector<std::string> while_recorded;
        std::thread scheduler([&] {
            auto names = MachineNameTable::ofThisThread();
            for (const char* name : c.met) names->of(name);
            StepScheduleResult recording;
            {
                StepScheduleResult::Scope scope(recording);
                for (const Store& s : c.stores) store(s);
            }
            while_recorded = spelt(recording);
            StepScheduleResult::setupScheduleResult(step);
            for (const Store& s : c.stores) store(s);
            StepScheduleResult::transferScheduleResult(step);
        });
        scheduler.join();
        EXPECT_EQ(while_recorded, c.want);
        ASSERT_NE(step->schedule_result, nullptr);
        EXPECT_EQ(spelt(*step->schedule_result), c.want);
        EXPECT_EQ(step->schedule_result->size(), c.want.size());
        step->rel_ref("test");
    }
}

}  // namespace
