// One dispatching cycle of the backfill scheduler: the phases in their
// order under the cycle's locks, the time limit that ends it early, and its
// number and timing.
#include "Hard.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "thread/Clock.h"
#include "util/Printer.h"

bool Hard::do_dispatching_time_is_up(time_t bailout_time, const char* queueName) {
    if (bailout_time == 0 || Clock::current()->now().tv_sec <= bailout_time) return false;
    const int limit = CvConfig::this_cluster ? CvConfig::this_cluster->get_negotiator_cycle_time_limit() : 0;
    dprintfx(D_ALWAYS,
             "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of %d, ending this dispatching cycle without examining steps in "
             "the %s queue.\n",
             limit, queueName);
    return true;
}

// Reservations come with the reservations stage: none is active, so none
// has resources to give back.
bool Hard::do_dispatching_reservation(time_t& bailout_time) {
    (void)bailout_time;
    return false;
}
