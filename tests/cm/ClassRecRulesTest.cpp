/*
 * Feeds class stanzas to a daemon and checks how the class names in their preempt and start-class
 * rules get paired with class records. The tests make records through get(), through a machine's
 * initiators or through handleSighup(), and look them up with find(), which creates nothing.
 * preempt_of() and start_of() flatten a record's rules into one string, so one comparison covers
 * names, numbers, order and the record behind each name. The outcome depends on order: a preempt
 * rule creates the records it names, while a start-class constraint finds just those that exist by
 * then.
 */
#include <gtest/gtest.h>

#include <string>

#include "RecordsFixture.h"
#include "RunPolicyText.h"
#include "machines/cmMachine.h"
#include "thread/LockTrace.h"

namespace {

const char* const kNoDelay = "MAX_CM_CYCLE_DELAY = 0\n";

class ClassRecRulesTest : public RecordsFixture {
protected:
    ClassRec* get(const char* name) { return ClassRec::get(daemon->classpath, name); }
    // Returns nullptr for a class without a record, which lets a test prove that nothing has made
    // one yet; get() would make it and spoil the check.
    ClassRec* find(const char* name) { return daemon->classpath.do_find(const_cast<char*>(name)); }
    int occurrences(const std::string& text) const {
        const std::string all = sink.text();
        int n = 0;
        // Moves on by one character after a hit, so overlapping matches count too.
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
};

// "name:type:method:priority>record ..." ("-" for no record).
std::string preempt_of(const ClassRec* rec) {
    // An empty string means that the record has no preempt rule at all, which the tests tell apart
    // from a rule with entries.
    if (!rec->preempt_class) return "";
    PreemptClassRec& rule = *rec->preempt_class;
    // Names and records sit in two lists that are walked in step with separate cursors. An
    // unresolved name must therefore still hold a slot, with a null record, or the later pairs
    // would shift.
    EXPECT_EQ(rule.preemptable_classrec.size(), rule.preemptable_classname.size());
    std::string out;
    UiList<string>::cursor_t names = nullptr;
    UiList<ClassRec>::cursor_t records = nullptr;
    for (int i = 0; i < rule.preemptable_classname.size(); ++i) {
        const string* name = rule.preemptable_classname.next(names);
        const ClassRec* named = rule.preemptable_classrec.next(records);
        out += std::string(i ? " " : "") + name->data() + ":" + std::to_string(rule.preemption_type[i]) + ":" +
               std::to_string(rule.preemption_method[i]) + ":" + std::to_string(rule.preemption_priority[i]) + ">" +
               (named ? named->name : "-");
    }
    return out;
}

// "name:value>record ... / exception ...".
std::string start_of(const ClassRec* rec) {
    // No rule gives an empty string, while a rule without constraints or exceptions would still
    // give " /".
    if (!rec->start_class) return "";
    StartClassRec& rule = *rec->start_class;
    std::string out;
    UiList<string>::cursor_t names = nullptr;
    UiList<ClassRec>::cursor_t records = nullptr;
    for (int i = 0; i < rule.startclass_constraint_name.size(); ++i) {
        const string* name = rule.startclass_constraint_name.next(names);
        const ClassRec* named = rule.startclass_constraint_rec.next(records);
        out += std::string(i ? " " : "") + name->data() + ":" + std::to_string(rule.startclass_constraint_val[i]) +
               ">" + (named ? named->name : "-");
    }
    out += " /";
    UiList<string>::cursor_t except = nullptr;
    for (int i = 0; i < rule.startclass_exception_name.size(); ++i)
        out += std::string(" ") + rule.startclass_exception_name.next(except)->data();
    return out;
}

// The record of "existing" is made before the rows are checked, because the start-class constraint
// of "stager" does not create it and would otherwise have nothing to resolve to.
TEST_F(ClassRecRulesTest, RulesReadFromTheConfigurationResolveToClassRecords) {
    startWith(std::string(kNoDelay) +
              "class big {\n"
              " PREEMPT_CLASS = data_stage:ALL:SUSPEND small:ENOUGH:VACATE DATA_STAGE:ALL:REMOVE "
              "allclasses:ALL:SYSTEM_HOLD\n"
              " START_CLASS = ALLCLASSES:5 small:2 ghost:1\n"
              " START_CLASS_EXCEPT = tiny data_stage\n"
              "}\n"
              "class stager {\n PREEMPT_CLASS = data_stage:ALL:USER_HOLD\n START_CLASS = existing:3\n}\n"
              "class existing {\n}\n");
    get("existing");
    struct Row {
        const char* cls;
        const char* preempt;
        const char* start;
        int preempt_dangling, start_dangling;
    };
    // Read "small:1:1:1" as type ENOUGH (1), method VACATE (1), priority 1. The priority is the
    // place in the configured list: data_stage used up 0 before it was dropped. ALL is type 0;
    // REMOVE and SYSTEM_HOLD are methods 2 and 3. In the start rule ALLCLASSES has no record yet
    // does not count as dangling, while ghost does.
    const Row rows[] = {
        // data_stage dropped but counted in the priorities; DATA_STAGE in
        // capitals is an ordinary class; "allclasses" has no record.
        {"big", "small:1:1:1>small DATA_STAGE:0:2:2>DATA_STAGE allclasses:0:3:3>-",
         "ALLCLASSES:5>- small:2>small ghost:1>- / tiny data_stage", 0, 1},
        // A rule whose only entry is data_stage is no rule.
        {"stager", "", "existing:3>existing /", 0, 0},
        {"existing", "", "", 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.cls);
        // For "big" this call makes the record and those its preempt rule names, which is why
        // "small" in its start rule already has a record to point to.
        ClassRec* rec = get(r.cls);
        EXPECT_EQ(preempt_of(rec), r.preempt);
        EXPECT_EQ(start_of(rec), r.start);
        EXPECT_EQ(rec->preempt_dangling_name, r.preempt_dangling);
        EXPECT_EQ(rec->startclass_dangling_name, r.start_dangling);
    }
    EXPECT_NE(find("small"), nullptr) << "a preempt rule creates the records it names";
    EXPECT_EQ(find("ghost"), nullptr) << "a start-class constraint creates none";
    EXPECT_TRUE(find("DATA_STAGE")->data_stage) << "the data-staging class ignores case";
}

// Following the names from "a" leads to b, from there to c, and from c back to a and b; "a" also
// names itself. Making the records has to stop at a class that already has one, or it would not
// end.
TEST_F(ClassRecRulesTest, PreemptRulesThatNameEachOtherEnd) {
    startWith(std::string(kNoDelay) +
              "class a {\n PREEMPT_CLASS = b:ALL:SUSPEND a:ALL:SUSPEND\n}\n"
              "class b {\n PREEMPT_CLASS = c:ENOUGH:VACATE\n}\n"
              "class c {\n PREEMPT_CLASS = a:ALL:REMOVE b:ALL:REMOVE\n START_CLASS = a:1\n}\n");
    // Counted before the first get(), so records that exist from startup do not blur the expected
    // growth of three.
    const int before = daemon->classpath.count();
    ClassRec* a = get("a");
    ASSERT_EQ(daemon->classpath.count(), before + 3) << "each class of the cycle gets one record";
    ClassRec* b = find("b");
    ClassRec* c = find("c");
    ASSERT_TRUE(b && c);
    EXPECT_EQ(preempt_of(a), "b:0:0:0>b a:0:0:1>a");
    EXPECT_EQ(preempt_of(b), "c:1:1:0>c");
    EXPECT_EQ(preempt_of(c), "a:0:2:0>a b:0:2:1>b");
    EXPECT_EQ(start_of(c), "a:1>a /") << "records made on the way are there for the start-class constraints";
    for (ClassRec* rec : {a, b, c}) EXPECT_EQ(rec->preempt_dangling_name + rec->startclass_dangling_name, 0);
}

// A class first named by a machine's initiators gets its record with its
// rules resolved at once, not at the next reconfiguration.
TEST_F(ClassRecRulesTest, AClassRecordMadeForAMachinesInitiatorsHasItsRulesResolved) {
    startWith(std::string(kNoDelay) +
              "class big {\n PREEMPT_CLASS = small:ENOUGH:VACATE\n START_CLASS = small:2\n}\n"
              "class small {\n}\n");
    // Guards the premise: if "big" already had a record, the test would not show that the
    // initiators make it.
    ASSERT_EQ(find("big"), nullptr);
    auto* m = dynamic_cast<cmMachine*>(Machine::get_machine("node1"));
    ASSERT_NE(m, nullptr);
    // The run policy and the initiators are both changed under the machine's write lock. The
    // policy has to come first, since it is what names class "big" for set_initiators().
    lockMachineWrite(m->machine_lock(), "node1", __PRETTY_FUNCTION__, __LINE__);
    ASSERT_TRUE(m->set_run_policy(runPolicy("S:2:0 C:big:2:0:0")));
    m->set_initiators();
    unlockMachine(m->machine_lock(), "node1", __PRETTY_FUNCTION__, __LINE__);
    ClassRec* big = find("big");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(preempt_of(big), "small:1:1:0>small");
    // "small" resolves here although a start-class constraint creates no record, because the
    // preempt rule of the same class has made it.
    EXPECT_EQ(start_of(big), "small:2>small /");
    EXPECT_EQ(big->preempt_dangling_name + big->startclass_dangling_name, 0);
    // The class tree is emptied while the machine is still referenced; the reference goes last,
    // after the final use of m.
    m->runclasstree.clear();
    m->rel_ref(nullptr);
}

// The reconfiguration's scan of the class tree reads rules that name classes
// without records; the records come after the scan, so every record is
// reconfigured once and the new ones exist with their rules resolved.
TEST_F(ClassRecRulesTest, ReconfigurationCreatesTheNamedRecordsAfterItsScan) {
    std::string classes;
    for (int i = 0; i < 40; ++i) classes += "class old" + std::to_string(i) + " {\n}\n";
    startWith(std::string(kNoDelay) + classes);
    for (int i = 0; i < 40; ++i) get(("old" + std::to_string(i)).c_str());
    // Taken after the forty old records exist, so the later difference counts just the records
    // that the reconfiguration adds.
    const int before = daemon->classpath.count();

    std::string rules;
    for (int i = 0; i < 40; ++i) {
        const std::string n = std::to_string(i);
        // The old classes form a ring through (i + 1) % 40, so old39 names old0. Each rule thus
        // mixes two names without a record with one that has a record and is itself being
        // reconfigured.
        rules += "class old" + n + " {\n PREEMPT_CLASS = new" + n + "a:ALL:SUSPEND new" + n + "b:ALL:VACATE old" +
                 std::to_string((i + 1) % 40) + ":ENOUGH:REMOVE\n START_CLASS = new" + n + "a:2\n}\n";
        // The third new class is named by the first new class and not by an old one, so its record
        // appears only if the rules of a freshly made record are followed as well.
        rules += "class new" + n + "a {\n PREEMPT_CLASS = new" + n + "c:ALL:SUSPEND\n}\n";
    }
    writeConfig(std::string(kNoDelay) + rules);
    // Drops what startup logged, so the count of reconfig lines below belongs to this one
    // reconfiguration.
    sink.clear();
    daemon->handleSighup();

    // Each i adds three records: the a and b classes named by the old class, and the c class named
    // by a.
    EXPECT_EQ(daemon->classpath.count(), before + 3 * 40);
    for (int i = 0; i < 40; ++i) {
        const std::string n = std::to_string(i);
        SCOPED_TRACE("old" + n);
        // The newline ends the searched name; without it "old1" would also match the lines of
        // old10 to old19.
        EXPECT_EQ(occurrences("ClassRec::reconfig:: class name = old" + n + "\n"), 1);
        ClassRec* old = find(("old" + n).c_str());
        EXPECT_EQ(preempt_of(old), "new" + n + "a:0:0:0>new" + n + "a new" + n + "b:0:1:1>new" + n + "b old" +
                                       std::to_string((i + 1) % 40) + ":1:2:2>old" + std::to_string((i + 1) % 40));
        EXPECT_EQ(start_of(old), "new" + n + "a:2>new" + n + "a /");
        EXPECT_EQ(old->preempt_dangling_name + old->startclass_dangling_name, 0);
        ClassRec* made = find(("new" + n + "a").c_str());
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(preempt_of(made), "new" + n + "c:0:0:0>new" + n + "c") << "a new record's own rule is resolved";
    }
}

TEST_F(ClassRecRulesTest, ReconfigurationReplacesTheRulesInPlace) {
    startWith(std::string(kNoDelay) +
              "class batch {\n PREEMPT_CLASS = x:ALL:SUSPEND\n START_CLASS = allclasses:3\n}\n");
    ClassRec* batch = get("batch");
    // The fixture already holds the record of "batch" as cls, and get() must return that one and
    // not a second.
    ASSERT_EQ(batch, cls);
    EXPECT_EQ(preempt_of(batch), "x:0:0:0>x");
    EXPECT_EQ(start_of(batch), "allclasses:3>- /");

    struct Step {
        const char* config;
        const char* preempt;
        const char* start;
        int start_dangling;
    };
    // The steps build on each other in one daemon. The first swaps the order of x and y and so
    // their priorities, and leaves "nobody" dangling. The second drops the preempt rule but can
    // still resolve x, whose record remains from before, and the dangling mark must fall back to
    // 0. The last removes both rules.
    const Step steps[] = {
        {"class batch {\n PREEMPT_CLASS = y:ENOUGH:USER_HOLD x:ALL:VACATE\n START_CLASS = nobody:1\n}\n",
         "y:1:4:0>y x:0:1:1>x", "nobody:1>- /", 1},
        {"class batch {\n START_CLASS = x:4\n START_CLASS_EXCEPT = y\n}\n", "", "x:4>x / y", 0},
        {"class batch {\n}\n", "", "", 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.config);
        writeConfig(std::string(kNoDelay) + s.config);
        daemon->handleSighup();
        // The address must not change, because others keep it, as a step does in class_rec.
        ASSERT_EQ(find("batch"), batch) << "the record stays; its rules are replaced";
        EXPECT_EQ(preempt_of(batch), s.preempt);
        EXPECT_EQ(start_of(batch), s.start);
        EXPECT_EQ(batch->preempt_dangling_name, 0);
        EXPECT_EQ(batch->startclass_dangling_name, s.start_dangling);
    }
}

}  // namespace
