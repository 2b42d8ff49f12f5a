// A step's fields by identifier, its stream form, and the private copy that
// queries read.
#include "base/NotYetBuilt.h"
#include "machines/cmMachine.h"
#include "cmStep.h"
#include "config/CvCluster.h"
#include "sdo/CvStream.h"
#include "process/InboundTransAction.h"
#include "fwork/RouteWords.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/Printer.h"

namespace {

// The route word of a job query reply; the query copy is written with it.
constexpr RouteFlag_t kQueryJobsRoute = ROUTE_QUERY_JOBS;
// The route word of a schedd's send-all-jobs answer (0x32000019).
constexpr RouteFlag_t kSendAllJobsRoute = make_route_flag(SendAllJobsCmd, CV_XactSchedd, 3);
static_assert(kSendAllJobsRoute == 0x32000019);
// Category (with the catalog bits) of the unknown-field lines.
constexpr uint64_t kFieldLog = 0x20082;
constexpr uint64_t kCopyLog = 0x28000;
constexpr const char* kQueryLockName = "step_for_query_lock";

bool scaleAcrossMainCluster() {
    CvCluster* cluster = CvConfig::this_cluster;
    return cluster && cluster->get_multicluster() && cluster->isScaleAcrossMain();
}

// The calling thread runs a schedd's send-all-jobs answer.
bool inSendAllJobs() {
    auto* t = dynamic_cast<InboundTransAction*>(Thread::getThread()->transaction());
    return t && t->routeFlag() == kSendAllJobsRoute;
}

}  // namespace

int cmStep::verify_content() {
    const int ok = JobStep::verify_content();
    if (inSendAllJobs()) stateForQuery(state());
    return ok;
}

Vector<string> cmStep::runningOn() {
    Vector<string> names(0, 5);
    for (int i = 0; cmMachine* m = runMachine(i); ++i) {
        bool known = false;
        for (int k = 0; k < names.size() && !known; ++k) known = names[k] == m->name;
        if (!known) names.insert(m->name);
        if (i + 1 >= run_mach_count) break;
    }
    return names.size() > 0 ? names : JobStep::runningOn();
}

Element* cmStep::fetch(CV_Specification id) {
    Element* e = nullptr;
    if (id == CV_VarStepDispatchTime) {
        e = Element::allocate_int(last_known_dispatch_time);
    } else if (id == CV_VarStepPreemptWaitList) {
        e = Element::allocate_array(CV_StringType, waitingOnSteps());
    } else {
        e = JobStep::fetch(id);
        if (!e)
            dprintfx(kFieldLog, 33, 3, "%1$s: %2$s does not recognize field %3$s(%4$ld)\n",
                     dprintf_command(), "virtual Element* cmStep::fetch(CV_Specification)",
                     specification_name(id).data(), static_cast<long>(id));
    }
    if (!e)
        dprintfx(kFieldLog, 33, 4, "%1$s: 2539-568 %2$s is returning a NULL element for field %3$s(%4$ld)\n",
                 dprintf_command(), "virtual Element* cmStep::fetch(CV_Specification)", specification_name(id).data(),
                 static_cast<long>(id));
    return e;
}

int cmStep::insert(CV_Specification id, Element* element) {
    if (!element) return 1;
    switch (id) {
    case CV_VarStepDispatchTime: {
        long value = 0;
        if (element->to_int64(value) && value != 0) last_known_dispatch_time = static_cast<int>(value);
        JobStep::insert(id, element);
        return 1;
    }
    case CV_VarStepAssignedNodes:
    case CV_VarStepAssignedTasks: {
        // The assigned counts belong to the step's scale-across data.
        static NotYetBuilt assigned{"Assigned nodes and tasks of a scale-across step"};
        note_not_yet_built(assigned);
        element->deallocate();
        return 1;
    }
    default: JobStep::insert(id, element); return 1;
    }
}

int cmStep::encode(CvStream& stream) {
    if (!JobStep::encode(stream)) return 0;
    if (stream.route_flag() != kQueryJobsRoute || !scaleAcross() || !scaleAcrossMainCluster()) return 1;
    // The clusters a scale-across step was distributed to come from its
    // distribution record, kept with the step's scale-across data.
    static NotYetBuilt clusters{"The cluster list of a scale-across step in a job query"};
    note_not_yet_built(clusters);
    return 1;
}

// ---- query copy ----

void cmStep::copyStepForQuery(int force) {
    LOCK_TRACE(lockNamedWrite, &step_for_query_lock, kQueryLockName);
    if (!force && !step_for_query) {
        LOCK_TRACE(unlockNamed, &step_for_query_lock, kQueryLockName);
        return;
    }
    dprintfx(kCopyLog, "%s: Copying step %s for query.\n", __PRETTY_FUNCTION__, id().data());
    CvStream stream(XDR_ENCODE);
    stream.set_route_flag(kQueryJobsRoute);
    bool ok = stream.route(static_cast<Element&>(*this)) && stream.endofrecord(TRUE);
    if (ok) {
        const bool made = step_for_query == nullptr;
        if (made) {
            step_for_query = new cmStep;
            step_for_query->is_query_copy = true;
            step_for_query->get_ref(__PRETTY_FUNCTION__);
        }
        stream.decode();
        Element* target = step_for_query;
        ok = Element::route_decode(stream, target) == 1;
        if (ok) {
            // The one field the routed form leaves out.
            step_for_query->acctKey(acctKey());
        } else if (made) {
            step_for_query->rel_ref(__PRETTY_FUNCTION__);
            step_for_query = nullptr;
        }
    }
    if (!ok) dprintfx(D_ALWAYS, "%s: Can not copy step %s for query.\n", __PRETTY_FUNCTION__, id().data());
    LOCK_TRACE(unlockNamed, &step_for_query_lock, kQueryLockName);
}
