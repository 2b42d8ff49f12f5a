/*
 * Keeps the server path, the per-island machine lists and each machine's ON_SERVERPATH flag in
 * agreement. Changes arrive through a queue: a caller appends a machine and posts an event, and a
 * loop takes the queued machines and runs their updates under the server-path lock. Islands are
 * created when a machine first names them, and go only when the whole path is cleared. Where locks
 * nest, the server-path lock is taken first, then the update-list lock or MachineSync.
 */
#include <vector>

#include "base/NotYetBuilt.h"
#include "cm.h"
#include "machines/cmIsland.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

// Takes no lock itself. A machine that was on the path before still has its island pointer, so it
// only rejoins that island's list; the idle counts are raised only through add_machine_to_island.
void cm::enqueue_serverpath(cmMachine* m) {
    if (m->flagIsSet(cmMachine::ON_SERVERPATH) || !serverpath.do_enqueue(m))
        cvexcept("Machine %s already on server list.", m->name.data());
    if (!m->cm_island)
        add_machine_to_island(m);
    else if (!m->cm_island->_island_serverpath.enqueue(m))
        cvexcept("Machine %s already on server list for island %s.", m->name.data(),
                 m->cm_island->_island_name.data());
    m->setFlag(cmMachine::ON_SERVERPATH, true);
}

void cm::dequeue_serverpath(cmMachine* m) {
    if (!serverpath.do_dequeue(m)) cvexcept("Machine %s not found in server list.", m->name.data());
    if (!m->flagIsSet(cmMachine::ON_SERVERPATH))
        cvexcept("Machine %s on serverpath and ON_SERVERPATH=OFF.", m->name.data());
    if (m->cm_island && !m->cm_island->_island_serverpath.dequeue(m))
        cvexcept("Machine %s not found in server list for island %s.", m->name.data(),
                 m->cm_island->_island_name.data());
    m->setFlag(cmMachine::ON_SERVERPATH, false);
}

cmIsland* cm::find_or_create_island(const string& name) {
    for (cmIsland* island : island_list)
        if (strcmpx(island->_island_name.data(), name.data()) == 0) return island;
    auto* island = new cmIsland(name);
    island_list.push_back(island);
    return island;
}

void cm::add_machine_to_island(cmMachine* m) {
    // A machine without an island name keeps this null, and dequeue_serverpath then skips the
    // island list.
    m->cm_island = nullptr;
    const string& name = m->get_island();
    if (name.length() == 0) return;
    cmIsland* island = find_or_create_island(name);
    m->cm_island = island;
    island->_island_serverpath.enqueue(m);
    // The real amount alone (no space up to -1), then space 0 alone.
    if (m->tasks_running.getReal() == 0) island->_num_idle_machines_avail.increaseReal(1, -1);
    // Both counts are tested separately: a machine with 0 real tasks and 1 virtual task in space 0
    // raises the real count only.
    if (m->tasks_running.getVirtual(0) == 0) island->_num_idle_machines_avail.increaseVirtual(1, 0, 0);
}

// The list holds a bare pointer and no reference is taken here, so the machine must outlive its
// batch. One queued twice is updated twice.
void cm::queue_update_serverpath(cmMachine* m) {
    LOCK_TRACE(lockNamedWrite, &update_serverpath_lock, "update_serverpath_list");
    update_serverpath_list.push_back(m);
    LOCK_TRACE(unlockNamed, &update_serverpath_lock, "update_serverpath_list");
    // Posted after the append, so a woken pass finds the entry.
    update_serverpath_event.post(0);
}

bool cm::serverpath_updates_waiting() {
    LOCK_TRACE(lockNamedWrite, &update_serverpath_lock, "update_serverpath_list");
    const bool waiting = !update_serverpath_list.empty();
    LOCK_TRACE(unlockNamed, &update_serverpath_lock, "update_serverpath_list");
    return waiting;
}

// Everything queued up to the swap is one batch, in the order queued, under
// one hold of the server-path lock; later arrivals form the next batch.
int cm::apply_serverpath_updates() {
    std::vector<cmMachine*> batch;
    LOCK_TRACE(lockNamedWrite, &serverpath.lock, "serverpath");
    LOCK_TRACE(lockNamedWrite, &update_serverpath_lock, "update_serverpath_list");
    batch.swap(update_serverpath_list);
    // Released before the updates run, so callers can go on queueing during a long batch.
    LOCK_TRACE(unlockNamed, &update_serverpath_lock, "update_serverpath_list");
    for (cmMachine* m : batch) m->do_update_serverpath();
    LOCK_TRACE(unlockNamed, &serverpath.lock, "serverpath");
    return static_cast<int>(batch.size());
}

// A post between the look and the wait is not lost: the event stays posted
// until the reset, and the next look comes after the reset.
int cm::serverpath_pass() {
    if (serverpath_updates_waiting()) return apply_serverpath_updates();
    // With two machines queued, the first pass returns 2 and leaves the event posted; the second
    // finds the list empty, passes this wait at once, resets and returns 0; the third blocks.
    update_serverpath_event.wait();
    update_serverpath_event.reset();
    return 0;
}

// The stop state is read only between passes, so a loop blocked in the wait sees it only after a
// post.
void cm::process_update_serverpath_list() {
    cm* self = thecm;
    while (!self->services().stopping()) self->serverpath_pass();
}

void cm::clear_serverpath() {
    LOCK_TRACE(lockNamedWrite, &serverpath.lock, "serverpath");
    serverpath.do_scan([](cmMachine* m, void*, void*) {
        m->setFlag(cmMachine::ON_SERVERPATH, false);
        m->rel_ref(nullptr);
    });
    serverpath.do_destroy();
    destroy_islands();
    LOCK_TRACE(unlockNamed, &serverpath.lock, "serverpath");
}

// A machine that left the server path keeps its island pointer, so every
// machine's is cleared, not only those the islands still list.
void cm::destroy_islands() {
    for (cmIsland* island : island_list) {
        // Runs before the delete, while the island's list can still be walked.
        island->_island_serverpath.do_scan([](cmMachine* m, void*, void*) { m->cm_island = nullptr; });
        delete island;
    }
    island_list.clear();
    LOCK_TRACE(lockNamedRead, &Machine::MachineSync, "MachineSync");
    BTreeManager<Machine, char>::Cursor_t cursor(0, 5);
    for (Machine* m = Machine::machineNamePath.first(cursor); m; m = Machine::machineNamePath.next(cursor))
        if (auto* machine = dynamic_cast<cmMachine*>(m)) machine->cm_island = nullptr;
    LOCK_TRACE(unlockNamed, &Machine::MachineSync, "MachineSync");
}

void cm::request_negotiator_cycle(const char* requester) {
    dprintfx(D_SCHED, "%s requests NEGOTIATOR CYCLE\n", requester);
    // With an interval of 0 or less the request is logged but wakes nothing.
    if (MaxCMInterval > 0) cm_event.post(1);
}
