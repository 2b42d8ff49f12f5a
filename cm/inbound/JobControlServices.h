#ifndef CM_JOBCONTROLSERVICES_H
#define CM_JOBCONTROLSERVICES_H

#include "util/Vector.h"

class ScanSteps;
class UserRec;
class cmStep;

// What the requests that re-order waiting steps (priority, favour, move)
// ask of the daemon that holds the queues: the Queues lock, a step's
// leaving and re-entering the queues of its state and its user's and
// group's class queues, a user's steps and record, the mark that the
// queues changed and the wake-up of the negotiator. A request file includes
// this header, never the daemon object; the daemon implements it.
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
    // Files the step in its user's and group's class queues under their
    // limits.
    virtual void fileWithUser(cmStep* step) = 0;
    // The queue dump of the step's user, group and class (D_QUEUE_DUMP).
    virtual void showQueues(cmStep* step) = 0;
    // Every step of the user's class-user records that `filter` accepts,
    // each with a reference.
    virtual void userSteps(Vector<cmStep*>* list, UserRec* user, ScanSteps* filter) = 0;
    // The user's record, made when the user has none.
    virtual UserRec* userRecord(const char* name) = 0;

    // The queues changed: the next cycle looks at them again.
    virtual void markQueuesChanged() = 0;
    virtual bool queuesChanged() = 0;
    // Runs the negotiator once.
    virtual void tapNegotiator() = 0;
};

#endif
