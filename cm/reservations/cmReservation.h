#ifndef CM_CMRESERVATION_H
#define CM_CMRESERVATION_H

#include "reservation/Reservation.h"
#include "util/BitVector.h"

// The central manager's advance reservation.
class cmReservation : public Reservation {
public:
    explicit cmReservation(const string& id = string()) : Reservation(id) {}
    ~cmReservation() override = default;

    const char* type_name() const override { return "cmReservation"; }
    // The floating resources the reservation holds, in the order added.
    CvResourceList& floatingResources() { return resources; }

    // The index numbers of the reservation's machines.
    BitArray reservation_bitmap;
};

// Ordering of the reservations by id: the reservation's id against a string
// key, C-string order as -1, 0 or 1.
int reservation_id_compare(void* reservation, void* key);
// Ordering by start time, then by id.
int reservation_start_time_compare(void* a, void* b);
// Ordering by end time, then by id.
int reservation_end_time_compare(void* a, void* b);

// Debug dump of the reservation tree into `file` (created anew, never
// through a link) when debug category D_DUMP is on.
void print_cmReservation(const char* file);

#endif
