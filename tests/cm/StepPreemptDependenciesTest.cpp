/*
 * Checks which waiting steps Hard::initializeStepPreemptDependencies marks as preemptable by a
 * step later in its walk. The fixture configures five classes and files steps in the
 * system-preempted and global wait paths; the pass under test reads those paths and writes
 * might_be_preempted on the steps and lowest_preemptor_class_index on the classes. Positions run
 * through the preempted path first and then the idle one. Rows of the table test share the daemon
 * and its class records, so both paths and the indexes are cleared between them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecordsFixture.h"
#include "config/ClassRules.h"
#include "job/StepVars.h"
#include "records/ClassRec.h"
#include "scheduling/Hard.h"

namespace {

// Which waiting steps a step later in the cycle's walk may still preempt.
class StepPreemptDependenciesTest : public RecordsFixture {
protected:
    void SetUp() override {
        RecordsFixture::SetUp();
        // hi may preempt lo, top every class and self its own class, while lo and ds carry no rule
        // here.
        startWith("class hi {\n PREEMPT_CLASS = lo:ENOUGH:SUSPEND\n}\n"
                  "class top {\n PREEMPT_CLASS = allclasses:ENOUGH:SUSPEND\n}\n"
                  "class self {\n PREEMPT_CLASS = self:ENOUGH:SUSPEND\n}\n"
                  "class lo {\n}\nclass ds {\n}\n");
        // The configuration drops "data_stage" entries; a rule that still
        // names it (an older record) is logged and passed over.
        ClassRec* ds = record("ds");
        // The lists of a rule are parallel, so each gets exactly one entry; the null record stands
        // beside the name data_stage, which is no class of this configuration.
        ds->preempt_class = new PreemptClassRec;
        ds->preempt_class->preemptable_classname.insert_last(new string("data_stage"));
        ds->preempt_class->preemptable_classrec.insert_last(nullptr);
        ds->preempt_class->preemption_type.insert(PREEMPT_ENOUGH);
        ds->preempt_class->preemption_method.insert(CV_PREEMPT_SUSPEND);
    }
    void TearDown() override {
        // Each step is taken off both paths because queued does not tell which one holds it, and
        // this happens before the base fixture tears down.
        for (cmStep* s : queued) {
            daemon->systempreemptedpath.dequeue(s);
            daemon->globalwaitpath.dequeue(s);
        }
        RecordsFixture::TearDown();
    }
    ClassRec* record(const char* name) {
        ClassRec* rec = ClassRec::get(daemon->classpath, name);
        EXPECT_NE(rec, nullptr) << name;
        return rec;
    }

    // A waiting step: `where` 'P' system-preempted, 'I' idle; `flag` its
    // step-variables flag (0, data staging or scale-across).
    struct Waiting {
        char where;
        const char* cls;
        int flag;
        bool marked;
    };

    std::vector<cmStep*> enqueue(const std::vector<Waiting>& walk) {
        std::vector<cmStep*> made;
        for (const Waiting& w : walk) {
            // Numbers go on from the steps already queued, so ids and queue dates stay unique over
            // several calls: with two steps queued, the next is w.1.3 with date 3.
            const int n = static_cast<int>(queued.size()) + 1;
            cmStep* s = newStep(("w.1." + std::to_string(n)).c_str(),
                                w.where == 'P' ? Step::STATE_PREEMPTED : Step::STATE_IDLE);
            s->class_rec = record(w.cls);
            if (w.flag) s->stepVars().setFlag(w.flag, true);
            s->adj_q_date = n;  // queue order within each path
            // The flag starts as the opposite of the expected result, so a step the pass never
            // writes to fails the test.
            s->might_be_preempted = !w.marked;
            (w.where == 'P' ? daemon->systempreemptedpath : daemon->globalwaitpath).enqueue(s);
            queued.push_back(s);
            made.push_back(s);
        }
        return made;
    }
    void clearQueues() {
        for (cmStep* s : queued) {
            daemon->systempreemptedpath.dequeue(s);
            daemon->globalwaitpath.dequeue(s);
        }
        queued.clear();
        // The classes outlive a row; an index left by an earlier one, such as 2 on lo after a lo
        // step followed by a hi step, must not reach the next row.
        for (const char* name : {"hi", "top", "self", "lo", "ds"}) record(name)->lowest_preemptor_class_index = 0;
    }

    Hard hard;
    std::vector<cmStep*> queued;
};

constexpr int kStageIn = STEPVARS_FLAG_STAGE_IN_STEP;
constexpr int kStageOut = STEPVARS_FLAG_STAGE_OUT_STEP;
constexpr int kScaleAcross = STEPVARS_FLAG_SCALE_ACROSS;

TEST_F(StepPreemptDependenciesTest, MarksTheStepsALaterStepMayPreempt) {
    const struct {
        const char* what;
        std::vector<Waiting> walk;
        // One line is expected for each ds step in the walk: a single ds step gives 1, an idle and
        // a preempted one give 2.
        int data_stage_lines;
    } cases[] = {
        {"a preemptor before its victim leaves it unmarked", {{'I', "hi", 0, false}, {'I', "lo", 0, false}}, 0},
        {"a preemptor after its victim marks it", {{'I', "lo", 0, true}, {'I', "hi", 0, false}}, 0},
        {"data-staging and scale-across steps only through allclasses",
         {{'I', "lo", kStageIn, false}, {'I', "lo", kStageOut, false}, {'I', "lo", kScaleAcross, false},
          {'I', "lo", 0, true}, {'I', "hi", 0, false}},
         0},
        {"allclasses on the last step marks every earlier one",
         {{'I', "lo", kStageIn, true},
          {'I', "lo", kScaleAcross, true},
          {'P', "hi", 0, true},
          {'I', "ds", 0, true},
          {'I', "top", 0, false}},
         1},
        {"allclasses first marks nothing", {{'I', "top", 0, false}, {'I', "lo", 0, false}}, 0},
        {"a rule on an idle step marks a preempted step", {{'P', "lo", 0, true}, {'I', "hi", 0, false}}, 0},
        {"a rule on a preempted step never marks an idle one", {{'P', "hi", 0, false}, {'I', "lo", 0, false}}, 0},
        {"one numbering: the idle victim after the preempted preemptor",
         {{'P', "lo", 0, true}, {'P', "hi", 0, false}, {'I', "lo", 0, false}},
         0},
        {"a rule naming its own class never marks the step itself",
         {{'I', "self", 0, true}, {'I', "self", 0, false}},
         0},
        {"a rule naming only data_stage marks nothing, logged once per step",
         {{'I', "lo", 0, false}, {'I', "ds", 0, false}, {'P', "ds", 0, false}},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clearQueues();
        sink.clear();
        const std::vector<cmStep*> made = enqueue(c.walk);
        hard.initializeStepPreemptDependencies();
        for (size_t i = 0; i < made.size(); ++i) EXPECT_EQ(made[i]->might_be_preempted, c.walk[i].marked) << i;
        EXPECT_EQ(sink.count("Data staging steps cannot be preempted for ds"), c.data_stage_lines);
        // The null record of data_stage must be recognised by its name and not be reported as an
        // unresolved class.
        EXPECT_FALSE(sink.contains("*pclass==NULL"));
    }
}

TEST_F(StepPreemptDependenciesTest, ClassIndexIsThePositionOfItsLastPreemptor) {
    // Positions 1 (preempted, hi), 2 (idle, lo), 3 (idle, hi), 4 (idle, lo).
    enqueue({{'P', "hi", 0, false}, {'I', "lo", 0, true}, {'I', "hi", 0, false}, {'I', "lo", 0, false}});
    hard.initializeStepPreemptDependencies();
    // hi stands at 1 and 3 and the later position wins, so lo gets 3: the lo step at 2 lies before
    // it and is marked, the one at 4 is not. No step in the walk has a rule naming hi, which stays
    // 0.
    EXPECT_EQ(record("lo")->lowest_preemptor_class_index, 3);
    EXPECT_EQ(record("hi")->lowest_preemptor_class_index, 0);
    EXPECT_TRUE(queued[1]->might_be_preempted);
    EXPECT_FALSE(queued[3]->might_be_preempted);
}

TEST_F(StepPreemptDependenciesTest, NoWaitingStepsWriteNothing) {
    cmStep* outside = newStep("w.9.0");
    outside->class_rec = record("lo");
    // The step is in neither path. Its true flag and the index 7 would show it if the pass wrote
    // anything while both paths are empty.
    outside->might_be_preempted = true;
    record("lo")->lowest_preemptor_class_index = 7;
    hard.initializeStepPreemptDependencies();
    EXPECT_TRUE(outside->might_be_preempted);
    EXPECT_EQ(record("lo")->lowest_preemptor_class_index, 7);
    EXPECT_FALSE(sink.contains("computeStepPreemptDependencies"));
}

TEST_F(StepPreemptDependenciesTest, AnUnresolvedClassNameIsLoggedAndPassedOver) {
    ClassRec* hi = record("hi");
    // The record list of a rule whose name has no record holds null.
    hi->preempt_class->preemptable_classrec.destroy();
    // The name list still holds lo, so one null keeps both lists at the same length.
    hi->preempt_class->preemptable_classrec.insert_last(nullptr);
    std::vector<cmStep*> made = enqueue({{'I', "lo", 0, false}, {'I', "hi", 0, false}});
    hard.initializeStepPreemptDependencies();
    // The flag went in as true, so false shows that the pass cleared it and that the later hi step
    // did not mark it.
    EXPECT_FALSE(made[0]->might_be_preempted);
    EXPECT_EQ(sink.count("BF PR: computeStepPreemptDependencies() ERROR w.1.2 *pclass==NULL for hi!"), 1);
}

}  // namespace
