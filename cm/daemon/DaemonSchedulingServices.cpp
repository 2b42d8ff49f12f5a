// The daemon object as the scheduling policy's services: each call is the
// daemon's own routine of the same concern.
#include "cm.h"

SchedulingServices* SchedulingServices::current() { return cm::thecm; }

int cm::bookMachine(Machine_Allocation* ma, cmStep* step, Vector<cmMachine*>* loaded) {
    return assign_step(ma, step, loaded);
}

void cm::raiseLoadEstimates(Vector<cmMachine*>* machines, Vector<int>* starts) {
    adjust_loadavg_machs(machines, starts);
}

void cm::startStep(cmStep* step) { start_step(step); }

void cm::requestNextCycle() { cm_event.post(1); }

void cm::queueChangesSeen() { inbound_updated_queue = 0; }

double cm::addNegotiationTime(double seconds) {
    total_neg_loop_time += seconds;
    return total_neg_loop_time;
}
