// The floating resources a step asks for: cluster-wide consumables such as
// licences, on the step itself or on its tasks.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/SchedulerNotices.h"
#include "reservations/cmReservation.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "job/Task.h"
#include "util/Printer.h"

namespace {

constexpr uint64_t kFloating = 0x100000000;
constexpr uint64_t kAmountEnterLeave = 0x500000000;
constexpr uint64_t kAmount = 0x400000000;

// A floating resource the cluster schedules by.
bool scheduledFloating(CvResourceReq* req) {
    // The order of the tests matters: the requirement and the cluster configuration are checked
    // before either is used, so without a configuration no resource counts as scheduled.
    return req && req->isFloatingResource() && CvConfig::this_cluster &&
           CvConfig::this_cluster->scheduleBy(req->name());
}

bool anyScheduledFloating(const ResourceReqList& reqs) {
    bool found = false;
    // Once one match is found, the short circuit keeps the result true and spares the later
    // requirements the test.
    reqs.list.traverse([&found](CvResourceReq* req) { found = found || scheduledFloating(req); });
    return found;
}

// The amount, at level 0, of the named requirement; 0 without one.
uint64_t levelZeroAmount(const ResourceReqList& reqs, const char* name) {
    CvResourceReq* req = reqs.getResourceReq(name, 0);
    if (!req) return 0;
    // The level is set before the amount is read, so the result is that of level 0 whatever level
    // was selected before.
    req->set_mpl_id(0);
    return req->amount();
}

using FloatingRequest = std::vector<std::pair<string, unsigned long>>;

// Each scheduled floating requirement of `reqs`, its amount times `times`;
// a name asked for twice stays two entries.
void addScheduledFloating(const ResourceReqList& reqs, uint64_t times, FloatingRequest& out) {
    reqs.list.traverse([&](CvResourceReq* req) {
        if (!scheduledFloating(req)) return;
        req->set_mpl_id(0);
        // An amount of 2 with times 3 becomes one entry of 6. With times 0 the entry is still
        // added, holding 0, so the list is not empty.
        out.emplace_back(req->name(), req->amount() * times);
    });
}

}  // namespace

// Picks the one task whose requirements stand for the step. A parallel step gives its first
// non-master task, and null if it has only a master; other modes give the first master, else the
// first task of all. Callers must expect null.
Task* cmStep::representativeTask() {
    Task* first = nullptr;
    Task* master = nullptr;
    Task* worker = nullptr;
    nodes().list.traverse([&](Node* node) {
        node->tasks().list.traverse([&](Task* task) {
            if (!first) first = task;
            if (task->isMaster() && !master) master = task;
            if (!task->isMaster() && !worker) worker = task;
        });
    });
    if (mode() == PARALLEL) return worker;
    return master ? master : first;
}

// Sums instances times initiators over the nodes: two nodes with 4 and 2 instances of 3 initiators
// each give 12 + 6 = 18. The sum is kept in 64 bits so that it can be capped at INT32_MAX instead
// of overflowing.
int cmStep::initiatorCount() {
    int64_t total = 0;
    nodes().list.traverse([&total](Node* node) {
        total += static_cast<int64_t>(node->maxInstances()) * node->initiatorCount(0);
    });
    return total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
}

int cmStep::maxTaskInstanceCount() {
    Task* task = representativeTask();
    int64_t total = 0;
    nodes().list.traverse([&](Node* node) {
        node->tasks().list.traverse([&](Task* t) {
            // Tasks are matched by address, so just the representative task's own node
            // contributes: 4 instances of 2 tasks give 8. Without a representative nothing matches
            // and the total stays 0.
            if (t == task) total += static_cast<int64_t>(node->maxInstances()) * t->numTasks();
        });
    });
    return total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
}

int cmStep::taskMultiplier() { return mode() == SERIAL ? initiatorCount() : maxTaskInstanceCount(); }

