// A preemption recorded for people: the step's preemption log, the
// dispatching-cycle RAS record naming its preemptor, and the debug lines of
// what a preempted step gives back.

#include <algorithm>
#include <ctime>
#include <map>
#include <string>

#include "steps/JobControlServices.h"
#include "steps/cmStep.h"
#include "job/CvResourceReq.h"
#include "job/Node.h"
#include "job/Task.h"
#include "machines/cmMachine.h"
#include "records/AuxClassRec.h"
#include "records/ClassRec.h"
#include "records/GroupRec.h"
#include "records/UserRec.h"
#include "util/Printer.h"
#include "thread/RASModule.h"
#include "thread/RASMsg.h"

namespace {

constexpr uint64_t kCounts = 0x100000;

// Local month/day and time of day, "N/A" for a negative time.
std::string event_time(time_t when) {
    // Zero counts as a real time and is formatted; only a negative one means there is none to
    // show.
    if (when < 0) return "N/A";
    struct tm local {};
    char text[64] = "";
    // A strftime result of 0 leaves the buffer contents unspecified, so the text is dropped for
    // "N/A". The format yields 14 characters, as in "03/07 14:05:09", well within the 64 bytes.
    if (!localtime_r(&when, &local) || strftime(text, sizeof text, "%m/%d %H:%M:%S", &local) == 0) return "N/A";
    return text;
}

// The letter becomes the first field of a log line. drop_last_resumption looks for "R" there, so
// the two must change together.
const char* event_letter(int event) {
    switch (event) {
        case cmStep::PMPT_PREEMPTED: return "P";
        case cmStep::PMPT_RESUMED: return "R";
        default: return "N/A";
    }
}

const char* state_letters(int state) {
    switch (state) {
        case cmStep::PMPT_RUNNING: return "RN";
        case cmStep::PMPT_PREEMPTED_STATE: return "PM";
        case cmStep::PMPT_STARTING: return "ST";
        case cmStep::PMPT_TOP_DOG: return "TD";
        default: return "N/A";
    }
}

// The log without its last line when that line is a resumption.
void drop_last_resumption(std::string& log) {
    // back() is undefined on an empty string, so this test has to come first.
    if (log.empty()) return;
    // `end` leaves out the closing newline, so the search below finds the newline before the last
    // line and not the one that ends it. For "P#a\nR#b\n", end is 7, the newline found is at 3 and
    // the last line starts at 4; erasing from there leaves "P#a\n".
    const size_t end = log.back() == '\n' ? log.size() - 1 : log.size();
    const size_t newline = log.rfind('\n', end == 0 ? 0 : end - 1);
    const size_t start = newline == std::string::npos || newline >= end ? 0 : newline + 1;
    const std::string last = log.substr(start, end - start);
    // The whole first field is compared, so a line that merely starts with the letter R stays.
    if (last.substr(0, last.find('#')) == "R") log.erase(start);
}

// The step's tasks per machine name: each node's initiators times its
// instances there.
std::map<std::string, int> tasks_per_machine(cmStep* step, int& total) {
    // Nodes that share a machine add up under its name: 4 and 2 initiators there give 6, both for
    // the machine and in `total`.
    std::map<std::string, int> tasks;
    total = 0;
    UiLink<Node>* link = nullptr;
    for (Node* node = step->cmGetFirstNode(link); node; node = step->cmGetNextNode(link))
        for (NodeMachineUsage* usage : node->machineUsages()) {
            const int n = node->initiatorCount(*usage);
            tasks[usage->machineName().data()] += n;
            total += n;
        }
    return tasks;
}

// The task whose consumable requirements stand for every task: any task
// but the master in a parallel step, the master otherwise.
Task* listed_task(cmStep* step) {
    Task* any = nullptr;
    Task* master = nullptr;
    Task* other = nullptr;
    step->nodes().list.traverse([&](Node* node) {
        node->tasks().list.traverse([&](Task* task) {
            if (!any) any = task;
            if (task->isMaster()) {
                if (!master) master = task;
            } else if (!other) {
                other = task;
            }
        });
    });
    // A parallel step with nothing but a master yields null, and the caller then logs no
    // consumables. Other steps fall back to the first task found when none is the master.
    if (step->mode() == Step::PARALLEL) return other;
    return master ? master : any;
}

}  // namespace

