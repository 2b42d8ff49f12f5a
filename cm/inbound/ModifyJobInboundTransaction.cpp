// The modify request: decode, the operation, the step, the checks every
// operation passes, the change under the Queues lock and the step's lock,
// the reply and the order to the step's schedd.
#include "ModifyJobInboundTransaction.h"
#include "steps/JobControlServices.h"

#include <memory>

#include "util/PeerText.h"
#include "util/Printer.h"
#include "thread/RASModule.h"
#include "sdo/Element.h"
#include "sdo/CvStream.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/CvModifyParms.h"
#include "base/NotYetBuilt.h"
#include "machines/cmMachine.h"
#include "outbound/ModifyJobOutboundTransaction.h"
#include "steps/StepQueueHelpers.h"
#include "steps/StepsState.h"
#include "steps/cmJob.h"
#include "steps/cmStep.h"

namespace {

// Category of the request's own trace lines.
constexpr uint64_t kModifyTrace = 0x28000;
constexpr uint64_t kFunctionEntry = 0x20000000000ULL;
// The texts go to requesters above this protocol version.
constexpr int kTextsAfterVersion = 149;

struct OperationName {
    int op;
    const char* name;
    bool admin_only;
};

constexpr OperationName kOperations[] = {
    {CONSUMABLE_CPUS, "CONSUMABLE_CPUS", false},
    {CONSUMABLE_MEMORY, "CONSUMABLE_MEMORY", false},
    {WCLIMIT_ADD_MIN, "WCLIMIT_ADD_MIN", true},
    {JOB_CLASS, "JOB_CLASS", false},
    {ACCOUNT_NO, "ACCOUNT_NO", false},
    {STEP_PREEMPTABLE, "PREEMPTABLE", true},
    {SYSPRIO, "SYSPRIO", true},
    {QZ_SIZE, "QZ_SIZE", false},
    {QZ_SHAPE, "QZ_SHAPE", false},
    {QZ_CONNECTIVITY, "QZ_CONNECTIVITY", false},
    {QZ_BLOCK, "QZ_BLOCK", false},
    {QZ_ROTATE, "QZ_ROTATE", false},
    {QZ_REQUIREMENTS, "QZ_REQUIREMENTS", false},
    {QZ_NODE_CONFIGURATION, "QZ_NODE_CONFIGURATION", false},
    {RESOURCES, "RESOURCES", false},
    {NODE_RESOURCES, "NODE_RESOURCES", false},
    {CLUSTER_OPTION, "CLUSTER_OPTION", false},
    {DSTG_RESOURCES, "DSTG_RESOURCES", false},
    {STARTDATE, "STARTDATE", true},
    {WALL_CLOCK_LIMIT, "WALL_CLOCK_LIMIT", true},
    {JOB_TRACE, "JOB_TRACE", false},
    {DYNAMIC_TRACE, "DYNAMIC_TRACE", true},
};

const OperationName* operation_of(int op) {
    for (const OperationName& o : kOperations)
        if (o.op == op) return &o;
    return nullptr;
}

bool terminating(int state) {
    return state == Step::STATE_COMPLETE_PENDING || state == Step::STATE_REMOVE_PENDING ||
           state == Step::STATE_COMPLETED || state == Step::STATE_REMOVED || state == Step::STATE_CANCELED ||
           state == Step::STATE_TERMINATED;
}

bool wall_clock_running_like(int state) {
    return state == Step::STATE_PENDING || state == Step::STATE_STARTING || state == Step::STATE_RUNNING ||
           state == Step::STATE_PREEMPTED || state == Step::STATE_PREEMPT_PENDING ||
           state == Step::STATE_RESUME_PENDING;
}

bool completed_or_removed(int state) {
    return state == Step::STATE_COMPLETED || state == Step::STATE_NOTRUN || state == Step::STATE_REMOVED ||
           state == Step::STATE_REMOVE_PENDING || state == Step::STATE_CANCELED;
}

bool not_on_scale_across(int op) {
    switch (op) {
        case CONSUMABLE_CPUS:
        case CONSUMABLE_MEMORY:
        case WCLIMIT_ADD_MIN:
        case ACCOUNT_NO:
        case STEP_PREEMPTABLE:
        case RESOURCES:
        case NODE_RESOURCES:
        case WALL_CLOCK_LIMIT: return true;
        default: return false;
    }
}

bool quazel_op(int op) { return op >= QZ_SIZE && op <= QZ_NODE_CONFIGURATION; }

bool fixed_by_named_block(int op) {
    return op == QZ_CONNECTIVITY || op == QZ_ROTATE || op == QZ_REQUIREMENTS || op == QZ_NODE_CONFIGURATION;
}

bool copies_steps_for_query() { return CvConfig::this_cluster && CvConfig::this_cluster->get_copy_step_for_query(); }

}  // namespace

