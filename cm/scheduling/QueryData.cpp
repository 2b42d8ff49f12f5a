// What a query learns of why a step waits: the messages, the time the step
// was last considered and the limit flags, written for the step alone or
// for every step of its coscheduled set alike.
#include "CoscheduledSet.h"
#include "Hard.h"
#include "steps/cmStep.h"

#include <string_view>
#include <utility>

namespace {

// The limit flags a scheduling attempt sets when a user, group or class
// limit holds the step back.
constexpr unsigned int kLimitFlags = Step::FLAG_USER_MAXTASKS | Step::FLAG_GROUP_MAXTASKS |
                                     Step::FLAG_CLASS_MAXTASKS | Step::FLAG_CLASS_USER_MAXTASKS |
                                     Step::FLAG_CLASS_USER_MAXJOBS | Step::FLAG_CLASS_MAXJOBS |
                                     Step::FLAG_USER_MAXJOBS | Step::FLAG_GROUP_MAXJOBS;
static_assert(kLimitFlags == 0x1C002F00);

// The name the set's lock and reference changes are logged under, as they
// were when the message was one text.
constexpr const char* kSetQueryMessage = "void Hard::setQueryMessage(cmStep*, string&, bool)";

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
    SharedLines lines;
    lines.append(std::string_view(text.data(), static_cast<size_t>(text.length())));
    setQueryMessage(cm_step, lines, clear);
}

void Hard::setQueryMessage(cmStep* cm_step, SharedLines& text, bool clear) {
    // Replacing is one change under the messages lock, so a query never
    // sees the messages emptied and not yet written.
    auto write = [clear](cmStep* s, SharedLines&& lines) {
        if (clear)
            s->setMessages(std::move(lines));
        else
            s->messages(std::move(lines));
    };
    // Each step of a coscheduled set shares the lines; a step alone takes
    // them.
    if (coscheduled(cm_step))
        change_coscheduled_set(cm_step, kSetQueryMessage, [&text, &write](cmStep* s) { write(s, SharedLines(text)); });
    else
        write(cm_step, std::move(text));
}

void Hard::setConsideredAt(cmStep* cm_step, time_t& consider_time) {
    const time_t t = consider_time;
    change_query_data(cm_step, __PRETTY_FUNCTION__, [t](cmStep* s) { s->consideredAt(t); });
}

void Hard::addStaticReasons(cmStep* cm_step) {
    change_query_data(cm_step, __PRETTY_FUNCTION__, [](cmStep* s) { s->setMessages(s->static_reasons); });
}
