#ifndef CM_JOBCONTROLSERVICES_H
#define CM_JOBCONTROLSERVICES_H

#include "fwork/AllCommands.h"
#include "util/Vector.h"
#include "util/string.h"

class CvStream;
class Machine;
class ScanSteps;
class TimeDelayQueue;
class UserRec;
class cmJob;
class cmMachine;
class cmStep;

// What the files that change steps in their queues ask of the daemon that
// holds the queues: the requests and reports that hold, re-order, modify,
// move or end steps, the orders whose answer files or re-files them, the
// job queries, and the steps' and machines' own changes of state. It offers
// the Queues lock, a step's leaving and re-entering the queues of its state
// and its user's and group's class queues, the reading and filing of a
// schedd's jobs, the steps of a user, job or schedd and a user's record, the
// timed queues of running steps and rejections, the job-state reports left
// for the dispatch thread, the queue dumps and positions, the
// administrators, the mark that the queues changed and the wake-up of the
// negotiator. Such a file includes this header, never the daemon object;
// the daemon implements it.
class JobControlServices {
public:
    // The daemon while one exists, else null.
    static JobControlServices* current();

    virtual ~JobControlServices() = default;

    // The Queues lock, for write, traced with the caller's name.
    virtual void lockQueues(const char* caller) = 0;
    virtual void unlockQueues(const char* caller) = 0;

    // The queues of the step's state; the caller holds the Queues lock and
    // the step's write lock.
    virtual void leaveStateQueues(cmStep* step) = 0;
    virtual void enterStateQueues(cmStep* step) = 0;
    // A step that left the running states (ended, held, its schedd gone)
    // back in the queues of its state; under the backfill scheduler the
    // starts that waited on it are released around it. The caller holds
    // the Queues lock, the step's write lock and, under the backfill
    // scheduler, the job-start collection's lock for write. Its callers:
    // the end reports (8, 10, 11, 12), the hold request, a schedd that went
    // down and the verification of a machine's steps; the clean-up of
    // interactive steps, the drop of a duplicate scale-across step and the
    // remote end reports (174, 176-178) are to call it when they come.
    virtual void requeueEndedStep(cmStep* step) { enterStateQueues(step); }
    // Off the user-preempted queue (false when it was not there), and onto
    // the system-preempted queue; the caller holds the Queues lock and the
    // step's write lock.
    virtual bool leaveUserPreemptedQueue(cmStep* step) = 0;
    virtual void enterSystemPreemptedQueue(cmStep* step) = 0;
    // The other way: off the system-preempted queue (false when it was not
    // there), and onto the user-preempted queue, where only a user's resume
    // releases it. Same locks.
    virtual bool leaveSystemPreemptedQueue(cmStep* step) = 0;
    virtual void enterUserPreemptedQueue(cmStep* step) = 0;
    // Whether the step is on the system-preempted queue; the caller holds
    // the Queues lock.
    virtual bool systemPreempted(cmStep* step) = 0;
    // Files the step in its user's and group's class queues under their
    // limits.
    virtual void fileWithUser(cmStep* step) = 0;
    // The queue dumps (D_QUEUE_DUMP): of the step's user, group and class;
    // of every user and group.
    virtual void showQueues(cmStep* step) = 0;
    virtual void showAllQueues() = 0;
    // Every step that `filter` accepts, each with a reference: of the user's
    // class-user records; of the job of that name (none for an unknown
    // name); whose schedd is `schedd`.
    virtual void userSteps(Vector<cmStep*>* list, UserRec* user, ScanSteps* filter) = 0;
    virtual void jobSteps(Vector<cmStep*>* list, string* job_name, ScanSteps* filter) = 0;
    virtual void scheddSteps(Vector<cmStep*>* list, cmMachine* schedd, ScanSteps* filter) = 0;
    // The user's record, made when the user has none.
    virtual UserRec* userRecord(const char* name) = 0;
    // Whether `name` is exactly one of the configured administrators.
    virtual bool isAdministrator(const string& name) = 0;

    // Reads the jobs of one schedd transaction (code `tx`) into `jobs`, each
    // with a reference; 1 when the list was read whole.
    virtual int receiveJobs(CvStream& stream, Vector<cmJob*>* jobs, int tx, Machine* sender) = 0;
    // Merges received jobs into the trees and queues; the caller holds the
    // Queues lock and keeps its job references.
    virtual void fileReceivedJobs(Vector<cmJob*>* jobs) = 0;
    // Renumbers the positions of the system-preempted and global wait
    // queues when they changed.
    virtual void numberQueues() = 0;

    // The timed queues of running steps by the end of their hard and of
    // their soft wall-clock limit, and of the machines that rejected a step.
    virtual TimeDelayQueue& hardWallClockQueue() = 0;
    virtual TimeDelayQueue& softWallClockQueue() = 0;
    virtual TimeDelayQueue& rejectionQueue() = 0;
    // A waiting step becomes NOTRUN and its schedd is told: 0; 1 when the
    // step was not waiting (nothing changes).
    virtual int removeWaitingStep(cmStep* step) = 0;
    // A job-state report left for the dispatch thread; the caller hands
    // over one reference of `step`.
    virtual void leaveForDispatch(cmStep* step, AllCommands code) = 0;

    // The queues changed: the next cycle looks at them again.
    virtual void markQueuesChanged() = 0;
    virtual bool queuesChanged() = 0;
    // Runs the negotiator once.
    virtual void tapNegotiator() = 0;
    // Whether the negotiator loop runs on a maximum cycle delay as configured
    // now, and the wake-up of that loop.
    virtual bool negotiatorOnDelay() = 0;
    virtual void wakeNegotiatorLoop() = 0;
    // Asks the negotiator loop that waits for requests (no maximum cycle
    // delay) for one cycle: posts its event unless it is posted already.
    virtual void requestNegotiation() = 0;
    // The number of the dispatching cycle, as records name it.
    virtual int dispatchingCycle() { return 0; }
};

#endif
