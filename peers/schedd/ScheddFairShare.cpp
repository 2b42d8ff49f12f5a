// The schedd's fair-share history and what it charges for ended steps.
#include "ScheddFairShare.h"

#include <algorithm>

#include "FairShare/FairShare.h"
#include "job/Job.h"
#include "job/JobStep.h"
#include "JobNewTransaction.h"

// Keeps usage records in one list under one mutex: charge ages a record to the present and adds to
// it, while keep and clear replace or empty the list. sendWanted and takeForSending share a flag
// that lets one queued send carry the changes made until it goes.
void ScheddFairShare::keep(std::vector<ScheddUsageRecord> records) {
    std::lock_guard<std::mutex> hold(mtx_);
    records_ = std::move(records);
}

void ScheddFairShare::clear() {
    std::lock_guard<std::mutex> hold(mtx_);
    records_.clear();
}

// User and group are charged under one lock, so a send cannot carry one without the other; add
// relies on that lock being held.
void ScheddFairShare::charge(const std::string& user, const std::string& group, double seconds, int64_t now) {
    std::lock_guard<std::mutex> hold(mtx_);
    add(user, FairShare::FAIR_SHARE_USER, seconds, now);
    if (!group.empty()) add(group, FairShare::FAIR_SHARE_GROUP, seconds, now);
}

void ScheddFairShare::add(const std::string& name, int type, double seconds, int64_t now) {
    auto it = std::find_if(records_.begin(), records_.end(),
                           [&](const ScheddUsageRecord& r) { return r.type == type && r.name == name; });
    if (it == records_.end()) {
        ScheddUsageRecord r;
        r.name = name;
        r.type = type;
        r.stamp = now;
        it = records_.insert(records_.end(), r);
    }
    // A record stamped later than `now` (a restored one from a clock ahead
    // of ours) keeps its stamp; the charge is added undecayed.
    if (now > it->stamp) {
        // Old usage decays before the new is added: at a factor of 0.5, 100 seconds plus a charge
        // of 40 give 90.
        const double left = FairShare::decayFactor(now - it->stamp, FairShare::fair_share_interval());
        it->cpu *= left;
        it->qzu *= left;
        it->stamp = now;
    }
    it->cpu += seconds;
}

bool ScheddFairShare::sendWanted() {
    std::lock_guard<std::mutex> hold(mtx_);
    if (send_waiting_) return false;
    send_waiting_ = true;
    return true;
}

std::vector<ScheddUsageRecord> ScheddFairShare::takeForSending() {
    std::lock_guard<std::mutex> hold(mtx_);
    // Cleared under the same lock as the copy, so a later change queues a new send.
    send_waiting_ = false;
    return records_;
}

std::string fair_share_group_of(const QueuedJob& job, int step_number) {
    std::string group;
    if (Job* parsed = job_for_central_manager(job)) {
        UiLink<JobStep>* link = nullptr;
        for (JobStep* s = parsed->getFirstJobStep(link); s; s = parsed->getNextJobStep(link))
            if (s->number() == step_number) group = s->stepVars().group.data();
        parsed->rel_ref(__PRETTY_FUNCTION__);
    }
    return group;
}

double held_seconds(const QueuedStep& step, int64_t now) {
    // Dispatched at 1000, a step ending at 1060 held 60 seconds; an end at 990 gives 0.
    if (step.dispatch <= 0 || now <= step.dispatch) return 0;
    return static_cast<double>(now - step.dispatch);
}
