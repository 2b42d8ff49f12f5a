/*
 * Passes job-key requests on to the key pool and parks ended jobs until they can be released.
 * hand_over_ended_job adds to a list under a mutex, and let_ended_jobs_go takes the whole list and
 * releases its jobs.
 */
#include "StepsState.h"

int StepsState::createJobKey() { return job_keys.createJobKey(); }

void StepsState::recordJobKey(cmStep* step, int key) { job_keys.recordJobKey(step, static_cast<unsigned int>(key)); }

void StepsState::returnJobKey(cmStep* step, int key) { job_keys.returnJobKey(step, static_cast<unsigned int>(key)); }

void StepsState::hand_over_ended_job(cmJob* job) {
    std::lock_guard<std::mutex> hold(ended_jobs_mtx);
    ended_jobs.push_back(job);
}

void StepsState::let_ended_jobs_go() {
    std::vector<cmJob*> jobs;
    {
        std::lock_guard<std::mutex> hold(ended_jobs_mtx);
        // The swap lets the mutex go before the releases, which take other locks.
        jobs.swap(ended_jobs);
    }
    for (cmJob* job : jobs) {
        // The steps go first, while the handed-over reference still keeps the job alive.
        job->releaseSteps();
        job->rel_ref(__PRETTY_FUNCTION__);
    }
}
