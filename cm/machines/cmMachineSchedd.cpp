// The machine's schedd: its reports, its coming up and going down, and the
// verification of the steps it holds after it resent its jobs.

#include <vector>

#include "MachineServices.h"
#include "base/OrderSender.h"
#include "cmMachine.h"
#include "config/CvCluster.h"
#include "config/CvMachine.h"
#include "sdo/CvStream.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"
#include "util/PeerText.h"
#include "util/Printer.h"
#include "steps/JobControlServices.h"

namespace {

int now() { return static_cast<int>(Clock::current()->now().tv_sec); }

void lockWrite(cmMachine* m, const char* fn) { lockMachineWrite(m->machine_lock(), m->name.data(), fn, __LINE__); }
void unlock(cmMachine* m, const char* fn) { unlockMachine(m->machine_lock(), m->name.data(), fn, __LINE__); }

bool keepsQueryCopies() { return CvConfig::this_cluster && CvConfig::this_cluster->get_copy_step_for_query(); }

bool needsNoRequeue(cmStep* step) {
    switch (step->state()) {
        case Step::STATE_PENDING:
        case Step::STATE_STARTING:
        case Step::STATE_RUNNING:
        case Step::STATE_VACATE_PENDING: return true;
        default: return !step->isQueued();
    }
}

// The schedd's steps, each with a reference the caller gives back.
std::vector<cmStep*> scheddSteps(cmMachine* m) {
    std::vector<cmStep*> steps;
    LOCK_TRACE(lockNamedWrite, &m->schedd_steppath.lock, "schedd_steppath");
    for (cmStep* s = m->schedd_steppath.first(); s; s = m->schedd_steppath.next()) {
        s->get_ref("void cmMachine::schedd_down()");
        steps.push_back(s);
    }
    LOCK_TRACE(unlockNamed, &m->schedd_steppath.lock, "schedd_steppath");
    return steps;
}

int reportedScheddState(const CvMachine& record) {
    const int state = record.status().schedd_state;
    return state == cmMachine::SCHEDD_STATE_DRAINED || state == cmMachine::SCHEDD_STATE_DRAINING ? state : 0;
}

// Sets or clears the verify mark of each of the schedd's steps under the
// step's own lock. A step comes before its machines, so no machine lock may
// be held here; the caller holds Queues, under which the schedd's steps are
// filed, so the steps marked are the schedd's steps of the moment.
void markStepsForVerification(cmMachine* m, bool on) {
    for (cmStep* step : scheddSteps(m)) {
        if (on) {
            cmMachine::set_verify_on(step, nullptr, nullptr);
        } else {
            cmMachine::set_verify_off(step, nullptr, nullptr);
        }
        step->rel_ref("void cmMachine::schedd_down()");
    }
}

bool stillInPath(cmMachine* m, cmStep* step) {
    cmStep* found = m->schedd_steppath.find(step);
    if (found) found->rel_ref(nullptr);
    return found == step;
}

}  // namespace

// The record is read into a scratch machine, never into this one: a schedd
// sends a whole machine record, and what it holds beside its name (load,
// memory, startd state) is the startd's to report. A record that names
// another machine is refused. A schedd that reports is running, drained or
// not: it goes down by its shutdown notice or its silence, never by its
// record, so a drained schedd keeps its steps scheduled and shows drained
// (1) or draining (2); any other state it reports (a record without one
// says 7) counts as available.
int cmMachine::scheddInfo(CvStream& stream) {
    const char* fn = "int cmMachine::scheddInfo(CvStream&)";
    dprintfx(D_CM, "SCHEDD update for \"%s\"\n", name.data());
    lockWrite(this, fn);
    stream.decode();
    CvMachine record;
    Element* target = &record;
    int rc = Element::route_decode(stream, target);
    if (!rc) {
        dprintfx(D_ALWAYS, "Cannot receive machine from schedd\n");
        unlock(this, fn);
        return 0;
    }
    if (schedd_fenced) {
        dprintfx(D_ALWAYS, "SCHEDD update for \"%s\" discarded. Schedd has been fenced.\n", name.data());
        unlock(this, fn);
        return rc;
    }
    if (Machine::nameCompare(record.name.data(), name.data()) != 0) {
        dprintfx(D_ALWAYS, "SCHEDD update for \"%s\" refused: the record names machine %s.\n", name.data(),
                 peer_text(record.name.data()).data());
        unlock(this, fn);
        return 0;
    }
    const int reported_state = reportedScheddState(record);
    time_stamp = now();
    set_connected(1);
    if (!flagIsSet(SCHEDD_UP)) {
        unlock(this, fn);
        JobControlServices* daemon = JobControlServices::current();
        daemon->lockQueues("ScheddInfoCommand::do_command");
        lockWrite(this, fn);
        if (!flagIsSet(SCHEDD_UP)) schedd_reset(ScheddResetCmd);
        daemon->unlockQueues("ScheddInfoCommand::do_command");
    }
    schedd_state = reported_state;
    unlock(this, fn);
    return rc;
}

