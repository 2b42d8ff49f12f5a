#ifndef CM_RESERVATIONSSTATE_H
#define CM_RESERVATIONSSTATE_H

#include "cmReservation.h"
#include "thread/BTreeManager.h"
#include "util/string.h"

// What the daemon object holds for reservations: every reservation by name,
// and the active ones by start time. A file below the daemon reaches it
// through reservations::state().
struct ReservationsState {
    BTreeManager<cmReservation, string> global_reservation_path{reservation_id_compare};
    BTreeManager<cmReservation, cmReservation> active_reservation_path{reservation_start_time_compare};
};

namespace reservations {
// The running daemon's reservations state; null when there is no daemon.
ReservationsState* state();
}  // namespace reservations

#endif
