// The schedd's accounting history: a record per ended step.
#include "ScheddHistory.h"

#include "util/Printer.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/JobStep.h"
#include "job/StepHistory.h"
#include "JobNewTransaction.h"

namespace {

// Steps of different jobs end at once on different threads: the
// reentrant look-ups of the credential, never getpwuid's shared buffer.
std::string unix_group_of(uid_t uid) {
    Credential owner;
    return owner.setFromUid(uid) ? owner.gname().data() : "";
}

}  // namespace

void record_step_history(GroupSyncAppender& history, const QueuedJob& job, const QueuedStep& step,
                         const std::vector<std::string>& machines, long ended) {
    StepHistoryRecord r;
    r.step_id = step.id;
    r.job_id = step.id.substr(0, step.id.rfind('.'));
    r.user = job.owner;
    r.unix_group = unix_group_of(job.owner_uid);
    r.machines = machines;
    r.queued = job.queued;
    r.dispatched = step.dispatch;
    r.ended = ended;
    r.how = step.state;
    r.status = step.status;
    // The class, group and account of the step as its job command file
    // gives them (with the defaults the central manager was sent).
    if (Job* parsed = job_for_central_manager(job)) {
        r.job_name = parsed->name().data();
        UiLink<JobStep>* link = nullptr;
        for (JobStep* s = parsed->getFirstJobStep(link); s; s = parsed->getNextJobStep(link)) {
            if (s->number() != step.number) continue;
            r.job_class = s->stepVars().jobClass.data();
            r.group = s->stepVars().group.data();
            r.account = s->stepVars().account().data();
        }
        parsed->rel_ref(__PRETTY_FUNCTION__);
    }
    std::string error;
    if (!append_step_history(history, r, error))
        dprintfx(D_ALWAYS, "Corv_schedd: the history record of step %s is not written: %s\n", step.id.c_str(),
                 error.c_str());
}
