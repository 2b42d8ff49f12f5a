#include "CkptUpdateInboundTransaction.h"

#include "base/SchedulerNotices.h"
#include "steps/JobControlServices.h"
#include "steps/StepsState.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "sdo/CvStream.h"
#include "sdo/TimeDelayQueue.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {
constexpr const char* kLabel = "virtual void CmCkptUpdateInboundTransaction::do_command()";
}  // namespace

int CmCkptUpdateData::processData(cmStep* step) {
    switch (event) {
        case CKPT_START: return processCkptStart(step);
        case CKPT_END:
        case CKPT_STATUS: return processCkptEnd(step);
        case CKPT_START_FAIL: return processCkptStartFail(step);
        default: return 0;
    }
}

// The start and the end of a checkpoint reach the schedd by two ways (the
// startd's and the master's), so the end can come first: a start no later
// than the start of the checkpoint that ended already is that checkpoint's,
// and the limits keep running.
int CmCkptUpdateData::processCkptStart(cmStep* step) {
    if (ckptStartTime > 0 && ckptStartTime <= step->running().ckpt_ended_start) {
        dprintfx(D_CM, "CkptUpdate: the start of the checkpoint of step %s came after its end; its wall-clock limits "
                       "keep running.\n",
                 step->id().data());
        return 1;
    }
    JobControlServices* daemon = JobControlServices::current();
    daemon->hardWallClockQueue().dequeue(step);
    daemon->softWallClockQueue().dequeue(step);
    dprintfx(D_CM, "CkptUpdate: the checkpoint of step %s started; its wall-clock limits wait.\n", step->id().data());
    return 1;
}

// A record without a start stamp (0) would move the end times by the whole
// epoch: only a positive length counts.
int CmCkptUpdateData::processCkptEnd(cmStep* step) {
    const long d = ckptStartTime > 0 ? static_cast<long>(ckptEndTime - ckptStartTime) : 0;
    if (ckptStartTime > step->running().ckpt_ended_start) step->runningForWrite().ckpt_ended_start = ckptStartTime;
    if (d > 0) {
        step->adj_expected_end_time(static_cast<int>(d));
        step->adj_soft_limit_end_time(static_cast<int>(d));
    }
    if (SchedulerNotices* scheduler = base::scheduler()) scheduler->manage_wallclockqueue(step);
    dprintfx(D_CM, "CkptUpdate: the checkpoint of step %s ended after %ld s; its wall-clock limits run again.\n",
             step->id().data(), d > 0 ? d : 0L);
    return 1;
}

void CmCkptUpdateInboundTransaction::do_command() {
    if (refused) return;
    auto* data = new CmCkptUpdateData;
    data->get_ref(kLabel);
    stream->decode();
    Element* into = data;
    const bool received = Element::route_decode(*stream, into) != 0;
    finish_request();
    if (!received) {
        dprintfx(D_ALWAYS, "CkptUpdate: Cannot receive the checkpoint update data.\n");
        data->rel_ref(kLabel);
        setStatus(0);
        return;
    }
    dprintfx(D_CM, "CkptUpdate: %s for step %s.\n", data->eventName(), peer_text(data->stepId.data()).data());
    StepsState* steps_state = steps::state();
    cmStep* step = steps_state ? steps_state->global_steppath.find_r(&data->stepId) : nullptr;
    if (!step) {
        dprintfx(D_ALWAYS, "Step %s not found by CkptUpdate command.\n", peer_text(data->stepId.data()).data());
    } else {
        JobControlServices* daemon = JobControlServices::current();
        daemon->lockQueues("CmCkptUpdate::do_command");
        step->lock();
        // A spool move changes the step's schedd under the step's lock.
        const bool from_schedd = scheddMachine() && step->cm_machine == scheddMachine();
        if (from_schedd)
            data->processData(step);
        else
            dprintfx(D_ALWAYS, "CkptUpdate report on step %s refused: %s is not the schedd of step %s.\n",
                     step->id().data(), machine() ? peer_text(machine()->name.data()).data() : "an unknown machine",
                     step->id().data());
        step->unlock();
        if (from_schedd && CvConfig::this_cluster && CvConfig::this_cluster->get_copy_step_for_query())
            step->copyStepForQuery(0);
        daemon->unlockQueues("CmCkptUpdate::do_command");
    }
    if (step) step->rel_ref(kLabel);
    data->rel_ref(kLabel);
    setStatus(1);
}
