#include "DecrementCountWorkItem.h"

#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include "MachineManagers.h"
#include "base/SchedulerNotices.h"
#include "records/ClassRec.h"
#include "machines/cmCpuManager.h"
#include "machines/cmMachine.h"
#include "machines/cmMachineStarterRooms.h"
#include "machines/cmMcmManager.h"
#include "machines/cmPCoreManager.h"
#include "steps/cmStep.h"
#include "config/CvConfig.h"
#include "thread/BlockingWait.h"
#include "thread/LockTrace.h"
#include "thread/ResultItem.h"
#include "util/Printer.h"

namespace {

constexpr uint64_t kItem = 0x40000000000ULL;
constexpr uint64_t kCounts = 0x100000;
constexpr uint64_t kRecovery = 0x20000;

// The items handed over and not done yet, over every step: counted, those
// no one has started yet kept by their item, and the releases started on a
// pool thread, not yet finished.
struct InFlight {
    std::mutex mutex;
    std::condition_variable none_left;
    int count = 0;
    std::unordered_set<DecrementCountWorkItem*> unclaimed;
    std::unordered_set<const void*> running;
};

InFlight& in_flight() {
    static InFlight all;
    return all;
}

}  // namespace

void give_back_cpus(cmMachine* m, const cmStep::MachineBooking& b, const PCoreReq& core_request) {
    auto* cpus = cpu_manager(m);
    auto* mcms = mcm_manager(m);
    auto* cores = core_manager(m);
    for (CpuUsage* u : b.cpus) {
        if (mcms) mcms->increaseRealResources(u);
        if (cpus) cpus->increaseRealResources(u);
        if (cores) cores->increaseRealResources(u, core_request);
    }
    // What the CPU assignment booked, given back where it was booked.
    for (CpuUsage* u : b.module_cpus)
        if (mcms) mcms->increaseRealResources(u, true);
    for (CpuUsage* u : b.machine_cpus)
        if (cpus) cpus->increaseRealResources(u, true);
    // What the tracker's real booking took through the requirements.
    for (CpuUsage* u : b.mcm_cpus)
        if (mcms) mcms->increaseRealResources(u);
    for (CpuUsage* u : b.node_cpus) {
        if (cpus) cpus->increaseRealResources(u);
        if (cores) cores->increaseRealResources(u, core_request);
    }
}

void take_cpus_again(cmMachine* m, const cmStep::MachineBooking& b, const PCoreReq& core_request) {
    auto* cpus = cpu_manager(m);
    auto* mcms = mcm_manager(m);
    auto* cores = core_manager(m);
    for (CpuUsage* u : b.cpus) {
        if (cpus) cpus->decreaseRealResources(u);
        if (mcms) mcms->decreaseRealResources(u);
        if (cores) cores->decreaseRealResources(u, core_request);
    }
    for (CpuUsage* u : b.module_cpus)
        if (mcms) mcms->decreaseRealResources(u, true);
    for (CpuUsage* u : b.machine_cpus)
        if (cpus) cpus->decreaseRealResources(u, true);
    for (CpuUsage* u : b.mcm_cpus)
        if (mcms) mcms->decreaseRealResources(u);
    for (CpuUsage* u : b.node_cpus) {
        if (cpus) cpus->decreaseRealResources(u);
        if (cores) cores->decreaseRealResources(u, core_request);
    }
}

void rebuild_step_list(cmMachine* m) {
    m->set_step_list(nullptr);
    m->runningstepspath.scan([](cmStep* s, void* machine, void*) {
        static_cast<cmMachine*>(machine)->append_step(s->id());
    }, m, nullptr);
}

// What one item gives back, read off the step when the item is made. The
// item and whoever claims it share it: the pool thread that runs the item,
// or a dispatching cycle that takes over the releases not yet started. It
// holds a reference on the step and one on each machine.
struct DecrementCountWorkItem::Release {
    Release(cmStep* step, std::vector<cmMachine*>* machines, std::shared_ptr<const cmStep::ReleaseSnapshot> booking);
    ~Release();
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;

    // Every machine's part, then the step counts one release less.
    void run();
    void releaseOn(cmMachine* machine);

    cmStep* cm_step;
    std::vector<cmMachine*>* machine_list;
    std::shared_ptr<const cmStep::ReleaseSnapshot> snapshot;
    PCoreReq core_request;
    bool hard_and_preempted = false;
    string step_id;
    string class_name;
    bool not_shared = false;
    bool slice_not_shared = false;
};

