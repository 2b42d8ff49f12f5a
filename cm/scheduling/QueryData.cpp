// What a query learns of why a step waits: the messages, the time the step
// was last considered and the limit flags, written for the step alone or
// for every step of its coscheduled set alike.
#include "CoscheduledSet.h"
#include "Hard.h"
#include "steps/cmStep.h"

namespace {

// The limit flags a scheduling attempt sets when a user, group or class
// limit holds the step back.
constexpr unsigned int kLimitFlags = Step::FLAG_USER_MAXTASKS | Step::FLAG_GROUP_MAXTASKS |
                                     Step::FLAG_CLASS_MAXTASKS | Step::FLAG_CLASS_USER_MAXTASKS |
                                     Step::FLAG_CLASS_USER_MAXJOBS | Step::FLAG_CLASS_MAXJOBS |
                                     Step::FLAG_USER_MAXJOBS | Step::FLAG_GROUP_MAXJOBS;
static_assert(kLimitFlags == 0x1C002F00);

bool coscheduled(cmStep* step) { return step->stepVars().coschedule() && step->cm_job; }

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
