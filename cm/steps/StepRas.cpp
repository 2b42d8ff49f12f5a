// Job-life RAS records of the queues: a step held, deferred, released from
// its hold, not queued or not run. The queue code decides when; this file
// builds the record and hands it to the default RAS module (docs/ras.md).

#include "StepRas.h"

#include <cstring>

#include "base/DaemonName.h"
#include "cmStep.h"
#include "config/ConfigKeywords.h"
#include "thread/RASModule.h"
#include "thread/RASMsg.h"

// The module pointer is tested first, so with no default module the step's trace flag is not read.
// send_hold_ras asks this before it builds its details.
bool job_life_ras_wanted(cmStep* step) {
    RASModule* ras = RASModule::getDefRASModule();
    return ras && step->getTrace() && ras->isEnabledJL();
}

void send_step_state_ras(cmStep* step, const char* driver, int new_state, const std::vector<string>& details) {
    send_step_state_ras(step, driver, new_state, details, string(""));
}

void send_step_state_ras(cmStep* step, const char* driver, int new_state, const std::vector<string>& details,
                         const string& raw_data) {
    RASModule* ras = RASModule::getDefRASModule();
    // The test is repeated because a caller may come here without asking job_life_ras_wanted
    // first.
    if (!ras || !step->getTrace() || !ras->isEnabledJL()) return;
    const char* id = step->id().data();
    RASMsg msg(RAS_INFO);
    msg.setSubject("State of step %s changed, driven by a %s.", id, driver);
    msg.setReporter("%s on %s", base::daemonName(""), official_hostname().data());
    msg.setMsg("Step %s state changed %s(old)->%s(cur)->%s(new).", id, Step::stateName(step->lastState()),
               Step::stateName(step->state()), Step::stateName(new_state));
    // Each detail goes in as an argument of "%s", so a percent sign in a hold message is printed
    // and not taken as a conversion.
    for (const string& detail : details) msg.appendDetail("%s", detail.data());
    msg.setJobStepID("%s", id);
    if (raw_data.length() > 0) msg.appendRawData("%s", raw_data.data());
    ras->printMsg(&msg, __func__, __LINE__);
}

// p marks the start of the piece not yet copied and q looks for the next line break. With ">:" the
// text "a\nb\n" becomes "a>:b>:".
string replace_line_breaks(const string& text, const char* with) {
    string out;
    const char* p = text.data();
    for (const char* q = p; *q; ++q) {
        if (*q != '\n') continue;
        out += string(p, static_cast<int>(q - p));
        out += with;
        p = q + 1;
    }
    // After a final line break p stands on the terminating null, so this adds nothing.
    out += p;
    return out;
}

void send_hold_ras(cmStep* step, int new_state, bool entering) {
    // This return also skips the clearing below, so an unwanted record leaves the hold messages
    // and the driver in place.
    if (!job_life_ras_wanted(step)) return;
    const cmStep::PreemptionAndHold& held = step->preemptionAndHold();
    std::vector<string> details;
    for (int i = 0; i < held.holdMsgs.size(); ++i) {
        string detail(">:");
        detail += entering ? replace_line_breaks(held.holdMsgs[i], ">:") : held.holdMsgs[i];
        details.push_back(detail);
    }
    // The record must go out before the clearing, because the driver is read from the same hold
    // data that is reset next.
    send_step_state_ras(step, held.holdLastDriver.data(), new_state, details);
    // A step never held keeps reading the shared defaults.
    if (held.holdMsgs.size() > 0 || strcmp(held.holdLastDriver.data(), "unknown") != 0) {
        cmStep::PreemptionAndHold& p = step->preemptionAndHoldForWrite();
        p.holdMsgs.clear();
        p.holdLastDriver = "unknown";
    }
}

std::vector<string> state_ras_details(cmStep* step, const char* detail) {
    std::vector<string> details{string(detail)};
    string text;
    step->getMessages(text);
    // Without messages the one detail is the whole answer. With the messages "a\nb" the list is
    // the detail, ">:Reason:" and ">>:a>>:b".
    if (text.length() == 0) return details;
    details.push_back(string(">:Reason:"));
    string line(">>:");
    line += replace_line_breaks(text, ">>:");
    details.push_back(line);
    return details;
}
