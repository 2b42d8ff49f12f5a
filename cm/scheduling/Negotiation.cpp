// The hold-and-defer cycle: every machine of the server path with room
// takes the best waiting step of its classes that fits it, in two passes
// (preferences honoured, then not); classes searched without success wait
// for a change or the rescan interval.
#include <string>
#include <vector>

#include "records/ClassRec.h"
#include "NegotiationCache.h"
#include "SchedStructs.h"
#include "Scheduler.h"
#include "SchedulingServices.h"
#include "machines/cmMachine.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

time_t now_seconds() { return Clock::current()->now().tv_sec; }

bool keeps_query_copies() { return CvConfig::this_cluster && CvConfig::this_cluster->get_copy_step_for_query(); }

void refresh_query_copy(cmStep* step) {
    if (!keeps_query_copies()) return;
    step->lock();
    step->copyStepForQuery(0);
    step->unlock();
}

std::vector<cmMachine*> server_path_machines(SchedulingServices::MachinePath& path) {
    std::vector<cmMachine*> machines;
    machines.reserve(static_cast<size_t>(path.count()));
    SchedulingServices::MachinePath::Cursor_t cursor(0, 5);
    for (cmMachine* m = path.first(cursor); m; m = path.next(cursor)) machines.push_back(m);
    return machines;
}

// The class's rescan mark reaches the machine's record, or the deferred
// record starts again from nothing once the rescan interval passed.
void refresh_run_class(cmMachine* m, RunClassRec* rec, time_t now, int rescan_interval) {
    if (rec->run_stamp == 0) return;
    if (rec->defer_stamp != 0 && now - rec->defer_stamp > rescan_interval) {
        dprintfx(D_SCHED, "Machine %s class %s defer time passed, will rescan all steps\n", m->name.data(),
                 rec->name());
        rec->run_stamp = 0;
        rec->defer_stamp = 0;
        rec->flags &= ~RunClassRec::RESCANNED;
    } else if (rec->class_rec->flags & ClassRec::RESCAN_NEEDED) {
        rec->flags |= RunClassRec::RESCANNED;
    }
}

// How each class of the machine takes part in one machine turn.
enum class ClassTurn { BUSY, SKIPPED, SEARCH };

ClassTurn class_turn(RunClassRec* rec) {
    ClassRec* cls = rec->class_rec;
    dprintfx(D_SCHED, "\tChecking class %s max=%d count=%d steps=%d\n", rec->name(), rec->max_count,
             rec->_count.getVirtual(), cls->waittree.count());
    if (rec->_count.getVirtual() >= rec->max_count) {
        dprintfx(D_SCHED, "\t\tRunClass %s is busy: steps_running=%d, max=%d\n", rec->name(), rec->_count.getVirtual(),
                 rec->max_count);
        return ClassTurn::BUSY;
    }
    if (cls->max_steps_running >= 0 && cls->steps_running.getVirtual() >= cls->max_steps_running) {
        dprintfx(D_SCHED, "\t\tClass %s is busy: steps_running(real, virt)=(%d, %d), max=%d\n", rec->name(),
                 cls->steps_running.getReal(), cls->steps_running.getVirtual(), cls->max_steps_running);
        return ClassTurn::BUSY;
    }
    if (rec->run_stamp == 0 || (rec->flags & RunClassRec::RESCANNED)) return ClassTurn::SEARCH;
    return ClassTurn::SKIPPED;
}

// The names the lock and reference traces give the cycle's functions.
const char* const kNegotiationsSignature = "void cm::do_negotiations()";
const char* const kMachinesSignature = "int cm::negotiate_machs(Vector<cmMachine*>*, int)";

}  // namespace

void HoldandDefer::do_negotiations(SchedulingServices& daemon) {
    SchedulingServices::MachinePath& serverpath = daemon.serverPath();
    BTreeManager<ClassRec, char>& classpath = daemon.classes();
    lockNamedWrite(&serverpath.lock, "serverpath", kNegotiationsSignature, __LINE__);
    daemon.lockQueues("do_negotiations");
    const time_t now = now_seconds();
    const double started = daemon.basedTime();
    clear_negotiation_cache();

    for (cmMachine* m : server_path_machines(serverpath)) {
        lockMachineWrite(m->machine_lock(), m->name.data(), kNegotiationsSignature, __LINE__);
        for (auto& [name, rec] : m->runclasstree) refresh_run_class(m, rec.get(), now, daemon.rescanInterval());
        Scheduler::consumableResourceInventoryForMachine(m);
        unlockMachine(m->machine_lock(), m->name.data(), kNegotiationsSignature, __LINE__);
    }
    lockNamedWrite(&classpath.lock, "classpath", kNegotiationsSignature, __LINE__);
    classpath.do_scan(ClassRec::set_scan_off);
    unlockNamed(&classpath.lock, "classpath", kNegotiationsSignature, __LINE__);
    Scheduler::consumableResourceInventoryForCluster(0);
    dprintfx(D_SCHED, "Count of available servers is %d\n", serverpath.count());

    Vector<cmMachine*> loaded;
    const int first_count = negotiate_machs(daemon, &loaded, 1);
    const int second_count = negotiate_machs(daemon, &loaded, 0);
    if (loaded.size() > 0) {
        daemon.raiseLoadEstimates(&loaded, nullptr);
        loaded.clear();
    }
    if (first_count + second_count == 0) {
        // Nothing anywhere found a step: the steps that reached their
        // minimum start with the machines they have.
        BTreePath<cmStep, cmStep>& minimumpath = daemon.minimumSteps();
        BT_Path::Cursor_t cursor(0, 5);
        while (cmStep* step = minimumpath.locate_first(cursor)) {
            minimumpath.delete_element(cursor);
            step->lock();
            daemon.startStep(step);
            step->unlock();
            refresh_query_copy(step);
        }
    } else {
        dprintfx(D_SCHED, "cm::do_negotiations requests NEGOTIATOR CYCLE\n");
        daemon.requestNextCycle();
    }
    clear_negotiation_cache();
    unlockNamed(&serverpath.lock, "serverpath", kNegotiationsSignature, __LINE__);
    daemon.queueChangesSeen();
    daemon.unlockQueues("do_negotiations");
    const double elapsed = (daemon.basedTime() - started) / 1e6;
    const double total = daemon.addNegotiationTime(elapsed);
    dprintfx(D_SCHED, "Do_negotiations time = %f seconds, cumulative = %f\n", elapsed, total);
}