ModifyJobInboundTransaction::~ModifyJobInboundTransaction() {
    if (JobControlServices* daemon = JobControlServices::current()) daemon->tapNegotiator();
}

int ModifyJobInboundTransaction::check_step(cmStep* step) {
    CmdStepFound = 1;
    if (check_permission(CmdUser, step) == 0) {
        dprintfx(D_ALWAYS, "User %s cannot change execution factor of step %s\n", CmdUser.data(), step->id().data());
        return 0;
    }
    if (completed_or_removed(step->state())) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", step->id().data());
        return 0;
    }
    if (step->isContainerStep()) {
        dprintfx(D_ALWAYS, "Step %s is container step which can not be modified\n", step->id().data());
        return 0;
    }
    return 1;
}

void ModifyJobInboundTransaction::refuse(int code, const string& name, const string& text) {
    ack_vector.insert(code);
    step_vector.insert(name);
    error_messages.insert(text);
}

void ModifyJobInboundTransaction::send_ack_vector() {
    if (!send_reply(-1)) {
        dprintfx(D_ALWAYS, "ModifyJob: Cannot send ack(-1) to cvmodify command.\n");
        return;
    }
    struct Part {
        Element* element;
        const char* failure;
    };
    std::vector<Part> parts = {
        {Element::allocate_array(CV_IntegerType, ack_vector),
         "ModifyJob: Cannot send vector of acks to cvmodify command.\n"},
        {Element::allocate_array(CV_StringType, step_vector),
         "ModifyJob: Cannot send vector of stepids to cvmodify command.\n"},
    };
    if (remoteVersion() > kTextsAfterVersion)
        parts.push_back({Element::allocate_array(CV_StringType, error_messages),
                         "ModifyJob: Cannot send vector of error messages to cvmodify command.\n"});
    bool sent = true;
    for (Part& p : parts) {
        if (sent && !stream->route(*p.element)) {
            dprintfx(D_ALWAYS, "%s", p.failure);
            sent = false;
        }
        p.element->deallocate();
    }
    if (sent && !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "ModifyJob: Cannot send end of record\n");
        sent = false;
    }
    setStatus(sent ? 1 : 0);
}

void ModifyJobInboundTransaction::do_command() {
    dprintfx(D_CM, "Got Modify command\n");
    dprintfx(kFunctionEntry, "@@@ ModifyJob\n");
    auto parms = std::make_unique<CvModifyParms>(CMD_FROM_USER);
    stream->decode();
    Element* into = parms.get();
    if (!Element::route_decode(*stream, into) || !take_requester(parms->getName())) {
        dprintfx(D_ALWAYS, "Error found processing Modify command\n");
        end_without_reply();
        return;
    }
    finish_request();
    CmdT = parms->operation();
    if (CmdT == -1) {
        dprintfx(D_ALWAYS, "A modify request from %s names no operation; it is refused.\n", CmdUser.data());
        refuse(-15, parms->step_list.size() > 0 ? parms->step_list[0] : string(""));
        send_ack_vector();
        return;
    }
    if (!operation_of(CmdT)) {
        dprintfx(D_ALWAYS, "Unknown modify command type\n");
        end_without_reply();
        return;
    }
    if (CmdT == DYNAMIC_TRACE) {
        dynamic_trace(*parms);
        return;
    }
    // One step is changed: the first named. A request that names none, or
    // carries no value, is answered as for a step that does not exist.
    if (parms->step_list.size() == 0 || parms->valueCount() == 0 ||
        (CmdT == WALL_CLOCK_LIMIT && parms->valueCount() < 2)) {
        const string id = parms->step_list.size() > 0 ? parms->step_list[0] : string("");
        dprintfx(D_ALWAYS, "A modify request from %s names no step or carries no value; it is refused.\n",
                 CmdUser.data());
        refuse(-15, id);
        send_ack_vector();
        return;
    }
    CmdStepList.clear();
    CmdStepList.insert(parms->step_list[0]);
    const string id = CmdStepList[0];
    dprintfx(D_ALWAYS, "User %s requested to modify step %s\n", CmdUser.data(), peer_text(id.data()).data());
    static const char* const label = "ModifyJobInboundTransaction::do_command";
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", label);
    string key = id;
    StepsState* steps_state = steps::state();
    cmStep* step = steps_state ? steps_state->global_steppath.find_r(&key) : nullptr;
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", label);
    if (!step) {
        dprintfx(D_ALWAYS, "Step %s does not exist\n", peer_text(id.data()).data());
        refuse(-15, id);
        send_ack_vector();
        return;
    }
    dprintfx(kModifyTrace, "User %s requested to modify %s of step %s\n", CmdUser.data(), operation_of(CmdT)->name,
             id.data());
    JobControlServices* daemon = JobControlServices::current();
    daemon->lockQueues("ModifyCommand::do_command");
    step->lock();
    Outcome out;
    if (check_request(step, out) == 0) out = apply(step, *parms);
    daemon->unlockQueues("ModifyCommand::do_command");
    step->unlock();
    // The reply goes once both locks are given up: a slow requester holds
    // up nothing.
    if (out.code != 0) {
        refuse(out.code, out.name.length() > 0 ? out.name : id, out.text);
        send_ack_vector();
        step->rel_ref(label);
        return;
    }
    send_reply(0);
    if (out.order) forward(step, parms.release());
    step->rel_ref(label);
    if (daemon->queuesChanged()) {
        dprintfx(D_CM, "Tapping the negotiator thread.\n");
        daemon->tapNegotiator();
    }
}

