// The daemon object as the services of the machines and of the reports that
// change them: each call is the daemon's own routine of the same concern.
#include "cm.h"
#include "scheduling/SchedulerRequests.h"

MachineServices* MachineServices::current() { return cm::thecm; }

int cm::takeMachineNumber(const char* caller) {
    lockMachineNumber(caller);
    const int number = MachineNumber++;
    unlockMachineNumber(caller);
    return number;
}

void cm::indexMachine(cmMachine* machine) { incMachineIndex(machine); }

void cm::enterServerPath(cmMachine* machine) { enqueue_serverpath(machine); }

void cm::leaveServerPath(cmMachine* machine) { dequeue_serverpath(machine); }

void cm::queueServerPathUpdate(cmMachine* machine) { queue_update_serverpath(machine); }

const std::vector<cmIsland*>& cm::islands() { return island_list; }

void cm::releaseAssigned(cmMachine* machine) { release_assigned(machine); }

void cm::machineDown(cmMachine* machine) { add_to_machine_down_list(machine); }

void cm::queueStartdReport(ForwardStartdInfoWorkItem* item) { queue_forward_startd_info(item); }

bool cm::quazelSetUp() { return qz_machine && qz_manager; }

void cm::requestNegotiatorCycle(const char* requester) { request_negotiator_cycle(requester); }

Semaphore* cm::jobStartCollectionLock() { return &scheduling::jobStartCollectionLock(); }
