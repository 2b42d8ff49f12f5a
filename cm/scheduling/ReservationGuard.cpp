/*
 * Tells whether reservations keep a step off a machine, and records the reason when they do. The
 * constructor copies the reservations' windows and machines once under the path's read lock, and
 * overlaps() then works from the copies without that lock. The step's current reservation is held
 * until destruction: it is excused from the overlap test, and it confines the step when the
 * binding is firm.
 */
#include "ReservationGuard.h"

#include "machines/cmMachine.h"
#include "reservations/ReservationsState.h"
#include "reservations/cmReservation.h"
#include "steps/cmStep.h"
#include "Scheduler.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"

namespace {
constexpr uint64_t kReservations = 0x100100000;
constexpr int kReservationBindFirm = 4;
const char* const kLabel = "ReservationGuard";

// The refusal of a machine outside the step's firm reservation, out of line:
// a walk asks at every machine, and only a firmly bound step is refused so.
[[gnu::noinline, gnu::cold]] void record_outside(const char* method, cmMachine* m, cmReservation* current) {
    string reason;
    reason.sprintf("Machine %s is not in reservation %s.\n", m->name.data(), current->getReservationID().data());
    SchedulingReasons::addReason(reason);
    dprintfx(kReservations, "RES(%s): %s", method, reason.data());
}
}  // namespace

ReservationGuard::ReservationGuard(cmStep* step, int whatfor, const char* method) : step(step), method(method) {
    current = step->getCurrentReservation();
    // With a `whatfor` of 1 no windows are kept, so overlaps() answers false throughout. `current`
    // is set before this return, so the firm binding is still tested.
    if (whatfor == 1) return;
    ReservationsState* state = reservations::state();
    if (!state) return;
    auto& path = state->global_reservation_path;
    LOCK_TRACE(lockNamedRead, &path.lock, "global_reservation_path");
    BTreeManager<cmReservation, string>::Cursor_t cursor(0, 5);
    for (cmReservation* r = path.first(cursor); r; r = path.next(cursor))
        windows.push_back({r->getReservationID(), r->getReservationStartTime(), r->getReservationEndTime(),
                           r->reservation_bitmap});
    LOCK_TRACE(unlockNamed, &path.lock, "global_reservation_path");
}

ReservationGuard::~ReservationGuard() {
    if (current) current->rel_ref(kLabel);
}

bool ReservationGuard::overlaps(cmMachine* m) {
    if (windows.empty()) return false;
    const int i = m->index_number;
    if (!ovlp_machine.test(i)) {
        const time_t t = virtual_spaces().getTimeAtCurrentVirtualSpace();
        const time_t until = t + step->expectedWallClockRemaining();
        bool found = false;
        for (const Window& w : windows) {
            if (!w.machines.test(i) || !(until > w.start && w.end > t)) continue;
            // The windows are copies, so the step's own reservation is recognised by its id.
            if (current && w.id == current->getReservationID()) continue;
            // If an overlapping window holds machines 2, 5 and 7, asking about 5 marks all three,
            // and 2 and 7 are later refused without a search. Marks last as long as the guard,
            // even if the space's time moves.
            ovlp_machine |= w.machines;
            found = true;
        }
        if (!found) return false;
    }
    string reason;
    reason.sprintf("RES(%s): Step %s cannot run on machine %s because it would overlap with a reservation.\n", method,
                   step->id().data(), m->name.data());
    SchedulingReasons::addReason(reason);
    dprintfx(kReservations, "%s", reason.data());
    return true;
}

bool ReservationGuard::outsideFirmReservation(cmMachine* m) const {
    if (!current || current->hasQuazelResources()) return false;
    if (step->getReservationBindingMethod() != kReservationBindFirm) return false;
    return !current->reservation_bitmap.test(m->index_number);
}

bool ReservationGuard::firmlyBoundElsewhere(cmMachine* m) {
    if (!outsideFirmReservation(m)) return false;
    // The test above has ensured that `current` is not null, which record_outside() needs.
    record_outside(method, m, current);
    return true;
}
