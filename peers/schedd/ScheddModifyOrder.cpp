// The schedd's side of a step's modification: the order from the central
// manager is kept in the queue, and the kept changes are made again on the
// step whenever its job is read for the central manager, so that a restart
// of either daemon keeps them.
#include "ScheddModifyOrder.h"

#include <strings.h>

#include <cstdlib>
#include <utility>

#include "util/PeerText.h"
#include "util/Printer.h"
#include "sdo/Element.h"
#include "process/ConnectionServer.h"
#include "sdo/CvStream.h"
#include "config/ConfigKeywords.h"
#include "job/CvModifyParms.h"
#include "job/Job.h"
#include "job/JobCommandFile.h"
#include "job/JobStep.h"
#include "Schedd.h"

namespace {

// Reads the leading decimal number: "30" gives 30, and text without one gives 0.
long number_of(const std::string& text) { return strtol(text.c_str(), nullptr, 10); }

// Sets the amount on each task of each node, adding the requirement where a task has none. The
// master task of a parallel step is passed over.
void set_consumable(JobStep& step, const char* name, unsigned long amount) {
    const bool parallel = step.mode() == Step::PARALLEL;
    const string resource(name);
    step.nodes().list.traverse([&](Node* node) {
        node->tasks().list.traverse([&](Task* task) {
            if (parallel && task->isMaster()) return;
            if (CvResourceReq* req = task->getResourceReq(resource, 0))
                req->amount(amount);
            else
                task->addResourceReq(resource, amount);
        });
    });
}

void replace_requirements(JobStep& step, int op, const std::string& text) {
    std::vector<std::pair<string, unsigned long>> wanted;
    // Parsing comes before any list is cleared, so text the parser rejects leaves the step as it
    // was. Empty text skips the parser and leaves wanted empty, which clears the requirements.
    if (!text.empty() && cv_parse_resources(text.c_str(), wanted)) return;
    const bool parallel = step.mode() == Step::PARALLEL;
    step.nodes().list.traverse([&](Node* node) {
        // This operation replaces the node's own list and leaves its tasks alone; the others
        // replace the lists of the tasks.
        if (op == NODE_RESOURCES) {
            node->mutableResourceReqs().clearList();
            for (const auto& [name, amount] : wanted) node->addResourceReq(name, amount);
            return;
        }
        node->tasks().list.traverse([&](Task* task) {
            if (parallel && task->isMaster()) return;
            task->mutableResourceReqs().clearList();
            for (const auto& [name, amount] : wanted) task->addResourceReq(name, amount);
        });
    });
}

// Grows (WCLIMIT_ADD_MIN) or sets (WALL_CLOCK_LIMIT) the limits the
// central manager said grew, in both pairs.
void change_wall_clock(JobStep& step, const StepChange& c) {
    CvLimit& current = step.stepVars().wallClockLimit;
    CvLimit& orig = step.stepVars().wallClockLimitSubmitted;
    const bool hard = (c.op & MODIFY_HARD_LIMIT_GREW) != 0;
    // The soft limit's bit counts in either operation word; op2 is 0 when the order had only one.
    const bool soft = (c.op & MODIFY_SOFT_LIMIT_GREW) != 0 || (c.op2 & MODIFY_SOFT_LIMIT_GREW) != 0;
    auto grown = [](long limit, long seconds) {
        constexpr long kEndOfTime = 0x7fffffff;
        const long sum = limit + seconds;
        // Growth stops at 0x7fffffff, which is 2147483647: a limit of 2147483000 grown by 600
        // gives 2147483600, grown by 1000 it gives the cap.
        return sum < limit || sum > kEndOfTime ? kEndOfTime : sum;
    };
    if ((c.op & MODIFY_OP_MASK) == WCLIMIT_ADD_MIN) {
        // The value is in minutes: "10" adds 600 seconds to the current and to the submitted limit
        // alike.
        const long seconds = number_of(c.value) * 60;
        if (hard) current.hard(grown(current.hard(), seconds)), orig.hard(grown(orig.hard(), seconds));
        if (soft) current.soft(grown(current.soft(), seconds)), orig.soft(grown(orig.soft(), seconds));
        return;
    }
    const long new_hard = number_of(c.value), new_soft = number_of(c.value2);
    // The submitted limit grows by the same difference as the current one, so it must be worked
    // out before the current limit is overwritten; afterwards the difference would be 0. With
    // current 3600, submitted 3000 and a new value of 5400, submitted becomes 4800 and current
    // 5400.
    if (hard) orig.hard(grown(orig.hard(), new_hard - current.hard())), current.hard(new_hard);
    if (soft) orig.soft(grown(orig.soft(), new_soft - current.soft())), current.soft(new_soft);
}

void apply_change(JobStep& step, const StepChange& c) {
    StepVars& v = step.stepVars();
    // Read for every operation, but used only by the numeric ones; the text operations take
    // c.value itself.
    const long n = number_of(c.value);
    switch (c.op & MODIFY_OP_MASK) {
        case CONSUMABLE_CPUS: set_consumable(step, "ConsumableCpus", static_cast<unsigned long>(n)); break;
        case CONSUMABLE_MEMORY: set_consumable(step, "ConsumableMemory", static_cast<unsigned long>(n)); break;
        case WCLIMIT_ADD_MIN:
        case WALL_CLOCK_LIMIT: change_wall_clock(step, c); break;
        case JOB_CLASS: v.jobClass = c.value.c_str(); break;
        case ACCOUNT_NO: v.setAccount(c.value.c_str()); break;
        case STEP_PREEMPTABLE:
            // A value other than 0 or 1 leaves the step's setting alone, whereas JOB_TRACE below
            // takes anything but 1 as 0.
            if (n == 0 || n == 1) step.setPreemptable(n == 1);
            break;
        case SYSPRIO:
            step.sysprio(static_cast<int>(n));
            step.queueSysprio(static_cast<int>(n));
            step.setFlag(Step::FLAG_SYSPRIO_FIXED);
            break;
        case STARTDATE: v.start_date = n; break;
        case JOB_TRACE: step.setTrace(n == 1 ? 1 : 0); break;
        case CLUSTER_OPTION:
            v.setClusterOption(c.value.c_str());
            // The flag is derived from the option on each change, ignoring case, so it has to be
            // updated together with the option.
            v.setFlag(STEPVARS_FLAG_SCALE_ACROSS, strcasecmp(c.value.c_str(), "scale_across") == 0);
            break;
        case RESOURCES:
        case NODE_RESOURCES:
        case DSTG_RESOURCES: replace_requirements(step, c.op & MODIFY_OP_MASK, c.value); break;
        default:
            // The Quazel block attributes: no Quazel step reaches this schedd.
            dprintfx(D_ALWAYS, "Corv_schedd: the change %d of step %s is not kept by this schedd.\n",
                     c.op & MODIFY_OP_MASK, c.step_id.c_str());
            break;
    }
}

}  // namespace

