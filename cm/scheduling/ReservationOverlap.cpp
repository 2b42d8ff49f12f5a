// Who else holds a time window: the reservations and the job steps whose
// time meets it, for the machine selection of a reservation and for the
// dispatching-cycle record of a scheduling attempt; and the refusal of a
// step that would outlast the reservation it is firmly bound to. Windows
// are half-open, [start, end).
#include "ClusterAvailabilityVSpace.h"
#include "Hard.h"
#include "JobStartPreemptCollection.h"
#include "ResourceUpdatingContainer.h"
#include "TopDog.h"
#include "base/NotYetBuilt.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "reservations/ReservationsState.h"
#include "reservations/cmReservation.h"
#include "steps/cmJob.h"
#include "steps/cmStep.h"
#include "thread/LockTrace.h"
#include "util/BitVector.h"
#include "util/Printer.h"

namespace {

constexpr uint64_t kAttempt = 0x100000;
constexpr int kReservationBindFirm = 4;
constexpr time_t kNoEnd = 0x7fffffff;

NotYetBuilt recurring_occurrences{"the occurrences of a recurring reservation"};

bool skipped(const cmReservation* r) {
    const reservation_state_code s = r->getReservationStatus();
    return s == RESERVATION_CANCEL || s == RESERVATION_COMPLETE;
}

bool meets(time_t start, time_t end, time_t window_start, time_t window_end) {
    return start < window_end && window_start < end;
}

// A reservation id is "<schedd host>.<number>.r": its host and number.
std::pair<std::string, std::string> host_and_number(const string& id) {
    std::string text(id.data(), id.length());
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".r") == 0) text.resize(text.size() - 2);
    const size_t dot = text.rfind('.');
    if (dot == std::string::npos) return {text, ""};
    return {text.substr(0, dot), text.substr(dot + 1)};
}

// Calls `fn` with each reservation of the central manager's tree, in id
// order, under the tree's read lock.
template <typename F>
void each_reservation(F fn) {
    ReservationsState* state = reservations::state();
    if (!state) return;
    auto& path = state->global_reservation_path;
    LOCK_TRACE(lockNamedRead, &path.lock, "global_reservation_path.lock");
    BTreeManager<cmReservation, string>::Cursor_t cursor(0, 5);
    for (cmReservation* r = path.first(cursor); r; r = path.next(cursor)) fn(r);
    LOCK_TRACE(unlockNamed, &path.lock, "global_reservation_path.lock");
}

// The step a container holds resources for: a running or starting step or
// a top dog; reservations and windows hold none of their own.
cmStep* step_of(ResourceUpdatingContainer* c) {
    switch (c->type()) {
        case CM_STEP: return static_cast<ResourceUpdatingCMStepContainer*>(c)->getCMStep();
        case STARTING_CM_STEP:
            return static_cast<ResourceUpdatingStartingCMStepContainer*>(c)->getStartingCMStepContainer()->cm_step;
        case TOP_DOG_STEP: {
            // The preemption search takes the top dog out of a container it
            // gave up.
            TopDog* td = static_cast<ResourceUpdatingTopDogContainer*>(c)->getTopDog();
            return td ? td->cm_step : nullptr;
        }
        default: return nullptr;
    }
}

// A step id is "<schedd host>.<job number>.<step number>": its job's schedd
// host, and "<job number>.<step number>". A step without a job (or whose job
// names no host) is known by its id alone.
std::pair<std::string, std::string> step_host_and_numbers(cmStep* step) {
    const std::string id(step->id().data(), step->id().length());
    const size_t last = id.rfind('.');
    const size_t middle = last == std::string::npos || last == 0 ? std::string::npos : id.rfind('.', last - 1);
    std::string host = middle == std::string::npos ? id : id.substr(0, middle);
    std::string numbers = middle == std::string::npos ? std::string() : id.substr(middle + 1);
    if (const cmJob* job = step->cm_job; job && job->scheddHost().length() > 0) {
        host.assign(job->scheddHost().data(), job->scheddHost().length());
        numbers = std::to_string(job->number()) + "." + (last == std::string::npos ? id : id.substr(last + 1));
    }
    return {host, numbers};
}

}  // namespace

void Hard::checkReservationOverlap(time_t start_time, time_t end_time, const string* res_id,
                                   BitArray& exclusive_index) {
    exclusive_index.reset(0);
    each_reservation([&](cmReservation* r) {
        if (res_id && r->getReservationID() == *res_id) return;
        if (skipped(r)) return;
        if (r->isRecurringReservation()) note_not_yet_built(recurring_occurrences);
        if (!meets(r->getReservationStartTime(), r->getReservationEndTime(), start_time, end_time)) return;
        if (r->reservation_bitmap.ones() > 0) exclusive_index |= r->reservation_bitmap;
    });
}

void Hard::searchOverlapJobStep(std::multimap<std::string, std::string>& overlaps, time_t start_time, time_t end_time) {
    // Outside a cycle there is no space, and so nothing known to hold the
    // window: the space is built under the step path's lock, which an
    // attempt (run under its step's lock) cannot take.
    ClusterAvailabilityVSpace* space = availability_space;
    if (!space) return;
    for (int i = 0; i < space->getTotalResourceContainers(); ++i) {
        ResourceUpdatingContainer* c = space->getResourceUpdatingContainer(i);
        if (!meets(c->getStartTime(), c->getExpectedEndTime(), start_time, end_time)) continue;
        if (cmStep* step = step_of(c)) overlaps.emplace(step_host_and_numbers(step));
    }
}

void Hard::searchOverlapReservation(std::multimap<std::string, std::string>& overlaps, time_t start_time,
                                    time_t end_time) {
    each_reservation([&](cmReservation* r) {
        if (skipped(r)) return;
        if (r->isRecurringReservation()) {
            note_not_yet_built(recurring_occurrences);
            return;
        }
        if (!meets(r->getReservationStartTime(), r->getReservationEndTime(), start_time, end_time)) return;
        const auto [host, number] = host_and_number(r->getReservationID());
        overlaps.emplace(host, number + ".r");
    });
}

bool Hard::stepWCLLessThanReservationDuration(cmStep* cm_step, int whatfor) {
    if (whatfor == 1) return true;
    cmReservation* r = cm_step->getCurrentReservation();
    if (!r) return true;
    const bool firm = (cm_step->getReservationBindingMethod() & kReservationBindFirm) != 0;
    const time_t end = firm ? r->getReservationEndTime() : kNoEnd;
    CvCluster* cluster = CvConfig::this_cluster;
    const bool may_exceed = cluster && cluster->reservationCanBeExceeded();
    if (!may_exceed && firm && !cm_step->willEndBy(end)) {
        const string reason("Step end time is beyond its reservation's end time.\n");
        dprintfx(kAttempt, "RES: Step %s: %s", cm_step->id().data(), reason.data());
        SchedulingReasons::addReason(reason);
        r->rel_ref(__PRETTY_FUNCTION__);
        return false;
    }
    r->rel_ref(__PRETTY_FUNCTION__);
    return true;
}