DecrementCountWorkItem::Release::Release(cmStep* step, std::vector<cmMachine*>* machines,
                                         std::shared_ptr<const cmStep::ReleaseSnapshot> booking)
    : cm_step(step), machine_list(machines), snapshot(std::move(booking)), core_request(step->running().core_request) {
    cm_step->get_ref(__PRETTY_FUNCTION__);
    hard_and_preempted =
        base::backfillScheduling() && (step->lastState() == Step::STATE_PREEMPTED || step->resources_preempted);
    step_id = step->id();
    class_name = step->class_rec ? step->class_rec->name : step->className();
    not_shared = step->nodeUsage() == Step::NOT_SHARED;
    slice_not_shared = step->nodeUsage() == Step::SLICE_NOT_SHARED;
    for (cmMachine* m : *machine_list) m->get_ref(__PRETTY_FUNCTION__);
}

DecrementCountWorkItem::Release::~Release() {
    for (cmMachine* m : *machine_list) m->rel_ref(__PRETTY_FUNCTION__);
    cm_step->rel_ref(__PRETTY_FUNCTION__);
    delete machine_list;
}

void DecrementCountWorkItem::Release::run() {
    if (snapshot)
        for (cmMachine* m : *machine_list) releaseOn(m);
    --cm_step->releases_pending;
}

DecrementCountWorkItem::DecrementCountWorkItem(cmStep* step, std::vector<cmMachine*>* mlist,
                                               std::vector<NodeMachineUsage*>* nmulist, Node* n,
                                               std::shared_ptr<const cmStep::ReleaseSnapshot> booking)
    : machine_usage_list(nmulist), node(n) {
    if (!step) {
        dprintfx(D_ALWAYS, "DecrementCountWorkItem received a NULL cmStep pointer.\n");
        delete mlist;
        return;
    }
    if (!mlist) {
        dprintfx(D_ALWAYS, "DecrementCountWorkItem received a NULL mlist pointer.\n");
        return;
    }
    if (!nmulist) {
        dprintfx(D_ALWAYS, "DecrementCountWorkItem received a NULL nmulist pointer.\n");
        delete mlist;
        return;
    }
    release = std::make_shared<Release>(step, mlist, std::move(booking));
    hard_algo = base::backfillScheduling();
    node_init_count = node ? node->initiatorCount(0) : 0;
    ++step->releases_pending;
    InFlight& all = in_flight();
    std::lock_guard<std::mutex> hold(all.mutex);
    ++all.count;
    all.unclaimed.insert(this);
}

const std::vector<cmMachine*>* DecrementCountWorkItem::machines() const {
    return release ? release->machine_list : nullptr;
}

bool DecrementCountWorkItem::claim() {
    InFlight& all = in_flight();
    std::lock_guard<std::mutex> hold(all.mutex);
    if (all.unclaimed.erase(this) == 0) return false;
    all.running.insert(release.get());
    return true;
}

void DecrementCountWorkItem::noteDone(const Release* done) {
    InFlight& all = in_flight();
    std::lock_guard<std::mutex> hold(all.mutex);
    all.running.erase(done);
    --all.count;
    // A cycle may wait for this one release, not for all of them.
    all.none_left.notify_all();
}

int DecrementCountWorkItem::inFlight() {
    InFlight& all = in_flight();
    std::lock_guard<std::mutex> hold(all.mutex);
    return all.count;
}

void DecrementCountWorkItem::awaitNoneInFlight() {
    InFlight& all = in_flight();
    // The configuration hold is given up while the releases run: a pool
    // thread starting one takes its own hold, which a waiting
    // reconfiguration would otherwise keep it from while it waits for ours.
    // The counter's mutex is let go before the hold is taken back.
    BlockingWait wait("machine releases of ended steps");
    std::unique_lock<std::mutex> hold(all.mutex);
    all.none_left.wait(hold, [&all] { return all.count == 0; });
    hold.unlock();
    wait.resume();
}

int DecrementCountWorkItem::finishInFlightHere() {
    InFlight& all = in_flight();
    std::vector<std::shared_ptr<Release>> taken;
    std::unordered_set<const void*> started;
    {
        std::lock_guard<std::mutex> hold(all.mutex);
        for (DecrementCountWorkItem* item : all.unclaimed) taken.push_back(item->release);
        all.unclaimed.clear();
        started = all.running;
    }
    for (const std::shared_ptr<Release>& r : taken) {
        r->run();
        noteDone(r.get());
    }
    // The releases a pool thread runs need only the machines' locks.
    std::unique_lock<std::mutex> hold(all.mutex);
    all.none_left.wait(hold, [&] {
        for (const void* r : started)
            if (all.running.count(r)) return false;
        return true;
    });
    return static_cast<int>(taken.size());
}

