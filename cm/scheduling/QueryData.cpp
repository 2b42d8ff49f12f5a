// What a query learns of why a step waits: the messages, the time the step
// was last considered and the limit flags, written for the step alone or
// for every step of its coscheduled set alike.
#include <vector>

#include "Hard.h"
#include "steps/cmJob.h"
#include "steps/cmStep.h"
#include "thread/LockTrace.h"

namespace {

// The limit flags a scheduling attempt sets when a user, group or class
// limit holds the step back.
constexpr unsigned int kLimitFlags = Step::FLAG_USER_MAXTASKS | Step::FLAG_GROUP_MAXTASKS |
                                     Step::FLAG_CLASS_MAXTASKS | Step::FLAG_CLASS_USER_MAXTASKS |
                                     Step::FLAG_CLASS_USER_MAXJOBS | Step::FLAG_CLASS_MAXJOBS |
                                     Step::FLAG_USER_MAXJOBS | Step::FLAG_GROUP_MAXJOBS;
static_assert(kLimitFlags == 0x1C002F00);

bool coscheduled(cmStep* step) { return step->stepVars().coschedule() && step->cm_job; }

// Applies `change` to each step of the caller's coscheduled set, each
// under its own write lock. The set is read while the caller still holds
// its step, and each member is held by a reference until it is changed:
// a partner that ends meanwhile is still changed, so the set is never left
// half updated. The caller's lock is given up meanwhile and held again for
// read with the right to promote on return.
template <typename Change>
void change_coscheduled_set(cmStep* step, const char* fn, Change change) {
    std::vector<cmStep*> set;
    UiLink<JobStep>* link = nullptr;
    for (cmStep* s = step->cm_job->getFirstCoscheduleStep(link); s; s = step->cm_job->getNextCoscheduleStep(link)) {
        s->get_ref(fn);
        set.push_back(s);
    }
    unlockStep(&step->stepLock(), step->id().data(), fn, __LINE__);
    for (cmStep* s : set) {
        lockStepWrite(&s->stepLock(), s->id().data(), fn, __LINE__);
        change(s);
        unlockStep(&s->stepLock(), s->id().data(), fn, __LINE__);
        s->rel_ref(fn);
    }
    lockStepReadToPromote(&step->stepLock(), step->id().data(), fn, __LINE__);
}

template <typename Change>
void change_query_data(cmStep* step, const char* fn, Change change) {
    if (coscheduled(step))
        change_coscheduled_set(step, fn, change);
    else
        change(step);
}

}  // namespace

void Hard::clearQueryData(cmStep* cm_step) {
    change_query_data(cm_step, __PRETTY_FUNCTION__, [](cmStep* s) { s->clearFlag(kLimitFlags); });
}

void Hard::setQueryMessage(cmStep* cm_step, string& text, bool clear) {
    // Replacing is one change under the messages lock, so a query never
    // sees the messages emptied and not yet written.
    change_query_data(cm_step, __PRETTY_FUNCTION__, [&text, clear](cmStep* s) {
        if (clear)
            s->setMessages(text);
        else
            s->messages(text);
    });
}

void Hard::setConsideredAt(cmStep* cm_step, time_t& consider_time) {
    const time_t t = consider_time;
    change_query_data(cm_step, __PRETTY_FUNCTION__, [t](cmStep* s) { s->consideredAt(t); });
}

void Hard::addStaticReasons(cmStep* cm_step) {
    change_query_data(cm_step, __PRETTY_FUNCTION__, [](cmStep* s) { s->setMessages(s->static_reasons); });
}