int HoldandDefer::negotiate_machs(SchedulingServices& daemon, Vector<cmMachine*>* loaded, int pass) {
    const double stamp = daemon.basedTime();
    const time_t now = now_seconds();
    int result = 0;
    for (cmMachine* m : server_path_machines(daemon.serverPath())) {
        auto* candidate = new Machine_Allocation;
        candidate->cm_machine = m;
        candidate->get_ref(kMachinesSignature);
        lockMachineWrite(m->machine_lock(), m->name.data(), kMachinesSignature, __LINE__);
        auto end_turn = [&]() {
            dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in cm::negotiate_machs\n",
                     m->name.data());
            unlockMachine(m->machine_lock(), m->name.data(), kMachinesSignature, __LINE__);
            candidate->rel_ref(kMachinesSignature);
        };
        if (m->flagIsSet(cmMachine::SERVERPATH_CHANGE_PENDING)) {
            dprintfx(D_SCHED, "Machine %s is no longer available.\n", m->name.data());
            end_turn();
            continue;
        }
        if (pass == 1) {
            m->setFlag(cmMachine::ASSIGNED_THIS_CYCLE, false);
        } else if (m->flagIsSet(cmMachine::ASSIGNED_THIS_CYCLE)) {
            end_turn();
            continue;
        }
        if (m->steps_running.getVirtual() >= m->max_starters + m->dstg_max_starters) {
            dprintfx(D_SCHED,
                     "Machine %s is busy: steps_running(real, virt)=(%d, %d), max_starters=%d, dstg_max_starters=%d\n",
                     m->name.data(), m->steps_running.getReal(), m->steps_running.getVirtual(), m->max_starters,
                     m->dstg_max_starters);
            end_turn();
            continue;
        }
        dprintfx(D_SCHED, "Looking for step to run on machine %s, pass=%d\n", m->name.data(), pass);
        std::string name_of_turn;
        cmStep* found = nullptr;
        // The search gives the machine up while it takes each step, and a
        // startd report may change the run classes meanwhile: the classes
        // are walked by name, each record looked up again after its search.
        for (auto it = m->runclasstree.begin(); it != m->runclasstree.end();
             it = m->runclasstree.upper_bound(name_of_turn)) {
            name_of_turn = it->first;
            RunClassRec* rec = it->second.get();
            if (class_turn(rec) != ClassTurn::SEARCH) continue;
            const bool never_scanned = rec->run_stamp == 0;
            const int searched = negotiate_steps(candidate, name_of_turn, &rec->class_rec->waittree, found, pass);
            rec = m->find_runclass(name_of_turn);
            if (rec && pass == 0 && searched != 1) {
                if (never_scanned) rec->defer_stamp = 0;
                if (searched == -1 && rec->defer_stamp == 0) rec->defer_stamp = now;
                rec->flags &= ~RunClassRec::RESCANNED;
                rec->run_stamp = stamp;
                dprintfx(D_SCHED, "\t\tRunClass done scanning, run_stamp=%f, defer_stamp=%d\n", rec->run_stamp,
                         static_cast<int>(rec->defer_stamp));
            }
        }
        if (found) {
            // A busy step is taken before the machine; it stays in its
            // waiting tree meanwhile, since the negotiation holds Queues.
            lock_step_under_machine(found, m, kMachinesSignature);
            if (daemon.bookMachine(candidate, found, loaded)) {
                // The start locks other machines; the machine is taken again
                // only after the step, so no machine lock waits under a step.
                unlockMachine(m->machine_lock(), m->name.data(), kMachinesSignature, __LINE__);
                daemon.startStep(found);
                found->unlock();
                lockMachineRead(m->machine_lock(), m->name.data(), kMachinesSignature, __LINE__);
            } else {
                found->unlock();
            }
            result = 1;
            refresh_query_copy(found);
        }
        unlockMachine(m->machine_lock(), m->name.data(), kMachinesSignature, __LINE__);
        candidate->rel_ref(kMachinesSignature);
    }
    return result;
}
