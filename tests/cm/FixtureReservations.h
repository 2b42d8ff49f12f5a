#ifndef CORV_TESTS_CM_FIXTURERESERVATIONS_H
#define CORV_TESTS_CM_FIXTURERESERVATIONS_H

#include <ctime>
#include <vector>

#include "machines/cmMachine.h"
#include "steps/cmStep.h"
#include "reservations/ReservationsState.h"
#include "reservations/cmReservation.h"
#include "util/string.h"

// A reservation over [start, start + duration).
class WindowReservation : public cmReservation {
public:
    WindowReservation(const char* id, time_t start, int duration) : cmReservation(string(id)) {
        start_time = start;
        setReservationDuration(duration);
    }
};

// A fixture reservation over `members`, entered in the daemon's reservation
// path; `held` keeps the test's reference, to give back at tear-down.
inline cmReservation* enter_fixture_reservation(std::vector<cmReservation*>& held, const char* id, time_t start,
                                                int duration, const std::vector<cmMachine*>& members) {
    auto* r = new WindowReservation(id, start, duration);
    r->get_ref("test");
    for (cmMachine* m : members) r->reservation_bitmap.set(m->index_number);
    string key = r->getReservationID();
    reservations::state()->global_reservation_path.enqueue(r, &key);
    held.push_back(r);
    return r;
}

// A reservation begun a minute ago holding `licences` of the floating
// licence, not entered in the daemon's path, with `step` bound to it (the
// binding holds a reference of its own, given back with `held`).
inline cmReservation* bind_to_licence_reservation(std::vector<cmReservation*>& held, std::vector<cmStep*>& bound,
                                                  cmStep* step, unsigned long licences) {
    auto* r = new WindowReservation("rs.1", time(nullptr) - 60, 3600);
    r->get_ref("test");
    held.push_back(r);
    r->floatingResources().addResource("licence", licences);
    r->get_ref("test");
    step->bound_reservation = r;
    bound.push_back(step);
    return r;
}

// Every step's binding and every fixture reservation of `held` given back,
// the reservations taken out of the daemon's path.
template <class Steps>
void release_fixture_reservations(std::vector<cmReservation*>& held, const Steps& steps) {
    for (cmStep* s : steps)
        if (s->bound_reservation) {
            s->bound_reservation->rel_ref("test");
            s->bound_reservation = nullptr;
        }
    if (ReservationsState* state = reservations::state())
        for (cmReservation* r : held) {
            string key = r->getReservationID();
            state->global_reservation_path.dequeue(&key);
        }
    for (cmReservation* r : held) r->rel_ref("test");
    held.clear();
}

#endif
