#ifndef CM_MACHINESERVICES_H
#define CM_MACHINESERVICES_H

#include <vector>

template <class T, class K>
class BTreeManager;
class ForwardStartdInfoWorkItem;
class Semaphore;
class cmIsland;
class cmMachine;

// What a machine and the reports that change one ask of the daemon that
// holds the machines: its number, its index for the scheduler, its place on
// the server path and the server-path thread, the islands, the steps
// assigned to it, the list of machines declared down, the startd intake, the
// control system's set-up, a negotiator cycle and the job-start collection's
// lock. Such a file includes this header, never the daemon object; the
// daemon implements it.
class MachineServices {
public:
    // The daemon while one exists, else null.
    static MachineServices* current();

    virtual ~MachineServices() = default;

    // The next machine number, taken under MachineNumberLock (traced with
    // the caller's name).
    virtual int takeMachineNumber(const char* caller) = 0;
    // Hands a machine of the current configuration to the scheduler.
    virtual void indexMachine(cmMachine* machine) = 0;

    // The server path by machine priority; its changes, under the server
    // path's write lock, which the caller holds.
    virtual BTreeManager<cmMachine, cmMachine>& serverPath() = 0;
    virtual void enterServerPath(cmMachine* machine) = 0;
    virtual void leaveServerPath(cmMachine* machine) = 0;
    // Hands a machine to the server-path thread.
    virtual void queueServerPathUpdate(cmMachine* machine) = 0;
    // The islands of the server path's machines.
    virtual const std::vector<cmIsland*>& islands() = 0;
    // Puts back every assigned step that holds the machine.
    virtual void releaseAssigned(cmMachine* machine) = 0;
    // Appends a machine whose startd was declared down.
    virtual void machineDown(cmMachine* machine) = 0;
    // Queues a forwarded startd report for the startd intake.
    virtual void queueStartdReport(ForwardStartdInfoWorkItem* item) = 0;
    // Whether the control system's machine and manager were set up.
    virtual bool quazelSetUp() = 0;
    // Logs "<requester> requests NEGOTIATOR CYCLE" and wakes the negotiator
    // loop when it runs on a maximum cycle delay.
    virtual void requestNegotiatorCycle(const char* requester) = 0;
    // The lock of the job-start collection (the step starts that wait for
    // preemptions), logged as "JobStartPreemptCollection".
    virtual Semaphore* jobStartCollectionLock() = 0;
};

#endif
