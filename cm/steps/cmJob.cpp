/*
 * Counts a job's existing and active steps and moves the job between the job tree, the inactive
 * queue and the ended jobs as those counts reach zero. job_new raises both counts, job_completed
 * lowers the active one and job_terminated the total, each under the job lock. The remaining code
 * encodes the job into a buffer, walks its unfinished coscheduled steps, rebuilds the step list
 * sent to queries and keeps the named attributes that expressions read.
 */
#include "cmJob.h"

#include <cstring>
#include <new>
#include <vector>

#include "StepsState.h"
#include "cmStep.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "sdo/PeerProtocolVersion.h"
#include "sdo/Element.h"
#include "thread/LockTrace.h"
#include "sdo/TimeDelayQueue.h"
#include "util/Printer.h"

// One counter serves all jobs, while copyStepsForQuery locks just its own job's step list, so the
// increment has to be atomic.
std::atomic<int> cmJob::indexStepList{0};

namespace {

// strcmp promises no more than the sign of its result, so a value such as -7 is brought to -1
// here.
int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

bool finished(Step::state_code s) {
    return s == Step::STATE_COMPLETED || s == Step::STATE_REMOVED || s == Step::STATE_NOTRUN ||
           s == Step::STATE_CANCELED;
}

}  // namespace

int job_id_compare(void* job, void* key) {
    return sign(std::strcmp(static_cast<cmJob*>(job)->id().data(), static_cast<string*>(key)->data()));
}

int job_compare(void* a, void* b) {
    return sign(std::strcmp(static_cast<cmJob*>(a)->id().data(), static_cast<cmJob*>(b)->id().data()));
}

void cmJob::lockJob(const char* caller) {
    string name;
    name.sprintf("cmJob for job %s", id().data());
    lockNamedWrite(&jobLock(), name.data(), caller, __LINE__);
}

void cmJob::unlockJob(const char* caller) {
    string name;
    name.sprintf("cmJob for job %s", id().data());
    unlockNamed(&jobLock(), name.data(), caller, __LINE__);
}

void cmJob::job_new() {
    if (StepsState* steps_state = steps::state()) steps_state->inactive_jobs->dequeue(this);
    lockJob(__PRETTY_FUNCTION__);
    ++steps_total;
    ++steps_active;
    // These two values serve the trace line alone and stay 0 when the job has no step or its first
    // step has no node.
    int min_instances = 0;
    int tasks = 0;
    UiLink<JobStep>* link = nullptr;
    if (JobStep* first = getFirstJobStep(link))
        if (Node* node = first->firstNode()) {
            min_instances = node->minInstances();
            tasks = node->initiatorCount(0);
        }
    dprintfx(D_CM, "Job %s has %d active steps, min_instance %d, tasks # is %d\n", name().data(), steps_active,
             min_instances, tasks);
    unlockJob(__PRETTY_FUNCTION__);
}

int cmJob::job_completed() {
    lockJob(__PRETTY_FUNCTION__);
    // The new count is taken under the job lock, so when two steps end together one sees 1 and the
    // other 0, and the job is enqueued once.
    const int left = --steps_active;
    dprintfx(D_CM, "Job %s has %d active steps\n", name().data(), left);
    if (left < 0) cvexcept("Invalid active job count of %d for Job %s.", left, name().data());
    StepsState* steps_state = steps::state();
    if (left == 0 && steps_state) {
        if (!steps_state->inactive_jobs->enqueue(this)) cvexcept("Job %s already in inactive queue.", name().data());
        dprintfx(D_CM, "Job %s enqueued inactive\n", name().data());
    }
    unlockJob(__PRETTY_FUNCTION__);
    return left;
}

// The hold raises the total but not the active count, so job_completed still sees zero when the
// last real step ends. Example: the hold makes the total 1, two steps filed and terminated in turn
// take it to 2, 1, 2, 1, and the release brings it to 0 and takes the job out of the tree.
void cmJob::hold_for_filing() {
    lockJob(__PRETTY_FUNCTION__);
    ++steps_total;
    unlockJob(__PRETTY_FUNCTION__);
}

void cmJob::job_terminated() {
    lockJob(__PRETTY_FUNCTION__);
    StepsState* steps_state = steps::state();
    if (--steps_total == 0 && steps_state) {
        // The job leaves the inactive queue before it is handed over, so the queue does not keep a
        // pointer to a job about to be released.
        steps_state->inactive_jobs->dequeue(this);
        string key = id();
        BTreeManager<cmJob, string>& jobpath = steps_state->jobpath;
        LOCK_TRACE(lockNamedWrite, &jobpath.lock, "jobpath");
        // The tree's reference goes with the job to the ended jobs, which
        // break the job's circle with its steps.
        if (jobpath.do_find(&key) == this) {
            jobpath.do_dequeue(&key);
            // The steps are not released here, since the job lock and the tree lock are held;
            // let_ended_jobs_go does that later.
            steps_state->hand_over_ended_job(this);
        } else {
            dprintfx(D_ALWAYS, "Job %s, at location %p, not in jobpath queue.", name().data(), static_cast<void*>(this));
        }
        LOCK_TRACE(unlockNamed, &jobpath.lock, "jobpath");
        dprintfx(D_CM, "Job %s terminated\n", name().data());
    }
    unlockJob(__PRETTY_FUNCTION__);
}