bool cmStep::check_step_has_FR() {
    dprintfx(kFloating, "In %s\n", __PRETTY_FUNCTION__);
    bool found = false;
    if (anyScheduledFloating(stepResources())) {
        dprintfx(kFloating, "cmStep has scheduledBy floating resources for step\n");
        found = true;
    } else {
        dprintfx(kFloating, mode() == PARALLEL ? "%s:Job step %s NON master task \n" : "%s:Job step %s master task \n",
                 __PRETTY_FUNCTION__, id().data());
        // The task is looked at when the step itself asks for nothing scheduled, and it may be
        // null.
        Task* task = representativeTask();
        if (task && anyScheduledFloating(task->resourceReqs())) {
            dprintfx(kFloating, "cmStep has scheduledBy floating resources for task\n");
            found = true;
        }
    }
    dprintfx(kFloating, "%s: Leave found=%i;Line=%i\n", __PRETTY_FUNCTION__, found ? 1 : 0, __LINE__);
    return found;
}

// A requirement on the step takes precedence over those of the tasks. Otherwise the amounts of all
// tasks with at least one instance are added without multiplying by the instances: tasks asking
// for 2 and 3, with counts of 4 and 1, give 5 and not 11.
uint64_t cmStep::getStepFR(const char* name) {
    dprintfx(kAmountEnterLeave, "%s: Enter \n", __PRETTY_FUNCTION__);
    uint64_t amount = 0;
    bool on_step = false;
    if (stepResources().list.size() > 0) {
        dprintfx(kAmount, "%s: There are %i step_resource objects.\n", __PRETTY_FUNCTION__,
                 stepResources().list.size());
        if (CvResourceReq* req = stepResources().getResourceReq(name, 0)) {
            amount = req->amount();
            // Presence is recorded apart from the amount, so a step requirement of 0 still keeps
            // the tasks from being added.
            on_step = true;
        }
    }
    if (!on_step) {
        dprintfx(kAmount, "%s: Checking for task resources.\n", __PRETTY_FUNCTION__);
        nodes().list.traverse([&](Node* node) {
            node->tasks().list.traverse([&](Task* task) {
                if (task->numTasks() >= 1) amount += levelZeroAmount(task->resourceReqs(), name);
            });
        });
    }
    dprintfx(kAmountEnterLeave, "%s: Leave %i \n", __PRETTY_FUNCTION__, static_cast<int>(amount));
    return amount;
}

// Unlike getStepFR, this takes the representative task alone and multiplies its amount by
// taskMultiplier: an amount of 2 with a multiplier of 4 gives 8. A step-level requirement is
// returned unmultiplied.
uint64_t cmStep::getIdleStepFR(const char* name) {
    uint64_t amount = 0;
    if (CvResourceReq* req = stepResources().list.size() > 0 ? stepResources().getResourceReq(name, 0) : nullptr) {
        amount = req->amount();
    } else if (Task* task = representativeTask(); task && task->numTasks() >= 1) {
        // Clamping at 0 before the cast keeps a negative count from turning into a huge unsigned
        // factor.
        amount = levelZeroAmount(task->resourceReqs(), name) * static_cast<uint64_t>(std::max(taskMultiplier(), 0));
    }
    dprintfx(kAmountEnterLeave, "%s: Leave %i \n", __PRETTY_FUNCTION__, static_cast<int>(amount));
    return amount;
}

// Takes a reference on the reservation it returns, which the caller has to release.
cmReservation* cmStep::getCurrentReservation() {
    if (!bound_reservation) return nullptr;
    bound_reservation->get_ref(__PRETTY_FUNCTION__);
    return static_cast<cmReservation*>(bound_reservation);
}

