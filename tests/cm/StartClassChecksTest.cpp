/*
 * These tests check how START_CLASS limits decide whether a step may start on a machine, and which
 * reason the refusal leaves. A test loads class stanzas with startWith, gives a machine invented
 * task counts through machineWith, then asks checkStartClass and compares both its code and the
 * report text. The classes must be loaded first, because machines' class records and steps alike
 * take their ClassRec from the daemon's class path. The report is shared between checks, so it is
 * read after each one whose reason matters. The last test works on StartClassRec rules directly,
 * without a machine or a step.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <string>

#include "RecordsFixture.h"
#include "machines/cmMachine.h"
#include "records/RunClassRec.h"
#include "scheduling/Hard.h"
#include "steps/cmStep.h"
#include "job/Node.h"

namespace {

// batch: at most 4 tasks of all classes but tiny, fewer than 2 of small;
// the cluster: fewer than 1 small task and 3 free tasks for every class.
constexpr const char* kClasses =
    "class batch {\n START_CLASS = allclasses:4 small:2\n START_CLASS_EXCEPT = tiny\n}\n"
    "class small {\n}\nclass tiny {\n}\nclass free {\n}\n"
    "class allclasses {\n START_CLASS = small:1 free:3\n}\n";

// The tasks of one class on a machine over the current window, and what the
// steps under test would add.
struct Tasks {
    // Becomes the real part of the class's counter, which checkStartClass weighs whether or not
    // requirements are included.
    int running = 0;
    // Becomes the requirement part of the counter; it counts toward a limit only when the check is
    // called with requirements included.
    int required = 0;
};

// Builds the two sides of a check, a machine with chosen counts and a step of a chosen class, and
// reads back the reasons.
class StartClassChecksTest : public RecordsFixture {
protected:
    // A machine with a run class record of each class given; its total is
    // the sum of theirs.
    cmMachine* machineWith(const char* name, const std::map<std::string, Tasks>& classes) {
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
        m->rel_ref("test");   // the table keeps it
        // Rows reuse the machine name, so records left from an earlier row would count in the next
        // one if the tree were not emptied.
        m->runclasstree.clear();
        int running = 0, required = 0;
        for (const auto& [cname, t] : classes) {
            auto rec = std::make_unique<RunClassRec>(daemon->classpath.do_get(const_cast<char*>(cname.c_str())));
            rec->_count.setReal(t.running);
            rec->_count.increaseRequirement(t.required);
            m->runclasstree[cname] = std::move(rec);
            running += t.running;
            required += t.required;
        }
        // The machine's counter outlives a call, and increaseRequirement adds to what is there, so
        // the requirement is reset first. The per-class counters above belong to new records and
        // need no reset. With batch {3,0} and tiny {5,0} the total is 8 running, of which the
        // batch rule's allclasses limit must see only 3.
        m->tasks_running.setReal(running);
        m->tasks_running.resetRequirement();
        m->tasks_running.increaseRequirement(required);
        return m;
    }
    cmStep* stepOfClass(const char* id, const char* cname) {
        cmStep* step = newStep(id);
        step->class_rec = daemon->classpath.do_get(const_cast<char*>(cname));
        return step;
    }
    // Takes the report as it stands. The tests rely on a read leaving nothing behind: each row
    // expects its own reason alone, or an empty string.
    static std::string reasons() {
        string out;
        SchedulingReasons::getReport(out);
        return out.data();
    }

    Hard hard;
};

// A limit refuses once the count reaches it: 3 tasks pass allclasses:4 and 4 do not, and with
// requirements 2 running plus 2 required make 4. Where two limits are reached the reason shows
// which is weighed first: 2 small tasks reach both the class's small:2 and the cluster's small:1,
// and the class's is reported.
TEST_F(StartClassChecksTest, TheClassAndClusterLimitsAgainstTheTasksOnTheMachine) {
    startWith(kClasses);
    // Drops whatever loading the classes may have reported, so that the first row is compared with
    // its own reason only.
    reasons();
    struct Row {
        const char* what;
        const char* step_class;
        std::map<std::string, Tasks> machine;
        bool include_requirements;
        const char* reason;   // null: the step may start
    } rows[] = {
        {"nothing runs", "batch", {{"batch", {}}, {"small", {}}}, false, nullptr},
        {"three tasks are below allclasses 4", "batch", {{"batch", {3, 0}}}, false, nullptr},
        {"four of the step's own class reach it", "batch", {{"batch", {4, 0}}}, false,
         "Step s cannot run on machine m because of the START_CLASS[batch] constraint of 4 for \"allclasses\". "
         "Total tasks running = 4, req = 0."},
        {"the excepted class does not count", "batch", {{"batch", {3, 0}}, {"tiny", {5, 0}}}, false, nullptr},
        {"two small tasks reach the class's small:2 before the cluster's small:1", "batch", {{"small", {2, 0}}},
         false,
         "Step s cannot run on machine m because of the START_CLASS[batch] constraint of 2 for class small. "
         "Class small tasks running = 2, req = 0."},
        {"one small task reaches the cluster's small:1", "batch", {{"small", {1, 0}}}, false,
         "Step s cannot run on machine m because of the START_CLASS[\"allclasses\"] constraint of 1 for class "
         "small. Class small tasks running = 1, req = 0."},
        {"a required small task counts only when asked: not asked", "batch", {{"small", {0, 1}}}, false, nullptr},
        {"... asked", "batch", {{"small", {0, 1}}}, true,
         "Step s cannot run on machine m because of the START_CLASS[\"allclasses\"] constraint of 1 for class "
         "small. Class small tasks running = 0, req = 1."},
        {"required tasks count under allclasses too", "batch", {{"batch", {2, 2}}}, true,
         "Step s cannot run on machine m because of the START_CLASS[batch] constraint of 4 for \"allclasses\". "
         "Total tasks running = 2, req = 2."},
        {"the cluster's rule never counts the step's own class", "free", {{"free", {5, 0}}}, false, nullptr},
        {"but limits it by another class", "free", {{"free", {0, 0}}, {"small", {1, 0}}}, false,
         "Step s cannot run on machine m because of the START_CLASS[\"allclasses\"] constraint of 1 for class "
         "small. Class small tasks running = 1, req = 0."},
        {"a class the machine has no record of is skipped", "batch", {{"batch", {3, 0}}}, true, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        cmMachine* m = machineWith("m", r.machine);
        cmStep* step = stepOfClass("s", r.step_class);
        // The check answers 0 when the step may start and -1 when a limit refuses it, so a null
        // reason stands for both 0 and an empty report.
        EXPECT_EQ(hard.checkStartClass(step, m, r.include_requirements), r.reason ? -1 : 0);
        EXPECT_EQ(reasons(), r.reason ? r.reason : "");
    }
}

// The form without a machine argument goes through the machines of the step's nodes. One small
// task on "full" reaches the cluster's small:1 and refuses the whole step, though ok1 and ok2,
// with one batch task each, are below every limit.
TEST_F(StartClassChecksTest, OneReasonForManyMachinesAndTheStepFormStopsAtTheFirstRefusal) {
    startWith(kClasses);
    reasons();
    cmStep* step = stepOfClass("s", "batch");
    EXPECT_EQ(hard.checkStartClass(step, true), 0) << "no machine assigned";
    machineWith("ok1", {{"batch", {1, 0}}});
    machineWith("full", {{"small", {1, 0}}});
    machineWith("ok2", {{"batch", {1, 0}}});
    auto* first = new Node;
    first->addMachine("ok1");
    step->addNode(first);
    EXPECT_EQ(hard.checkStartClass(step, true), 0);
    auto* second = new Node;
    second->addMachine("full");
    second->addMachine("ok2");
    step->addNode(second);
    EXPECT_EQ(hard.checkStartClass(step, true), -1);
    // The same refusal is asked for twice on purpose: the code is -1 again, but the report below
    // must hold the sentence once.
    EXPECT_EQ(hard.checkStartClass(step, true), -1);
    EXPECT_EQ(reasons(),
              "Step s cannot run on machine full because of the START_CLASS[\"allclasses\"] constraint of 1 for "
              "class small. Class small tasks running = 1, req = 0.")
        << "listed once";
}

// Whichever of the class and the cluster has a rule, that rule is weighed:
// a class without one on a cluster without one passes however busy the
// machine, and either rule alone refuses.
TEST_F(StartClassChecksTest, TheRuleOfTheClassOrOfTheClusterAloneRefusesAndNeitherPasses) {
    struct Row {
        const char* what;
        const char* classes;
        const char* reason;   // null: the step may start
    } rows[] = {
        {"no rule", "class batch {\n}\nclass small {\n}\n", nullptr},
        {"the class's rule alone", "class batch {\n START_CLASS = small:2\n}\nclass small {\n}\n",
         "Step s cannot run on machine m because of the START_CLASS[batch] constraint of 2 for class small. "
         "Class small tasks running = 50, req = 50."},
        {"the cluster's rule alone",
         "class batch {\n}\nclass small {\n}\nclass allclasses {\n START_CLASS = small:1\n}\n",
         "Step s cannot run on machine m because of the START_CLASS[\"allclasses\"] constraint of 1 for class "
         "small. Class small tasks running = 50, req = 50."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row needs its own class configuration, so the fixture is rebuilt inside the test.
        // TearDown comes first because the framework has already run SetUp, and ending on SetUp
        // leaves a live fixture for the framework's final TearDown. Machines and steps must be
        // fetched again after this point; the hard member is not rebuilt.
        TearDown();
        SetUp();
        startWith(r.classes);
        reasons();
        // With requirements included each class counts 50 + 50 = 100 tasks, far over either small
        // limit, so a pass can only mean that no rule applied.
        cmMachine* m = machineWith("m", {{"batch", {50, 50}}, {"small", {50, 50}}});
        EXPECT_EQ(hard.checkStartClass(stepOfClass("s", "batch"), m, true), r.reason ? -1 : 0);
        EXPECT_EQ(reasons(), r.reason ? r.reason : "");
    }
}

TEST_F(StartClassChecksTest, TheLimitsARuleSetsForAllClassesAndForAClass) {
    startWith(kClasses);
    auto fill = [](StartClassRec& rec, std::initializer_list<std::pair<const char*, int>> entries) {
        // Names and values are two parallel lists matched by position, so each pass must add one
        // entry to both.
        for (auto [name, value] : entries) {
            rec.startclass_constraint_name.insert_last(new string(name));
            rec.startclass_constraint_val.insert(value);
        }
    };
    // In "later" the second small entry replaces 2 with 3, and ALLCLASSES in capitals still sets
    // the limit for all classes to 5.
    StartClassRec rule, later, only_small;
    fill(rule, {{"allclasses", 4}, {"small", 2}});
    fill(later, {{"small", 2}, {"ALLCLASSES", 5}, {"small", 3}});
    fill(only_small, {{"small", 2}});
    ClassRec* small = daemon->classpath.do_get(const_cast<char*>("small"));
    ClassRec* free = daemon->classpath.do_get(const_cast<char*>("free"));
    struct Row {
        StartClassRec* rule;
        ClassRec* cls;
        bool matched;
        int all, own;
    } rows[] = {
        {&rule, small, true, 4, 2},
        {&later, small, true, 5, 3},   // a later entry wins
        {&rule, free, true, 4, 0x7fffffff},
        {&only_small, free, false, 0x7fffffff, 0x7fffffff},
        {nullptr, small, false, 0x7fffffff, 0x7fffffff},
    };
    for (const Row& r : rows) {
        // Both start at 0, which no row expects, so the call has to write them even when it
        // returns false. A limit the rule does not set comes back as 0x7fffffff, the largest
        // 32-bit int, which leaves that count in effect unlimited. One limit found is enough for a
        // match: "free" matches the first rule through allclasses alone.
        int all = 0, own = 0;
        EXPECT_EQ(Scheduler::getStartClassConstraints(r.rule, r.cls, all, own), r.matched);
        EXPECT_EQ(all, r.all);
        EXPECT_EQ(own, r.own);
    }
}

}  // namespace