void cmJob::releaseSteps() {
    // A step's destructor may take other locks: the steps are held here
    // while the list lets go of them and released once its lock is given up.
    std::vector<JobStep*> held;
    stepListLockWrite();
    stepList().list.traverse([&held](JobStep* step) {
        step->get_ref(__PRETTY_FUNCTION__);
        held.push_back(step);
    });
    stepList().clearList();
    stepListUnlock();
    for (JobStep* step : held) step->rel_ref(__PRETTY_FUNCTION__);
}

datum* cmJob::prepareMap(RouteFlag_t route) {
    // The low 24 bits of the route select the name, so 0x12000034 gives transaction 0x34. The name
    // is used in the failure messages.
    const char* command = transaction_name(static_cast<AllCommands>(route & 0xFFFFFF));
    auto* buffer = new (std::nothrow) datum{nullptr, 0};
    if (!buffer) {
        dprintfx(D_ALWAYS, "%s: SA: Unable to allocate a buffer to route %s data to for job %s.\n",
                 __PRETTY_FUNCTION__, command, name().data());
        return nullptr;
    }
    CvStream stream(XDR_ENCODE);
    stream.set_route_flag(route);
    // The peer version is changed for this one encoding and put back before the result is tested,
    // so the failure path restores it too.
    const int previous_version = cv_peer_protocol_version();
    cv_set_peer_protocol_version(CV_UNVERSIONED_PEER_VERSION);
    lockRead();
    // The record is ended only if the routing succeeded. The read lock covers both, so the job is
    // encoded in one consistent state.
    const bool ok = stream.route(static_cast<Element&>(*this)) && stream.endofrecord(TRUE);
    unlock();
    cv_set_peer_protocol_version(previous_version);
    if (!ok) {
        dprintfx(D_ALWAYS, "%s: SA: Routing of %s data to buffer failed for job %s.\n", __PRETTY_FUNCTION__, command,
                 name().data());
        // The stream's bytes have not been moved into the datum yet, so the datum alone is freed.
        delete buffer;
        return nullptr;
    }
    *buffer = stream.take_bytes();
    return buffer;
}

cmStep* cmJob::getFirstCoscheduleStep(UiLink<JobStep>*& link) {
    link = nullptr;
    return getNextCoscheduleStep(link);
}

cmStep* cmJob::getNextCoscheduleStep(UiLink<JobStep>*& link) {
    // link carries the position from call to call: the caller passes it back unchanged until null
    // is answered, and a null link starts at the head of the list.
    for (JobStep* step = stepList().list.next(link); step; step = stepList().list.next(link)) {
        if (!step->stepVars().coschedule() || finished(step->state())) continue;
        if (auto* found = dynamic_cast<cmStep*>(step)) return found;
    }
    return nullptr;
}

void cmJob::copyStepsForQuery() {
    // The list holds a reference on each copy it lists: a copy outlives its
    // step as long as a list still sends it. The new list replaces the old
    // under the step list's write lock, since queries send the old one under
    // its read lock.
    auto* list = new ContextList<JobStep>;
    stepListLockWrite();
    // The old value is used, so the first list made in the process is "StepList.0".
    query_list_number_ = indexStepList++;
    has_query_list_ = true;
    stepList().list.traverse([list](JobStep* member) {
        auto* step = dynamic_cast<cmStep*>(member);
        if (!step) return;
        LOCK_TRACE(lockNamedRead, &step->step_for_query_lock, "step_for_query_lock");
        // The copy is read and listed under its lock, so it cannot be replaced before the list has
        // its reference. A step without a copy is left out.
        if (cmStep* copy = step->getStepForQuery()) list->insert_last(copy);
        LOCK_TRACE(unlockNamed, &step->step_for_query_lock, "step_for_query_lock");
    });
    queryStepList(list);
    stepListUnlock();
}

string cmJob::queryListName() const {
    string name;
    // The number cannot tell whether a list was made, since 0 is a valid one; the flag does.
    if (has_query_list_) name.sprintf("StepList.%d", query_list_number_);
    return name;
}

void cmJob::addAttribute(const char* name, int value) {
    Attributes& attributes = attributes_.get();
    std::lock_guard<std::mutex> hold(attributes.mtx);
    // The entry is made or reused, so the fields of the other kind are reset below: a name that
    // held text "n1" and now gets 4 keeps no stale text.
    Attribute& a = attributes.by_name[name];
    a.is_text = false;
    a.number = value;
    a.text.clear();
}

void cmJob::addAttribute(const char* name, const string& value) {
    Attributes& attributes = attributes_.get();
    std::lock_guard<std::mutex> hold(attributes.mtx);
    Attribute& a = attributes.by_name[name];
    a.is_text = true;
    a.number = 0;
    a.text = value.data();
}

Element* cmJob::fetch(const char* name) {
    // A job that never had an attribute has none to answer; asking makes
    // no part.
    if (!name || !attributes_.made()) return nullptr;
    Attributes& attributes = attributes_.get();
    std::lock_guard<std::mutex> hold(attributes.mtx);
    auto it = attributes.by_name.find(name);
    if (it == attributes.by_name.end()) return nullptr;
    // The caller gets an element built from the value as it stands under the mutex; a later
    // addAttribute does not change it.
    if (!it->second.is_text) return Element::allocate_int(it->second.number);
    return Element::allocate_string(string(it->second.text.c_str()));
}