void ModifyJobInboundTransaction::dynamic_trace(CvModifyParms& parms) {
    // The trace window floods the log when asked for by anyone: it is an
    // administrator's setting.
    if (!is_administrator(CmdUser)) {
        dprintfx(D_ALWAYS, "User %s is not a CV administrator.\n", CmdUser.data());
        refuse(-13, parms.step_list.size() > 0 ? parms.step_list[0] : string(""));
        send_ack_vector();
        return;
    }
    SimpleVector<int> window(2, 5);
    Element* value = parms.value(0);
    if (!value || !value->to_vector(window) || window.size() < 2) {
        dprintfx(D_ALWAYS, "A dynamic trace request from %s carries no start time and duration; it is refused.\n",
                 CmdUser.data());
        refuse(-15, string(""));
        send_ack_vector();
        return;
    }
    dprintfx(D_ALWAYS, "8T3 dynamic trace here\n");
    dprintfx(D_ALWAYS, "8T3 dynamic trace start time %d, duration %d\n", window[0], window[1]);
    if (RASModule* ras = RASModule::getDefRASModule()) {
        ras->setStartTime(window[0]);
        ras->setEndTime(static_cast<time_t>(window[0]) + window[1]);
    }
    if (!send_reply(-3)) dprintfx(D_ALWAYS, "Modify Dynamic Trace: Cannot send ack(-3) to cvmodify command.\n");
}