// Splits from the right, because the host may hold dots of its own: "a.b.42.0" gives host "a.b",
// job 42 and step 0, and returns 42 if this host is named "a.b".
long job_of_step_id(const std::string& id) {
    const size_t last = id.rfind('.');
    // A dot at position 0 is turned away here, since last - 1 would wrap round and make the next
    // search cover the whole id.
    if (last == std::string::npos || last == 0) return 0;
    const size_t before = id.rfind('.', last - 1);
    if (before == std::string::npos) return 0;
    if (id.compare(0, before, official_hostname().data()) != 0) return 0;
    const std::string job = id.substr(before + 1, last - before - 1);
    const std::string step = id.substr(last + 1);
    // Only digits are let through, because strtol would also take a sign or leading blanks. The
    // limit of 15 digits keeps the number within a 64-bit long.
    if (job.empty() || step.empty() || job.find_first_not_of("0123456789") != std::string::npos ||
        step.find_first_not_of("0123456789") != std::string::npos || job.size() > 15)
        return 0;
    return strtol(job.c_str(), nullptr, 10);
}

// Takes the first step and the first value of the order, with up to two operation words. On false
// the change may be partly filled, so a caller may log its step id but must not store it.
bool change_of_order(CvModifyParms& parms, StepChange& change) {
    if (parms.op_list.size() == 0 || parms.step_list.size() == 0 || parms.valueCount() == 0) return false;
    change.op = parms.op_list[0];
    change.op2 = parms.op_list.size() > 1 ? parms.op_list[1] : 0;
    change.step_id = parms.step_list[0].data();
    string text;
    change.value = parms.value(0)->to_string(text).data();
    // A wall-clock order needs both values: change_wall_clock reads value as the hard limit and
    // value2 as the soft one.
    if (parms.operation() == WALL_CLOCK_LIMIT) {
        if (parms.valueCount() < 2) return false;
        change.value2 = parms.value(1)->to_string(text).data();
    }
    return true;
}

// The changes form the outer loop, so a later change of the same attribute wins and additions add
// up: two of 10 minutes give 1200 seconds. The job must be one that does not have them yet, or the
// additions count twice.
void apply_kept_changes(Job& job, const std::vector<StepChange>& changes) {
    for (const StepChange& c : changes) {
        UiLink<JobStep>* link = nullptr;
        for (JobStep* step = job.getFirstJobStep(link); step; step = job.getNextJobStep(link))
            if (c.step_id == step->id().data()) apply_change(*step, c);
    }
}

// Checks the peer, decodes the order, reduces it to a StepChange, and stores that before
// acknowledging. A refused or malformed order ends with status 0 and no acknowledgement; one that
// was read but not kept is answered 0.
void ModifyOrderTransaction::do_command() {
    // Users send the same code to the central manager: the schedd keeps a
    // change only from a daemon of the cluster.
    if (!cv_connection_is_daemon()) {
        dprintfx(D_ALWAYS, "Corv_schedd: a modify order from a peer that is no daemon of the cluster is refused.\n");
        setStatus(0);
        return;
    }
    CvModifyParms parms(CMD_FROM_CM);
    Element* into = &parms;
    if (!Element::route_decode(*stream, into)) {
        dprintfx(D_ALWAYS, "Corv_schedd: malformed modify order, fd = %d.\n", stream->get_fd());
        setStatus(0);
        return;
    }
    StepChange change;
    bool kept = change_of_order(parms, change);
    if (kept) change.job = job_of_step_id(change.step_id);
    // Serves as the logged reason when the order is turned down before addChange is reached.
    std::string error = "it names no step of this schedd";
    // The order of the tests matters: change.job is read only when the order gave a change, and
    // addChange runs only for a job number above 0.
    kept = kept && change.job > 0 && Schedd::theSchedd->queue().addChange(change, error);
    if (kept)
        dprintfx(D_ALWAYS, "Corv_schedd: change %d of step %s kept.\n", change.op & MODIFY_OP_MASK,
                 change.step_id.c_str());
    else
        dprintfx(D_ALWAYS, "Corv_schedd: a modify order for step %s is not kept: %s.\n",
                 peer_text(change.step_id.c_str()).data(), error.c_str());
    noteResult(send_ack(kept ? 1 : 0));
}