// Gives the reservation whose floating resources the step would use, with a reference the caller
// must release. Null means that no such reservation applies, and then no reference was taken.
cmReservation* cmStep::getCurrentReservationWithFR() {
    dprintfx(kFloating, "%s: Enter\n", __PRETTY_FUNCTION__);
    auto* reservation = dynamic_cast<cmReservation*>(bound_reservation);
    if (!reservation) {
        dprintfx(kFloating, "%s: Job is not bound to a reservation \n", __PRETTY_FUNCTION__);
        dprintfx(kFloating, "%s: Leave %i\n", __PRETTY_FUNCTION__, 1);
        return nullptr;
    }
    // A recurring reservation stands for its current occurrence: the
    // library keeps one window per reservation.
    if (!reservation->isFlexibleReservation()) {
        const long dispatched = dispatchTime();
        if (dispatched > 0)
            dprintfx(kFloating, "%s: %d - job start time == %ld\n", __PRETTY_FUNCTION__, 3, dispatched);
        else
            dprintfx(kFloating, "%s: %d - job start time <= 0 \n", __PRETTY_FUNCTION__, 3);
        // A soft binding runs on the cluster's resources until the
        // reservation is in use.
        const bool soft = getReservationBindingMethod() == RESERVATION_BIND_SOFT;
        // With a soft binding, a dispatch at 1000 against a start at 2000 gives null. A step not
        // yet dispatched gets null just while the reservation is waiting. Other bindings pass
        // whatever the times.
        if (soft && (reservation->getReservationStatus() == RESERVATION_WAITING ||
                     (dispatched > 0 && dispatched < reservation->getReservationStartTime()))) {
            dprintfx(kFloating, "%s: A soft bind job to a reservation - Cluster resources. Leave %i\n",
                     __PRETTY_FUNCTION__, 3);
            return nullptr;
        }
    }
    if (reservation->floatingResources().resourceCount() == 0) {
        dprintfx(kFloating, "%s: Leave %i\n", __PRETTY_FUNCTION__, 4);
        return nullptr;
    }
    reservation->get_ref(__PRETTY_FUNCTION__);
    dprintfx(kFloating, "%s: Leave %i\n", __PRETTY_FUNCTION__, 5);
    return reservation;
}

// Asks the scheduler about an overlap only for a step that has scheduled floating resources and no
// reservation to supply them.
bool cmStep::overlapsTimeRegionFR(time_t start, time_t end) {
    dprintfx(kFloating, "%s:Enter\n", __PRETTY_FUNCTION__);
    cmReservation* reservation = getCurrentReservationWithFR();
    const bool has = check_step_has_FR();
    if (!has || reservation) {
        dprintfx(kFloating, "%s: Step %s has no overlap in floating resources.\n", __PRETTY_FUNCTION__, id().data());
        // This exit alone can hold a reservation; past it the pointer is null, so the later
        // returns owe no release.
        if (reservation) reservation->rel_ref(__PRETTY_FUNCTION__);
        dprintfx(kFloating, "%s:Leave\n", __PRETTY_FUNCTION__);
        return false;
    }
    dprintfx(kFloating, "%s:Job step %s has floating resources\n", __PRETTY_FUNCTION__, id().data());
    FloatingRequest request;
    // The step's own amounts count once, the task's once per multiplier: 1 on the step and 2 on
    // the task with a multiplier of 3 give entries of 1 and 6.
    addScheduledFloating(stepResources(), 1, request);
    if (Task* task = representativeTask())
        addScheduledFloating(task->resourceReqs(), static_cast<uint64_t>(std::max(taskMultiplier(), 0)), request);
    if (request.empty()) return false;
    SchedulerNotices* scheduler = base::scheduler();
    // Without a scheduler the answer is no overlap.
    const bool overlap = scheduler && scheduler->checkOverlapFR(start, end, nullptr, request);
    if (overlap)
        dprintfx(kFloating, "%s: The step %s has floating resources that overlap with a reservation or step.\n",
                 __PRETTY_FUNCTION__, id().data());
    dprintfx(kFloating, "%s:Leave\n", __PRETTY_FUNCTION__);
    return overlap;
}