// Appends one line of five fields, each closed by '#', such as "P#03/07
// 14:05:09#<preemptor>#N/A#PM#". The result is 0 in every case.
int cmStep::generatePreemptionLog() {
    PreemptionAndHold& p = preemptionAndHoldForWrite();
    std::string record = event_letter(p.pmpt_event);
    record += "#" + event_time(p.preempted_time) + "#" + p.preemptor.data() + "#" + event_time(p.preemptor_end_time) +
              "#" + state_letters(p.pmpt_state) + "#";
    std::string log = p.preemption_log.data();
    // A resumption replaces a resumption directly before it, so P, R followed by another R still
    // reads P, R. Preemption lines are never removed.
    if (p.pmpt_event == PMPT_RESUMED) drop_last_resumption(log);
    log += record + "\n";
    p.preemption_log = string(log.c_str());
    return 0;
}

// Returns the subject of the record it printed, or an empty string when RAS is absent or disabled.
// It sends the log as stored, so the newest event is included only if generatePreemptionLog ran
// before.
string cmStep::generatePreemptionRASMsg() {
    RASModule* ras = RASModule::getDefRASModule();
    if (!ras || !ras->isEnabledDP()) return string("");
    const char* step_id = id().data();
    RASMsg msg(RAS_INFO);
    JobControlServices* daemon = JobControlServices::current();
    msg.setSubject("Cycle %d Step %s is preempted by %s", daemon ? daemon->dispatchingCycle() : 0, step_id,
                   preemptionAndHold().preemptor.data());
    std::string log = preemptionAndHold().preemption_log.data();
    // Only this copy changes its separators; the stored log must keep '#', which
    // drop_last_resumption splits on.
    std::replace(log.begin(), log.end(), '#', '|');
    // The log is data, never a format.
    msg.appendRawData(">:%s", log.c_str());
    msg.setJobStepID("%s", step_id);
    // The subject is copied out because the message is local and ends with this call.
    string subject(msg.fields().subject ? msg.fields().subject : "");
    ras->printMsg(&msg, __func__, __LINE__);
    return subject;
}

// Writes debug lines only and changes no record or count itself.
void cmStep::log_preempted_resources() {
    const char* step_id = id().data();
    int total = 0;
    const std::map<std::string, int> tasks = tasks_per_machine(this, total);
    dprintfx(kCounts, "PMPT LOG: %s RELEASE %d step(s) scheduled in schedd machine %s\n", step_id, 1,
             cm_machine ? cm_machine->name.data() : "");
    dprintfx(kCounts, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in user record (%s)\n", step_id, 1,
             total, user_rec ? user_rec->name : "");
    dprintfx(kCounts, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in group record (%s)\n", step_id, 1,
             total, group_rec ? group_rec->name : "");
    dprintfx(kCounts, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in user class record (%s, %s)\n",
             step_id, 1, total, user_rec ? user_rec->name : "", class_rec ? class_rec->name : "");
    dprintfx(kCounts, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in class record (%s)\n", step_id, 1,
             total, class_rec ? class_rec->name : "");
    if (Task* task = listed_task(this)) {
        dprintfx(kCounts, "PMPT LOG: %s PREEMPTED, consumable resources released\n", step_id);
        std::string released;
        // The amount is per task, so it is scaled by the step's total: 6 tasks at 2 each print as
        // 12. The cast widens the product before it can overflow an int.
        task->resourceReqs().list.traverse([&](CvResourceReq* rr) {
            released += std::string(rr->name().data()) + "(" +
                        std::to_string(static_cast<unsigned long long>(total) * rr->amount()) + ") ";
        });
        dprintfx(kCounts, "PMPT LOG: %s RELEASE %s\n", step_id, released.c_str());
    }
    for (Machine* m : machineList()) {
        const char* name = m->name.data();
        // A machine in the list without counted tasks is logged with 0.
        auto found = tasks.find(name);
        dprintfx(kCounts, "PMPT LOG: %s RELEASE resources in MACHINE %s\n", step_id, name);
        dprintfx(kCounts, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in MACHINE %s\n", step_id, 1,
                 found == tasks.end() ? 0 : found->second, name);
        for (const CvNetworkUsage* usage : networkUsages())
            dprintfx(kCounts, "PMPT LOG: %s RELEASE Network %llu in MACHINE %s\n", step_id,
                     static_cast<unsigned long long>(usage->getNetworkId()), name);
    }
}