int ModifyJobInboundTransaction::check_request(cmStep* step, Outcome& out) {
    const char* id = step->id().data();
    const int op = CmdT;
    const int state = step->state();
    auto refused = [&](int code, const string& text = string("")) {
        out.code = code;
        out.text = text;
        return code;
    };
    if (step->isDstgStep() && op == RESOURCES) {
        string text;
        text.sprintf("%s: 2512-213 Cannot modify the %s keyword for data stage step %s.", dprintf_command(),
                     "resources", id);
        return refused(-28, text);
    }
    if (!step->isDstgStep() && op == DSTG_RESOURCES) {
        string text;
        text.sprintf("%s: 2512-214 Cannot modify the \"dstg_resources\" keyword for step %s.", dprintf_command(), id);
        return refused(-28, text);
    }
    if (step->scaleAcross() && step->isTopDogInLastDispatchingCycle()) {
        dprintfx(D_ALWAYS, "Can not modify scale-across top dog %s.\n", id);
        return refused(-32);
    }
    if (step->isContainerStep()) {
        dprintfx(D_ALWAYS, "Can not modify container step %s.\n", id);
        return refused(-23);
    }
    const int permission = check_permission(CmdUser, step);
    const OperationName* name = operation_of(op);
    if (name->admin_only && permission != 2) {
        dprintfx(0x20000, "User %s is not a CV administrator.\n", CmdUser.data());
        dprintfx(D_ALWAYS, "User %s cannot change %s of step %s\n", CmdUser.data(), name->name, id);
        return refused(-13);
    }
    if (permission == 0) {
        dprintfx(D_ALWAYS, "User %s is not the step owner.\n", CmdUser.data());
        dprintfx(D_ALWAYS, "User %s cannot change %s of step %s\n", CmdUser.data(), name->name, id);
        return refused(-14);
    }
    dprintfx(kModifyTrace, "%s: Passed permission check.\n", "ModifyJobInboundTransaction::do_command");
    if (terminating(state)) {
        dprintfx(D_ALWAYS, "Step %s is in a terminating state.\n", id);
        return refused(-20);
    }
    if (op == WCLIMIT_ADD_MIN || op == WALL_CLOCK_LIMIT) {
        if (wall_clock_running_like(state)) {
            dprintfx(kModifyTrace, "Step %s is in a running-like state.\n", id);
        } else if (stepq::is_idle_like(state)) {
            dprintfx(kModifyTrace, "Step %s is in a idle-like state.\n", id);
        } else {
            dprintfx(D_ALWAYS, "Step %s is in a neither running-like nor idle-like state.\n", id);
            return refused(-16);
        }
    } else if (op != STEP_PREEMPTABLE && op != SYSPRIO && op != JOB_TRACE && !stepq::is_idle_like(state)) {
        dprintfx(D_ALWAYS, "Step %s is not in an idle-like state.\n", id);
        return refused(-12);
    }
    if (not_on_scale_across(op) && step->scaleAcross()) {
        dprintfx(D_ALWAYS, "This attribute can not be modified for scale across step %s\n", id);
        return refused(-31);
    }
    if (quazel_op(op) && step->mode() != Step::QUAZEL) {
        dprintfx(D_ALWAYS, "Quazel job attributes can not be modified for non quazel step %s\n", id);
        return refused(-23);
    }
    dprintfx(kModifyTrace, "%s: Passed step state check.\n", "ModifyJobInboundTransaction::do_command");
    if (fixed_by_named_block(op) && step->stepVars().qzBlock().length() > 0) {
        dprintfx(D_ALWAYS,
                 "Quazel job attributes QZ_CONNECTIVITY, QZ_ROTATE, QZ_NODE_CONFIGURATION or QZ_REQUIREMENTS can not "
                 "be modified for step %s because QZ_BLOCK is set.\n",
                 id);
        return refused(-27);
    }
    return 0;
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::apply(cmStep* step, CvModifyParms& parms) {
    Element* value = parms.value(0);
    string text;
    int number = 0;
    Outcome out;
    switch (CmdT) {
        case CONSUMABLE_CPUS:
        case CONSUMABLE_MEMORY: return modify_consumable(step, parms);
        case WCLIMIT_ADD_MIN:
        case WALL_CLOCK_LIMIT: return modify_wall_clock(step, parms);
        case JOB_CLASS: return modify_class(step, value->to_string(text));
        case ACCOUNT_NO:
            value->to_string(text);
            dprintfx(kModifyTrace, "Modify ACCOUNT_NO to be %s\n", text.data());
            step->stepVars().setAccount(text);
            return out;
        case STEP_PREEMPTABLE: return value->to_int(number) ? modify_preemptable(step, number) : refusal(-15);
        case SYSPRIO: return value->to_int(number) ? modify_sysprio(step, number) : refusal(-15);
        case STARTDATE: return value->to_int(number) ? modify_startdate(step, number) : refusal(-15);
        case JOB_TRACE:
            if (!value->to_int(number)) return refusal(-15);
            step->setTrace(number == 1 ? 1 : 0);
            return out;
        case CLUSTER_OPTION: return modify_cluster_option(step, value->to_string(text));
        case RESOURCES:
        case NODE_RESOURCES:
        case DSTG_RESOURCES: return modify_resources(step, value->to_string(text));
        default: return modify_quazel(step, parms);
    }
}

void ModifyJobInboundTransaction::forward(cmStep* step, CvModifyParms* parms) {
    // A distributed step's change would go to the other clusters through
    // the job map; such steps are refused when they arrive, so the order
    // always goes to the step's own schedd.
    std::unique_ptr<CvModifyParms> owned(parms);
    if (step->cm_machine) {
        step->cm_machine->queueSchedd(new ModifyJobOutboundTransaction(step, owned.release()));
    } else {
        dprintfx(D_ALWAYS, "Step %s has no schedd machine; its change is not forwarded.\n", step->id().data());
    }
    if (copies_steps_for_query()) step->copyStepForQuery(0);
}

long ModifyJobInboundTransaction::extend_wall_clock_limit(long limit, long seconds) {
    constexpr long kEndOfTime = 0x7fffffff;
    if (limit > kEndOfTime) return -1;
    const long sum = limit + seconds;
    return sum < limit || sum > kEndOfTime ? kEndOfTime : sum;
}