DecrementCountWorkItem::~DecrementCountWorkItem() {
    if (release) {
        // An item dropped unrun gives nothing back: no one waits for it.
        InFlight& all = in_flight();
        std::lock_guard<std::mutex> hold(all.mutex);
        if (all.unclaimed.erase(this) > 0 && --all.count == 0) all.none_left.notify_all();
    }
    release.reset();
    delete machine_usage_list;
}

ResultItem* DecrementCountWorkItem::do_work() {
    if (!release || !claim()) return new ResultItem;
    release->run();
    noteDone(release.get());
    return new ResultItem;
}

void DecrementCountWorkItem::Release::releaseOn(cmMachine* m) {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(kItem, "DecrementCountWorkItem::do_work: begin machine\n");
    lockMachineWrite(m->machine_lock(), m->name.data(), fn, __LINE__);
    // A step booked again since owns its place in the machine's lists.
    const bool current = cm_step->booking_generation.load() == snapshot->generation;
    if (current && m->runningstepspath.dequeue(cm_step)) rebuild_step_list(m);
    // Only what the booking raised on this machine comes down.
    auto found = snapshot->bookings.find(m);
    if (found == snapshot->bookings.end()) {
        unlockMachine(m->machine_lock(), m->name.data(), fn, __LINE__);
        dprintfx(kItem, "DecrementCountWorkItem::do_work: end machine\n");
        return;
    }
    const cmStep::MachineBooking& b = found->second;
    const int t = b.tasks;
    // What a preemption gave back stays given back.
    const bool held = !hard_and_preempted && !b.preempted;
    RunClassRec* rec = nullptr;
    auto rc = m->runclasstree.find(class_name.data());
    if (rc != m->runclasstree.end()) rec = rc->second.get();
    // The step's initiators no longer count as preempted here.
    if (b.preempted && rec) rec->preempt_count -= b.class_tasks;
    if (held && (t > 0 || b.class_tasks > 0 || b.steps > 0)) {
        if (!rec && b.class_tasks > 0)
            cvexcept("Server run class record not found for class %s on machine %s, for step %s", class_name.data(),
                     m->name.data(), step_id.data());
        if (rec) rec->_count.decreaseReal(b.class_tasks);
        (b.dstg ? m->dstg_tasks_running : m->tasks_running).decreaseReal(t);
        machine_starter_rooms().forget();
        m->steps_running.decreaseReal(b.steps);
        dprintfx(kCounts, "%s: after decrement on machine %s, runclass_rec->count=%d tasks_running=%d steps_running=%d\n",
                 __func__, m->name.data(), rec ? rec->_count.getReal() : 0, m->tasks_running.getReal(),
                 m->steps_running.getReal());
    }
    if ((not_shared || slice_not_shared) && held && b.exclusive) m->exclusive_use.setReal(0);
    dprintfx(kCounts, "%s: machine %s: exclusive use is %d\n", __func__, m->name.data(), m->exclusive_use.getReal());
    if (b.unaccounted) {
        // One entry per node of the step that lists the machine.
        while (cmMachine::listed(m->preemption_recovery_steps_list, cm_step)) {
            dprintfx(kRecovery, "Removing step %s from preemption_recovery_steps_list.\n", step_id.data());
            cmMachine::take_off(m->preemption_recovery_steps_list, cm_step, fn);
        }
        dprintfx(kRecovery, "Removing step %s from unaccounted_recovery_steps_list.\n", step_id.data());
        cmMachine::take_off(m->unaccounted_recovery_steps_list, cm_step, fn);
        // The list's reference may have been the step's last but the item's.
    } else {
        dprintfx(kItem, "DecrementCountWorkItem::do_work: begin cpu usages\n");
        if (!b.cpus_preempted) give_back_cpus(m, b, core_request);
        dprintfx(kItem, "DecrementCountWorkItem::do_work: end cpu usages\n");
        dprintfx(kItem, "DecrementCountWorkItem::do_work: begin network\n");
        dprintfx(0x20000, "cmStep::releaseNetwork step(%s) on machine(%s) release task num(%d), exclusive_release(%d) \n",
                 step_id.data(), m->name.data(), t, 0);
        if (!b.adapters_preempted) cmStep::release_network_on(step_id.data(), m, t, false, &b, snapshot->holds_adapters);
        cmStep::settle_windows(snapshot->network, m, t);
        dprintfx(kItem, "DecrementCountWorkItem::do_work: end network\n");
    }
    for (const auto& [name, amount] : b.resources)
        if (CvResource* r = m->resources().resourceList().getResource(name, 0)) r->amount().decreaseReal(amount);
    unlockMachine(m->machine_lock(), m->name.data(), fn, __LINE__);
    dprintfx(kItem, "DecrementCountWorkItem::do_work: end machine\n");
}
