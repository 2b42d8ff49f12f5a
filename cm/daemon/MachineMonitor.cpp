#include <cstdint>
#include <vector>

#include "base/OrderSender.h"
#include "cm.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

using Machines = std::vector<cmMachine*>;
using Steps = std::vector<cmStep*>;

int64_t nowSeconds() { return Clock::current()->now().tv_sec; }

// A schedd whose last report is older than the interval is overdue; the
// age is taken in 64 bits so that stamps past 2038 still compare.
bool scheddOverdue(cmMachine* m, int64_t now, int interval) {
    return m->flagIsSet(cmMachine::CONNECTED) && interval < now - m->time_stamp;
}

void lockWrite(cmMachine* m) { lockMachineWrite(m->machine_lock(), m->name.data(), "void cm::monitor_machines(int)", __LINE__); }
void unlock(cmMachine* m) { unlockMachine(m->machine_lock(), m->name.data(), "void cm::monitor_machines(int)", __LINE__); }

// Phase 1, under the machine's write lock: the pass changes the machine's
// daemon flags and queues to its startd. Answers the lists the machine
// joins, each with a reference of its own.
void lookAtMachine(cmMachine* m, int64_t now, int interval, Machines& overdue, Machines& never_up) {
    lockWrite(m);
    if (m->flagIsSet(cmMachine::CONNECTED)) {
        dprintfx(D_CM, "DEBUG cm_machine %s current time - time_stamp %d, update %d ", m->name.data(),
                 static_cast<int>(now - m->time_stamp), interval);
        if (scheddOverdue(m, now, interval)) {
            m->get_ref(__PRETTY_FUNCTION__);
            overdue.push_back(m);
        }
    }
    if (m->flagIsSet(cmMachine::VERIFY_DUE)) {
        dprintfx(D_CM, "Queueing VerifyJobsOutboundTransaction to Startd %s", m->name.data());
        base::orders()->verifyJobs(m);
        m->setFlag(cmMachine::VERIFY_DUE, false);
    } else if (m->flagIsSet(cmMachine::INITIATORS_UNACCOUNTED)) {
        m->setFlag(cmMachine::VERIFY_DUE, true);
    }
    if (m->time_stamp == 0 && m->runningstepspath.count() > 0) {
        dprintfx(D_ALWAYS, "cm_machine %s is never up, but jobs are running in that machine", m->name.data());
        m->get_ref(__PRETTY_FUNCTION__);
        never_up.push_back(m);
    }
    unlock(m);
}

void releaseAll(Machines& machines) {
    for (cmMachine* m : machines) m->rel_ref("void cm::monitor_machines(int)");
    machines.clear();
}

// The machine is down for good in this pass. Its running steps are taken
// under its lock, each with a reference of its own, so that they can be
// named after the machine is given up: a step comes before its machines.
Steps runningSteps(cmMachine* m) {
    Steps running;
    BTreeManager<cmStep, cmStep>::Cursor_t cursor(0, 5);
    for (cmStep* step = m->runningstepspath.first(cursor); step; step = m->runningstepspath.next(cursor)) {
        dprintfx(D_ALWAYS, "cm_step %s added to to_be_added_steps, mode %d", step->id().data(),
                 static_cast<int>(step->mode()));
        step->get_ref("void cm::monitor_machines(int)");
        running.push_back(step);
    }
    return running;
}

// Each running step learns the machine's name under its own lock; the
// machine notes the notice once it is queued to a schedd that is up.
void reportRunningSteps(cmMachine* m, const Steps& running, Steps& to_report) {
    bool notice_sent = false;
    for (cmStep* step : running) {
        step->lock();
        step->runningForWrite().machine_down.insert(m->name);
        const bool first_name = step->running().machine_down.size() == 1;
        const bool schedd_up = step->cm_machine && step->cm_machine->flagIsSet(cmMachine::SCHEDD_UP);
        step->unlock();
        notice_sent = notice_sent || schedd_up;
        if (first_name) {
            to_report.push_back(step);   // keeps the reference taken with it
        } else {
            step->rel_ref("void cm::monitor_machines(int)");
        }
    }
    if (!notice_sent) return;
    lockWrite(m);
    m->setFlag(cmMachine::DOWN_NOTICE_SENT, true);
    unlock(m);
}

// The names are taken under the step's lock; the notice is queued without it.
void sendDownNotice(cmStep* step) {
    cmMachine* schedd = step->cm_machine;
    step->lock();
    const bool schedd_up = schedd && schedd->flagIsSet(cmMachine::SCHEDD_UP);
    Vector<string> names;
    if (schedd_up) names = step->running().machine_down;
    step->clearMachineDown();
    step->unlock();
    if (!schedd_up) return;
    base::orders()->sendMachineDown(schedd, step, names);
    dprintfx(D_CM, "Queued command MachineMayBeDown for step %s to %s", step->id().data(), schedd->name.data());
}

}  // namespace

void cm::add_to_machine_down_list(cmMachine* m) {
    LOCK_TRACE(lockNamedWrite, &machine_down_list_lock, "machine_down_list");
    machine_down_list.insert_last(m);
    LOCK_TRACE(unlockNamed, &machine_down_list_lock, "machine_down_list");
}

