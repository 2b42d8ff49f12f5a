/*
 * Supplies the orderings that keep reservations sorted by id, start time or end time, and a debug
 * dump that walks the id tree. The time orderings fall back on the id, so they answer 0 only for
 * equal times and equal ids.
 */
#include "cmReservation.h"

#include <cstdio>
#include <cstring>

#include "ReservationsState.h"
#include "base/DumpFile.h"
#include "util/Printer.h"

namespace {

int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Compares instead of subtracting, because a time_t difference may not fit in an int.
int compareTimes(time_t a, time_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int compareIds(cmReservation* a, cmReservation* b) {
    return sign(std::strcmp(a->getReservationID().data(), b->getReservationID().data()));
}

void writeReservation(cmReservation* r, void* out, void*) {
    std::fprintf(static_cast<FILE*>(out), "%s state=%d start=%ld end=%ld\n", r->getReservationID().data(),
                 static_cast<int>(r->getReservationStatus()), static_cast<long>(r->getReservationStartTime()),
                 static_cast<long>(r->getReservationEndTime()));
}

}  // namespace

int reservation_id_compare(void* reservation, void* key) {
    // The key is a string object, not a reservation or a C string.
    return sign(std::strcmp(static_cast<cmReservation*>(reservation)->getReservationID().data(),
                            static_cast<string*>(key)->data()));
}

int reservation_start_time_compare(void* a, void* b) {
    auto* ra = static_cast<cmReservation*>(a);
    auto* rb = static_cast<cmReservation*>(b);
    const int order = compareTimes(ra->getReservationStartTime(), rb->getReservationStartTime());
    // Two reservations starting at 100 with ids "a" and "b" compare as -1, so they stay distinct
    // in the tree.
    return order ? order : compareIds(ra, rb);
}

int reservation_end_time_compare(void* a, void* b) {
    auto* ra = static_cast<cmReservation*>(a);
    auto* rb = static_cast<cmReservation*>(b);
    const int order = compareTimes(ra->getReservationEndTime(), rb->getReservationEndTime());
    return order ? order : compareIds(ra, rb);
}

void print_cmReservation(const char* file) {
    ReservationsState* reservations_state = reservations::state();
    // Without the debug category or a daemon state, the file is not even opened.
    if (!dprintf_flag_is_set(D_DUMP) || !reservations_state) return;
    FILE* out = open_dump_file(file);
    if (!out) return;
    BTreeManager<cmReservation, string>& path = reservations_state->global_reservation_path;
    BTreeManager<cmReservation, string>::Cursor_t cursor(0, 5);
    // The open file travels through the scan as the callback's second argument.
    path.scan(cursor, writeReservation, out, nullptr);
    std::fclose(out);
}
