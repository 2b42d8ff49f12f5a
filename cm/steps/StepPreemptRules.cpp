// Which running step a step may preempt, and how, by the preempt-class
// rules of their classes. Coscheduled steps count as one unit: a rule holds
// for the unit only when it holds for each of its steps.

#include <cstring>
#include <vector>

#include "cmJob.h"
#include "cmStep.h"
#include "config/ClassRules.h"
#include "job/StepVars.h"
#include "records/ClassRec.h"
#include "thread/RASModule.h"

namespace {

// Higher dominates.
int rule_precedence(int type) { return type == PREEMPT_ALL ? 1 : 0; }

// A higher rank is the harsher method: remove beats vacate, vacate beats system hold, then user
// hold. Suspend has no case of its own and falls to 0, so it survives a merge only when no other
// ranked method was met.
int method_precedence(int method) {
    switch (method) {
        case CV_PREEMPT_VACATE: return 3;
        case CV_PREEMPT_REMOVE: return 4;
        case CV_PREEMPT_SYS_HOLD: return 2;
        case CV_PREEMPT_USER_HOLD: return 1;
        default: return 0;
    }
}

// Rule and method are maximised apart, so the result can pair the rule of one step with the method
// of another: PREEMPT_ENOUGH with remove, merged with PREEMPT_ALL with system hold, gives
// PREEMPT_ALL with remove. On a tie the earlier value stays.
void merge(int& rule, int& method, int new_rule, int new_method) {
    if (rule_precedence(new_rule) > rule_precedence(rule)) rule = new_rule;
    if (method_precedence(new_method) > method_precedence(method)) method = new_method;
}

// The coscheduled steps of the step's job, in the job's order.
std::vector<cmStep*> coscheduled_of(cmStep* step) {
    std::vector<cmStep*> steps;
    if (!step->cm_job) return steps;
    UiLink<JobStep>* link = nullptr;
    for (cmStep* s = step->cm_job->getFirstCoscheduleStep(link); s; s = step->cm_job->getNextCoscheduleStep(link))
        steps.push_back(s);
    return steps;
}

// The step's unit: itself, or every coscheduled step of its job.
std::vector<cmStep*> unit_of(cmStep* step) {
    if (!step->stepVars().coschedule()) return {step};
    return coscheduled_of(step);
}

// Only the class names are needed here, not the class records, so rules whose names are not
// resolved yet still count.
bool has_rules(const cmStep* step) {
    return step->class_rec && step->class_rec->preempt_class &&
           step->class_rec->preempt_class->preemptable_classname.size() > 0;
}

bool dispatching_records_on() {
    RASModule* ras = RASModule::getDefRASModule();
    return ras && ras->isEnabledDP();
}

}  // namespace

// A step never preempts within its own class. On false, rule and method are left as the caller
// passed them.
bool cmStep::getPreemptRuleForSingleStep(cmStep* p_step, int& rule, int& method) {
    if (!p_step || class_rec == p_step->class_rec) return false;
    if (!has_rules(this)) return false;
    PreemptClassRec& rules = *class_rec->preempt_class;
    UiList<string>::cursor_t names = nullptr;
    UiList<ClassRec>::cursor_t records = nullptr;
    const int resolved = rules.preemptable_classrec.size();
    for (int i = 0; i < rules.preemptable_classname.size(); ++i) {
        // Both cursors advance on each pass, before the match is tested, so that they stay level
        // with i, which also indexes the type and method arrays.
        const string* name = rules.preemptable_classname.next(names);
        // The records are there once the rule is resolved.
        const ClassRec* named = i < resolved ? rules.preemptable_classrec.next(records) : nullptr;
        const bool matches = (named && named == p_step->class_rec) || (name && strcmp(name->data(), "allclasses") == 0);
        if (!matches) continue;
        // The first matching name decides, so a specific class listed before "allclasses" keeps
        // its own rule. A type or method list shorter than the names falls back to PREEMPT_ALL or
        // suspend.
        rule = i < rules.preemption_type.size() ? rules.preemption_type[i] : PREEMPT_ALL;
        method = i < rules.preemption_method.size() ? rules.preemption_method[i] : CV_PREEMPT_SUSPEND;
        return true;
    }
    return false;
}

bool cmStep::getPreemptRuleForStep(cmStep* p_step, int& rule, int& method) {
    // Both start at the lowest precedence, so the first merge takes whatever the classes say.
    // After a false answer they can hold a partial merge and mean nothing.
    rule = PREEMPT_ENOUGH;
    method = CV_PREEMPT_SUSPEND;
    const std::vector<cmStep*> preempted = unit_of(p_step);
    for (cmStep* s1 : unit_of(this)) {
        int single_rule = rule, single_method = method;
        if (!s1->getPreemptRuleForSingleStep(p_step, single_rule, single_method)) return false;
        if (p_step->stepVars().coschedule())
            for (cmStep* p2 : preempted) {
                // Each step of this unit is tested against each step of the other; one pair
                // without a rule refuses the whole preemption.
                if (!s1->getPreemptRuleForSingleStep(p2, single_rule, single_method)) return false;
                merge(rule, method, single_rule, single_method);
            }
        merge(rule, method, single_rule, single_method);
        if (!stepVars().coschedule()) return true;
    }
    return true;
}

bool cmStep::getPreemptRuleForStep(cmStep* p_step, int& rule) {
    int method = CV_PREEMPT_SUSPEND;
    return getPreemptRuleForStep(p_step, rule, method);
}

bool cmStep::canPreempt() {
    const std::vector<cmStep*> unit = stepVars().coschedule() ? coscheduled_of(this) : std::vector<cmStep*>{this};
    for (cmStep* s : unit) {
        if (has_rules(s)) continue;
        // The id of the step that lacks rules goes into this step's own cycle records, even when
        // another step of the unit is at fault.
        if (dispatching_records_on()) cycleRecordsForWrite()._extraRASMsg = s->id();
        return false;
    }
    return true;
}

void cmStep::turnOnScheduleForNowOnCoscheduleStep() {
    for (cmStep* s : coscheduled_of(this)) s->schedule_for_now = true;
}

void cmStep::turnOffScheduleForNowOnCoscheduleStep() {
    for (cmStep* s : coscheduled_of(this)) s->schedule_for_now = false;
}

void cmStep::turnOnTryPreemptionOnCoscheduleStep() {
    // Steps of the unit in other states keep their flag as it is.
    for (cmStep* s : coscheduled_of(this))
        if (s->state() == Step::STATE_PREEMPTED) s->try_preemption = true;
}

void cmStep::turnOffTryPreemptionOnCoscheduleStep() {
    for (cmStep* s : coscheduled_of(this))
        if (s->state() == Step::STATE_PREEMPTED) s->try_preemption = false;
}
