#ifndef CM_BOOKINGPREFETCH_H
#define CM_BOOKINGPREFETCH_H

class cmMachine;

// Asks for the fields of the counters a virtual booking of `m` reads first,
// without waiting for them. The booking itself asks for them and then for
// their lists of changes, whose addresses are read from the fields; a caller
// booking machine after machine asks for the next machine's fields while it
// books the present one, so that their memory wait overlaps that booking.
void prefetch_booking_fields(const cmMachine& m);

#endif