// The list is taken out under its lock, so that startds declared down
// meanwhile (under their machine's lock only) append to an intact list;
// the machines that stay go back in front of them.
void cm::walk_machine_down_list(Steps& to_report) {
    UiList<cmMachine> walking;
    LOCK_TRACE(lockNamedWrite, &machine_down_list_lock, "machine_down_list");
    walking.transfer(machine_down_list);
    LOCK_TRACE(unlockNamed, &machine_down_list_lock, "machine_down_list");
    UiList<cmMachine> staying;
    while (cmMachine* m = walking.delete_first()) {
        lockWrite(m);
        bool stays = false;
        Steps running;
        if (!m->flagIsSet(cmMachine::STARTD_AVAILABLE)) {
            ++m->down_count;
            dprintfx(D_ALWAYS, "cm_machine %s down count is now %d", m->name.data(), m->down_count);
            stays = m->down_count < 0 || (m->down_count == 0 && m->time_stamp == 0);
            if (!stays) running = runningSteps(m);
        }
        unlock(m);
        if (!running.empty()) reportRunningSteps(m, running, to_report);
        if (stays) staying.insert_last(m);
    }
    LOCK_TRACE(lockNamedWrite, &machine_down_list_lock, "machine_down_list");
    while (cmMachine* arrived = machine_down_list.delete_first()) staying.insert_last(arrived);
    machine_down_list.transfer(staying);
    LOCK_TRACE(unlockNamed, &machine_down_list_lock, "machine_down_list");
}

bool cm::machine_down_list_empty() {
    LOCK_TRACE(lockNamedWrite, &machine_down_list_lock, "machine_down_list");
    const bool empty = machine_down_list.size() == 0;
    LOCK_TRACE(unlockNamed, &machine_down_list_lock, "machine_down_list");
    return empty;
}

void cm::monitor_machines(int update_interval) {
    const int64_t now = nowSeconds();
    dprintfx(D_CM, "Entering Monitor Machines interval - %d secs ", update_interval);
    Machines overdue, never_up;
    LOCK_TRACE(lockNamedRead, &Machine::MachineSync, "MachineSync");
    BTreeManager<Machine, char>::Cursor_t cursor(0, 5);
    for (Machine* m = Machine::machineNamePath.first(cursor); m; m = Machine::machineNamePath.next(cursor)) {
        auto* machine = dynamic_cast<cmMachine*>(m);
        if (machine && machine->isCurrent()) lookAtMachine(machine, now, update_interval, overdue, never_up);
    }
    LOCK_TRACE(unlockNamed, &Machine::MachineSync, "MachineSync");
    if (overdue.empty() && machine_down_list_empty()) {
        releaseAll(never_up);
        return;
    }

    lockQueues("monitor_machines");
    for (cmMachine* m : overdue) {
        lockWrite(m);
        if (scheddOverdue(m, now, update_interval)) m->schedd_down();
        unlock(m);
    }
    Steps to_report;
    walk_machine_down_list(to_report);
    for (cmMachine* m : never_up) {
        LOCK_TRACE(lockNamedWrite, &machine_down_list_lock, "machine_down_list");
        UiList<cmMachine>::cursor_t at = nullptr;
        bool found = false;
        for (cmMachine* d = machine_down_list.next(at); d; d = machine_down_list.next(at)) found = found || d == m;
        dprintfx(D_ALWAYS, "cm_machine %s is to be added to machine_down_list, found %d", m->name.data(), found ? 1 : 0);
        if (!found) machine_down_list.insert_last(m);
        LOCK_TRACE(unlockNamed, &machine_down_list_lock, "machine_down_list");
    }
    for (cmStep* step : to_report) {
        sendDownNotice(step);
        step->rel_ref("void cm::monitor_machines(int)");
    }
    unlockQueues("monitor_machines");
    releaseAll(overdue);
    releaseAll(never_up);
}

void cm::set_machines_energy_aware(int on) {
    LOCK_TRACE(lockNamedRead, &Machine::MachineSync, "MachineSync");
    BTreeManager<Machine, char>::Cursor_t cursor(0, 5);
    for (Machine* m = Machine::machineNamePath.first(cursor); m; m = Machine::machineNamePath.next(cursor)) {
        auto* machine = dynamic_cast<cmMachine*>(m);
        if (!machine) continue;
        LOCK_TRACE(lockMachineWrite, machine->machine_lock(), machine->name.data());
        if (machine->isCurrent() && machine->get_startd_runs_here() && strcmpx(machine->name.data(), "default") != 0)
            machine->set_energy_aware(on);   // marks the change only when the value differs
        LOCK_TRACE(unlockMachine, machine->machine_lock(), machine->name.data());
    }
    LOCK_TRACE(unlockNamed, &Machine::MachineSync, "MachineSync");
}

void cm::assign_cpu_usages() {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FUNC_ENTRY, "assign_cpu_usages: Entered\n");
    lockNamedWrite(&assign_cpu_usages_lock, "assign_cpu_usages_list", fn, __LINE__);
    while (!assign_cpu_usages_list.empty()) {
        cmStep* step = assign_cpu_usages_list.front();
        assign_cpu_usages_list.erase(assign_cpu_usages_list.begin());
        // A producer is never kept waiting by a step's CPU assignment.
        unlockNamed(&assign_cpu_usages_lock, "assign_cpu_usages_list", fn, __LINE__);
        step->lock();
        step->assignCpuUsages(false);
        step->unlock();
        step->rel_ref(fn);
        lockNamedWrite(&assign_cpu_usages_lock, "assign_cpu_usages_list", fn, __LINE__);
    }
    unlockNamed(&assign_cpu_usages_lock, "assign_cpu_usages_list", fn, __LINE__);
    dprintfx(D_FUNC_ENTRY, "assign_cpu_usages: Exiting\n");
}
