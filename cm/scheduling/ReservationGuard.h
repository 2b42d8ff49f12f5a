#ifndef CM_RESERVATIONGUARD_H
#define CM_RESERVATIONGUARD_H

// What node selection asks of the reservations while it looks at machines
// for a step: whether a machine is held by another reservation while the
// step would run, and whether a step firmly bound to its reservation may
// use the machine at all. The reservations' windows and machines are
// copied once, before any machine is locked.
#include <ctime>
#include <vector>

#include "util/BitVector.h"
#include "util/string.h"

class cmMachine;
class cmReservation;
class cmStep;

class ReservationGuard {
public:
    // `method` names the node selection in the reasons it records. With
    // `whatfor` 1 (machines for a reservation) nothing overlaps.
    ReservationGuard(cmStep* step, int whatfor, const char* method);
    ~ReservationGuard();
    ReservationGuard(const ReservationGuard&) = delete;
    ReservationGuard& operator=(const ReservationGuard&) = delete;

    // The machine belongs to a reservation (other than the step's own) whose
    // window meets the step's run from the time of the current space; the
    // reason "RES(<method>): Step ... would overlap with a reservation." is
    // recorded once and traced.
    bool overlaps(cmMachine* m);
    // The step is firmly bound to a reservation that does not hold the
    // machine. Nothing is recorded.
    bool outsideFirmReservation(cmMachine* m) const;
    // outsideFirmReservation, with "Machine %s is not in reservation %s."
    // recorded and traced as "RES(<method>): ...".
    bool firmlyBoundElsewhere(cmMachine* m);
    // The step's current reservation (the guard holds its reference).
    cmReservation* reservation() const { return current; }

private:
    struct Window {
        string id;
        time_t start;
        time_t end;
        BitArray machines;
    };
    cmStep* step;
    const char* method;
    cmReservation* current = nullptr;
    std::vector<Window> windows;
    // Machines already known to overlap.
    BitArray ovlp_machine;
};

#endif
