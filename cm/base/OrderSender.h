#ifndef CM_ORDERSENDER_H
#define CM_ORDERSENDER_H

#include "util/string.h"

template <class T>
class Vector;
class cmMachine;
class cmStep;

// How a step is terminated: type 0 removes it, every other type vacates it.
enum TerminateType_t {
    TERMINATE_BY_REMOVE = 0,
    TERMINATE_BY_VACATE = 1,
    TERMINATE_BY_USER_HOLD = 2,
    TERMINATE_BY_SYSTEM_HOLD = 3,
    TERMINATE_BY_SIGNAL = 4,
};
const char* terminate_type_name(int term_type);

// The orders that steps, machines and the start of a step send on their own
// behalf: each call makes the order and puts it on the peer's queue. A file
// below the outbound folder includes this header, never the orders'; the
// outbound folder implements it.
class OrderSender {
public:
    virtual ~OrderSender() = default;

    // To the schedd of the step's schedd machine (nothing when it has none):
    // the step will not run; the step became eligible.
    virtual void sendNotRun(cmStep* step) = 0;
    virtual void sendEligible(cmStep* step) = 0;
    // Remove or vacate the step (a TerminateType_t) on behalf of
    // `user_name`. False when the step has no schedd machine or its queue
    // refused the order.
    virtual bool sendTerminate(cmStep* step, const string& user_name, int term_type) = 0;
    // The preempt order of the step, with its preempting step's id and
    // whether its adapter windows are preempted. False when the step has no
    // schedd machine or its queue refused the order.
    virtual bool sendPreempt(cmStep* step) = 0;
    // The start order of a step made PENDING, with the clusters it runs on
    // when it scales across.
    virtual void sendStart(cmStep* step) = 0;
    // The resume order (96) of a preempted step, to the schedd of its
    // schedd machine, routed as the start order is; nothing (logged) when
    // the step has no schedd machine.
    virtual void sendResume(cmStep* step) = 0;
    // To the schedd of the step's schedd machine: start the migration booked
    // on the step (240); the failed end of its migration with `message`
    // (239). False when the step has no schedd machine or its queue refused
    // the order.
    virtual bool sendMigrateStart(cmStep* step) = 0;
    virtual bool sendMigrateFailure(cmStep* step, const string& message) = 0;

    // To `schedd`: the machines of `step` that may be down.
    virtual void sendMachineDown(cmMachine* schedd, cmStep* step, const Vector<string>& machine_names) = 0;
    // To a schedd that came up: the reservation synchronisation; the request
    // for all its jobs; that the central manager takes its jobs again. A
    // remote reset asks with the remote codes.
    virtual void sendAllReservations(cmMachine* schedd) = 0;
    virtual void sendAllJobs(cmMachine* schedd, bool remote) = 0;
    virtual void enableNegotiatorQueue(cmMachine* schedd, bool remote) = 0;
    // To the machine's startd: verify the jobs it runs.
    virtual void verifyJobs(cmMachine* startd) = 0;
};

namespace base {
// The daemon's order sender; there is always one.
OrderSender* orders();
}  // namespace base

#endif