void cmMachine::schedd_up() {
    const char* fn = "void cmMachine::schedd_up()";
    lockWrite(this, fn);
    setFlag(COLLECTOR_CONTACT, true);
    if (!flagIsSet(CONNECTED)) {
        if (schedd_state != 0) {
            set_connected(1);
        } else {
            unlock(this, fn);
            JobControlServices::current()->lockQueues("schedd_up");
            lockWrite(this, fn);
            if (!flagIsSet(CONNECTED)) {
                set_connected(1);
                if (schedd_state == 0) schedd_reset(ScheddResetCmd);
            }
            JobControlServices::current()->unlockQueues("schedd_up");
        }
    }
    unlock(this, fn);
}

// The orders follow the schedd's version: from 133 the reservations first,
// then all jobs and the enable notice; from 90 to 132 all jobs, the enable
// notice, then the reservations; below 90 no reservations. A remote reset
// asks with the remote codes and sends no reservations.
void cmMachine::schedd_reset(int command) {
    if (!flagIsSet(SCHEDD_UP)) dprintfx(D_ALWAYS, "Schedd on machine %s is up\n", name.data());
    schedd_state = 0;
    setFlag(SCHEDD_UP, true);
    time_stamp = now();
    const int version = getLastKnownVersion();
    const bool remote = command == RemoteScheddResetCmd;
    OrderSender* orders = base::orders();
    bool enable = false;   // the enable notice follows the orders before it
    if (command == ScheddResetCmd && version > 132) {
        orders->sendAllReservations(this);
        enable = true;
    }
    if (flagIsSet(SENDALL_ACTIVE)) {
        dprintfx(D_ALWAYS, "New Send All Command not queued for machine %s because one is already active.\n",
                 name.data());
    } else {
        setFlag(SENDALL_ACTIVE, true);
        // The caller holds this machine's write lock; the steps are marked
        // without it.
        unlock(this, "void cmMachine::schedd_reset(int)");
        markStepsForVerification(this, true);
        lockWrite(this, "void cmMachine::schedd_reset(int)");
        orders->sendAllJobs(this, remote);
        enable = true;
    }
    if (enable) orders->enableNegotiatorQueue(this, remote);
    if (version < 90) {
        dprintfx(D_ALWAYS, "SendAllReservations will not be sent to backlevel Schedd on %s.\n", name.data());
        return;
    }
    if (command == ScheddResetCmd && version <= 132) orders->sendAllReservations(this);
}

