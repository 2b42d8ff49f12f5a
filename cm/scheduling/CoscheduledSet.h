#ifndef CM_COSCHEDULEDSET_H
#define CM_COSCHEDULEDSET_H

// A change made to each step of a coscheduled set, each under its own
// write lock.
#include <vector>

#include "steps/cmJob.h"
#include "steps/cmStep.h"
#include "thread/LockTrace.h"

// Applies `change` to each step of the caller's coscheduled set (the
// caller's own included, once), in the job's order, each under its own
// write lock. The set is read while the caller still holds its step, and
// each member is held by a reference until it is changed: a partner that
// ends meanwhile is still changed, so the set is never left half updated.
// The caller's lock is given up meanwhile and held again for read with the
// right to promote on return.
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

#endif
