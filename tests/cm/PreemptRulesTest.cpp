/*
 * Checks which step may preempt which under the PREEMPT_CLASS entries that SetUp configures. Steps
 * are built in named classes, alone or tied together as a coscheduled job, and are then asked
 * directly for the rule, for whether they can preempt at all, and to switch flags across their
 * unit. The fixture remembers the jobs and members it links, because TearDown has to undo those
 * links before the base fixture is torn down.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/thread/RASRecord.h"
#include "RecordsFixture.h"
#include "config/ClassRules.h"
#include "job/StepVars.h"
#include "records/ClassRec.h"
#include "steps/cmJob.h"
#include "thread/RASModule.h"

namespace {

// Which step may preempt which, by the preempt-class rules of their classes.
class PreemptRulesTest : public RecordsFixture {
protected:
    void SetUp() override {
        RecordsFixture::SetUp();
        // Class a lists b ahead of allclasses, so b gets ENOUGH with USER_HOLD while c falls
        // through to ALL with REMOVE. Classes b, c, p and q carry no entries and so can only be
        // preempted.
        startWith("class a {\n PREEMPT_CLASS = b:ENOUGH:USER_HOLD allclasses:ALL:REMOVE\n}\n"
                  "class v {\n PREEMPT_CLASS = p:ENOUGH:VACATE\n}\n"
                  "class s {\n PREEMPT_CLASS = p:ALL:SUSPEND\n}\n"
                  "class o {\n PREEMPT_CLASS = p:ENOUGH:SUSPEND\n}\n"
                  "class b {\n}\nclass c {\n}\nclass p {\n}\nclass q {\n}\n");
    }
    void TearDown() override {
        // Steps drop their job pointer first, so none still points at a job that the release below
        // may destroy.
        for (cmStep* s : members) s->cm_job = nullptr;
        for (cmJob* job : jobs) job->rel_ref("test");
        RecordsFixture::TearDown();
    }
    cmStep* of(const char* cls_name, const char* id) {
        cmStep* step = newStep(id, Step::STATE_RUNNING);
        step->class_rec = ClassRec::get(daemon->classpath, cls_name);
        // A missing class is reported without stopping the test; the step is still returned, with
        // a null class_rec.
        EXPECT_NE(step->class_rec, nullptr) << cls_name;
        return step;
    }
    // A coscheduled job of steps of the given classes.
    std::vector<cmStep*> coscheduled(const std::vector<const char*>& classes, const char* id) {
        auto* job = new cmJob;
        // This reference is the one TearDown releases.
        job->get_ref("test");
        job->id(id);
        jobs.push_back(job);
        std::vector<cmStep*> unit;
        for (size_t k = 0; k < classes.size(); ++k) {
            // Ids count from 0 in class order: {"a", "c"} under "cp3" gives cp3.0 and cp3.1.
            cmStep* s = of(classes[k], (std::string(id) + "." + std::to_string(k)).c_str());
            s->stepVars().setFlag(STEPVARS_FLAG_COSCHEDULE, true);
            job->addStep(s);
            s->cm_job = job;
            members.push_back(s);
            unit.push_back(s);
        }
        return unit;
    }
    std::vector<cmJob*> jobs;
    std::vector<cmStep*> members;
};

TEST_F(PreemptRulesTest, TheFirstMatchingEntryOfTheClassGivesTheRule) {
    const struct {
        const char* what;
        const char* preemptor;
        const char* preempted;
        bool found;
        int rule, method;
    } cases[] = {
        {"the named class", "a", "b", true, PREEMPT_ENOUGH, CV_PREEMPT_USER_HOLD},
        {"allclasses", "a", "c", true, PREEMPT_ALL, CV_PREEMPT_REMOVE},
        {"never its own class", "a", "a", false, -1, -1},
        {"a class without rules", "b", "c", false, -1, -1},
        {"no entry for the class", "v", "q", false, -1, -1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep* s = of(c.preemptor, ("r.1." + std::to_string(++n)).c_str());
        cmStep* p = of(c.preempted, ("r.2." + std::to_string(n)).c_str());
        // The rows without a rule expect -1 back, so a refusal that filled in a rule or method
        // would fail here.
        int rule = -1, method = -1;
        EXPECT_EQ(s->getPreemptRuleForSingleStep(p, rule, method), c.found);
        EXPECT_EQ(rule, c.rule);
        EXPECT_EQ(method, c.method);
        // Two steps that are not coscheduled: the combined rule is the single one.
        int combined_rule = -1, combined_method = -1;
        EXPECT_EQ(s->getPreemptRuleForStep(p, combined_rule, combined_method), c.found);
        if (c.found) {
            EXPECT_EQ(combined_rule, c.rule);
            EXPECT_EQ(combined_method, c.method);
            int type_only = -1;
            EXPECT_TRUE(s->getPreemptRuleForStep(p, type_only));
            EXPECT_EQ(type_only, c.rule);
        }
    }
}

// A coscheduled unit preempts only when each of its steps may preempt each
// step of the other unit, with the dominant type and method.
TEST_F(PreemptRulesTest, ACoscheduledUnitTakesTheDominantRuleOfAllItsPairs) {
    // v against p gives ENOUGH with VACATE, s against p gives ALL with SUSPEND. The unit's answer
    // takes ALL from s and VACATE from v, so type and method are chosen separately.
    const std::vector<cmStep*> unit = coscheduled({"v", "s"}, "co1");
    cmStep* p = of("p", "pp.1.0");
    int rule = -1, method = -1;
    EXPECT_TRUE(unit[0]->getPreemptRuleForStep(p, rule, method));
    EXPECT_EQ(rule, PREEMPT_ALL);
    EXPECT_EQ(method, CV_PREEMPT_VACATE);

    // One step of the preempted unit that one preemptor cannot preempt
    // fails the whole unit.
    const std::vector<cmStep*> preempted = coscheduled({"p", "q"}, "co2");
    // Both v and s have an entry for p but none for q, so asking about the p step still fails.
    EXPECT_FALSE(unit[0]->getPreemptRuleForStep(preempted[0], rule, method));
    // Here the preempting side fails: o may preempt p, but its partner b has no rules.
    const std::vector<cmStep*> weaker = coscheduled({"o", "b"}, "co3");
    EXPECT_FALSE(weaker[0]->getPreemptRuleForStep(p, rule, method));
}

TEST_F(PreemptRulesTest, AStepWithoutRulesCannotPreemptAndTheRecordNamesIt) {
    cmStep* with = of("a", "cp.1.0");
    cmStep* without = of("b", "cp.2.0");
    EXPECT_TRUE(with->canPreempt());
    // The marker text shows whether canPreempt writes the message; it must survive while no RAS
    // module is installed.
    without->cycleRecordsForWrite()._extraRASMsg = "kept";
    EXPECT_FALSE(without->canPreempt());
    EXPECT_EQ(std::string(without->cycleRecords()._extraRASMsg.data()), "kept") << "dispatching records are off";

    const std::string path = dir + "/CM.RAS";
    auto* ras = new RASModule(path.c_str(), rastest::kQueueForEveryRecord, 0, "", "", "w");
    ras->processTraceFlags("DP");
    // From here the same refusal replaces the marker with the step's id.
    RASModule::setDefRASModule(ras);
    EXPECT_FALSE(without->canPreempt());
    EXPECT_EQ(std::string(without->cycleRecords()._extraRASMsg.data()), "cp.2.0");
    const std::vector<cmStep*> unit = coscheduled({"a", "c"}, "cp3");
    EXPECT_FALSE(unit[0]->canPreempt());
    // The message is read from the step that was asked, cp3.0, yet names its partner.
    EXPECT_EQ(std::string(unit[0]->cycleRecords()._extraRASMsg.data()), "cp3.1")
        << "the coscheduled step without rules";
    // The default module is shared by the process, so it is unset before later tests run.
    RASModule::setDefRASModule(nullptr);
}

TEST_F(PreemptRulesTest, TryPreemptionChangesOnlyPreemptedCoscheduledSteps) {
    const std::vector<cmStep*> unit = coscheduled({"b", "c"}, "tp");
    // Only the first step is PREEMPTED; the second stays RUNNING, as of() made it.
    unit[0]->state(Step::STATE_PREEMPTED);
    unit[0]->turnOnTryPreemptionOnCoscheduleStep();
    EXPECT_TRUE(unit[0]->try_preemption);
    EXPECT_FALSE(unit[1]->try_preemption);
    // Called on the second step, this reaches both, whatever their state.
    unit[1]->turnOnScheduleForNowOnCoscheduleStep();
    EXPECT_TRUE(unit[0]->schedule_for_now && unit[1]->schedule_for_now);
    // Set by hand so that the turn-off below can be seen to skip a running step.
    unit[1]->try_preemption = true;
    unit[0]->turnOffTryPreemptionOnCoscheduleStep();
    EXPECT_FALSE(unit[0]->try_preemption);
    EXPECT_TRUE(unit[1]->try_preemption);
    unit[0]->turnOffScheduleForNowOnCoscheduleStep();
    EXPECT_FALSE(unit[0]->schedule_for_now || unit[1]->schedule_for_now);
}

}  // namespace