// Every step of the schedd is marked, also one taken out of the schedd's
// tree while the walk refiles another (such a step is left alone).
void cmMachine::schedd_down() {
    const char* fn = "void cmMachine::schedd_down()";
    if (!flagIsSet(SCHEDD_UP)) return;
    dprintfx(D_ALWAYS, "Schedd on machine %s is down\n", name.data());
    setFlag(SCHEDD_UP, false);
    schedd_state = SCHEDD_STATE_DOWN;
    set_connected(0);
    time_stamp = now();
    unlock(this, fn);
    JobControlServices* daemon = JobControlServices::current();
    if (dprintf_flag_is_set(D_QUEUE_DUMP)) {
        dprintfx(D_QUEUE_DUMP, "User and group queues before remove from system queues\n");
        daemon->showAllQueues();
    }
    // A waiting step of the schedd leaves the starts it held; the
    // collection comes before the steps.
    MachineServices* services = MachineServices::current();
    Semaphore* collection = services && CvConfig::this_cluster && CvConfig::this_cluster->isBackfill()
                                ? services->jobStartCollectionLock()
                                : nullptr;
    if (collection) LOCK_TRACE(lockNamedWrite, collection, "JobStartPreemptCollection");
    for (cmStep* step : scheddSteps(this)) {
        step->lock();
        if (stillInPath(this, step)) {
            step->setFlag(Step::FLAG_SCHEDD_DOWN);
            if (needsNoRequeue(step)) {
                dprintfx(D_CM, "Schedd is down for step %s, but no need to requeue step.\n", step->id().data());
            } else {
                dprintfx(D_CM, "Moving step %s because schedd is down.\n", step->id().data());
                daemon->leaveStateQueues(step);
                daemon->requeueEndedStep(step);
            }
        }
        step->unlock();
        step->rel_ref(fn);
    }
    if (collection) LOCK_TRACE(unlockNamed, collection, "JobStartPreemptCollection");
    if (dprintf_flag_is_set(D_QUEUE_DUMP)) {
        dprintfx(D_QUEUE_DUMP, "User and group queues after remove from system queues\n");
        daemon->showAllQueues();
    }
    lockWrite(this, fn);
}

int cmMachine::check_schedd() {
    const char* fn = "int cmMachine::check_schedd()";
    lockWrite(this, fn);
    const bool up = flagIsSet(SCHEDD_UP);
    if (!up) setFlag(SENDALL_ACTIVE, false);
    unlock(this, fn);
    if (!up) markStepsForVerification(this, false);
    return up ? 1 : 0;
}

void cmMachine::verify_steps() {
    const char* fn = "void cmMachine::verify_steps()";
    JobControlServices* daemon = JobControlServices::current();
    std::vector<cmStep*> marked;
    schedd_steppath.scan(add_verify_steps, &marked, nullptr);
    MachineServices* services = MachineServices::current();
    Semaphore* collection = services && CvConfig::this_cluster && CvConfig::this_cluster->isBackfill()
                                ? services->jobStartCollectionLock()
                                : nullptr;
    if (collection) LOCK_TRACE(lockNamedWrite, collection, "JobStartPreemptCollection");
    for (cmStep* step : marked) {
        step->lock();
        if (step->cm_step_flags & cmStep::VERIFY_MARK) {
            daemon->leaveStateQueues(step);
            if (step->state() != Step::STATE_TERMINATED) step->state(Step::STATE_TERMINATED);
            daemon->requeueEndedStep(step);
        }
        step->unlock();
        if (keepsQueryCopies()) step->copyStepForQuery(0);
        step->rel_ref(fn);
    }
    if (collection) LOCK_TRACE(unlockNamed, collection, "JobStartPreemptCollection");
    lockWrite(this, fn);
    setFlag(SENDALL_ACTIVE, false);
    unlock(this, fn);
}

void cmMachine::set_verify_on(cmStep* step, void* a, void* b) {
    if (!step || a || b) cvexcept("Invalid entry to set_verify_on (%p %p %p).", static_cast<void*>(step), a, b);
    step->lock();
    step->cm_step_flags |= cmStep::VERIFY_MARK;
    step->unlock();
}

void cmMachine::set_verify_off(cmStep* step, void* a, void* b) {
    if (!step || a || b) cvexcept("Invalid entry to set_verify_off (%p %p %p).", static_cast<void*>(step), a, b);
    step->lock();
    step->cm_step_flags &= ~cmStep::VERIFY_MARK;
    step->unlock();
}

void cmMachine::add_verify_steps(cmStep* step, void* steps, void* b) {
    if (!step || !steps || b) cvexcept("Invalid entry to add_verify_steps (%p %p %p).", static_cast<void*>(step), steps, b);
    step->lock();
    if (step->cm_step_flags & cmStep::VERIFY_MARK) {
        step->get_ref("void cmMachine::verify_steps()");
        static_cast<std::vector<cmStep*>*>(steps)->push_back(step);
    }
    step->unlock();
}
