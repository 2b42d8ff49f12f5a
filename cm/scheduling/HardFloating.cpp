// Whether cluster floating resources asked for over a future interval
// [start, end) can be had: the current amounts describe now, so what waiting
// reservations will take in the interval, what reservations and running
// steps give back before it and what the steps starting through preemption
// use are reckoned in.
#include <cstdint>

#include "Hard.h"
#include "reservations/cmReservation.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

// Answers, through Hard::checkOverlapFR, whether a list of named amounts fits the cluster during a
// time interval. Three collectors walk the reservation list, the running step list and the
// preemptor step list, each under its own read lock, and sum amounts by name into one Holdings.
// Once those sums are complete, shortOf weighs one request at a time against the cluster's own
// resource, first by its real availability and then by its virtual one. The result is inverted
// from what one may expect: true means that something does not fit. Nothing here reserves or
// changes an amount; apart from debug output the code reads and adds up.
constexpr uint64_t kReservations = 0x100000000;
// This mask contains the kReservations bit and one more (0x500000000 = 0x100000000 + 0x400000000).
// Both masks need more than 32 bits, hence the 64-bit type.
constexpr uint64_t kFloatingDetail = 0x500000000;

using Requests = std::vector<std::pair<string, unsigned long>>;

// Amounts summed by name, each name once, in the order first added.
class AmountsByName {
public:
    // Adds `amount` to the name's entry; false when the entry is new.
    bool add(const string& name, int64_t amount) {
        // The return value only picks between the "new value" and "created" messages of the
        // callers; the sum is updated either way. Adding 3 and then 4 under one name returns
        // false, then true, and leaves 7.
        if (int64_t* entry = find(name)) {
            *entry += amount;
            return true;
        }
        entries.emplace_back(name, amount);
        return false;
    }
    // Linear search by exact name. The pointer goes into the vector, so a later add() of a new
    // name may invalidate it; use it before adding again. Null means the name was never added,
    // which shortOf keeps apart from an entry whose sum is 0.
    int64_t* find(const string& name) {
        for (auto& [n, amount] : entries)
            if (n == name) return &amount;
        return nullptr;
    }
    // Reads a missing name as 0, so a sum can be used in arithmetic without a check that anything
    // was collected for it.
    int64_t of(const string& name) {
        const int64_t* entry = find(name);
        return entry ? *entry : 0;
    }
    int size() const { return static_cast<int>(entries.size()); }

private:
    std::vector<std::pair<string, int64_t>> entries;
};

// Amounts are unsigned, the sums signed: an amount past the signed range
// stands as the largest signed one, so that it can never wrap into a small
// or negative request that fits.
int64_t signedAmount(unsigned long amount) {
    // The comparison is done in unsigned form, before the cast, since after it a huge amount could
    // already look negative. INT64_MAX itself passes unchanged and INT64_MAX + 1 becomes
    // INT64_MAX. The result is never below 0, which the tests in shortOf build on.
    return amount > static_cast<unsigned long>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(amount);
}

// Holds a named read lock for the life of a scope, so that the `continue` paths and the end of a
// collector need no unlock call of their own. It keeps a reference and two bare pointers, so the
// semaphore and both strings must outlive it; the callers pass a string literal and the function
// name of checkOverlapFR.
class ReadHold {
public:
    ReadHold(Semaphore& l, const char* name, const char* fn) : lock(l), lock_name(name), function(fn) {
        // __LINE__ is expanded here, so the lock trace gets this line for each hold; the lock name
        // and function name are what tell the holds apart.
        lockNamedRead(&lock, lock_name, function, __LINE__);
    }
    ~ReadHold() { unlockNamed(&lock, lock_name, function, __LINE__); }
    // A copy would unlock the same semaphore a second time when it was destroyed.
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;

private:
    Semaphore& lock;
    const char* lock_name;
    const char* function;
};

// A null res_id leaves out nothing. The id compared is that of the reservation itself, not of an
// occurrence.
bool leftOut(cmReservation* r, const string* res_id) { return res_id && r->getReservationID() == *res_id; }

bool finished(reservation_state_code state) { return state == RESERVATION_CANCEL || state == RESERVATION_COMPLETE; }

// The occurrence whose state and times count: a recurring reservation's
// current one, else the reservation itself.
Reservation* counted(cmReservation* r) {
    // A recurring reservation without a current occurrence falls back to itself, so callers can
    // use the result without a null check.
    Reservation* current = r->isRecurringReservation() ? r->getCurrentOccurrence() : r;
    return current ? current : r;
}

// The reservation's time meets [start, end); both are half-open.
bool overlaps(Reservation* c, time_t start, time_t end) {
    // With a reservation of [100, 200) and an interval of [200, 300), 200 < 200 fails and there is
    // no overlap. The same reservation, if it is not waiting, then passes the `<= start` test in
    // collectReservations and counts as given back, so the two tests must agree on the boundary.
    return c->getReservationStartTime() < end && start < c->getReservationEndTime();
}

// The sums one check works with, filled by the collectors and then read by shortOf. Overlapping
// amounts are subtracted and reservation returns added in both the real and the virtual reckoning;
// job returns and preemptor uses enter only the real one. The two reservation sums may hold names
// nobody asked for, which does no harm as they are looked up by name, while the two step sums hold
// requested names only.
struct Holdings {
    AmountsByName overlapping;          // ovlp_FR_list
    AmountsByName reservation_returns;  // reservation_return_resources_list
    AmountsByName job_returns;          // job_return_resources_list
    AmountsByName preemptor_uses;       // preemptor_job_usedVirtual_resources_list
};

// The flag `overlapping` chooses only the wording of the messages; which sum grows is decided by
// `into`, so the caller must pass a matching pair. Amounts come from the reservation, even where
// the times that led here were those of its current occurrence.
void addReservationResources(cmReservation* r, AmountsByName& into, bool overlapping, const char* fn) {
    CvResourceList& list = r->floatingResources();
    CvResourceList::cursor_t cursor{};
    // getFirstResource and getNextResource share one cursor, and a null result ends the walk.
    for (CvResource* res = list.getFirstResource(cursor); res; res = list.getNextResource(cursor)) {
        const auto amount = signedAmount(res->initial());
        if (overlapping) {
            dprintfx(kReservations, "%s: Reservation resource=%s[%lld]\n", fn, res->name().data(),
                     static_cast<long long>(amount));
            const bool existed = into.add(res->name(), amount);
            dprintfx(kReservations,
                     existed ? "%s: New reservation resource value: ovlp_FR_list=%s[%lld]\n"
                             : "%s: Created new reservation ovlp_FR_list=%s[%lld]\n",
                     fn, res->name().data(), static_cast<long long>(into.of(res->name())));
        } else {
            dprintfx(kReservations, "%s: Reservation resource=%s[%lld] (Line:%i)\n", fn, res->name().data(),
                     static_cast<long long>(amount), __LINE__);
            const bool existed = into.add(res->name(), amount);
            dprintfx(kReservations,
                     existed ? "%s: New reservation return resources value for %s\n"
                             : "%s: Created new reservation return resources for %s\n",
                     fn, res->name().data());
        }
    }
}

// Sorts each reservation into one of three outcomes: it takes from the interval (waiting and
// overlapping), it gives back before the interval (not waiting and ended by `start`), or it has no
// effect. The read lock is held for the whole walk and released on return.
void collectReservations(Scheduler& s, time_t start, time_t end, const string* res_id, Holdings& h, const char* fn) {
    ReadHold hold(s.reservation_FR_list_lock, "reservation_FR_list", fn);
    dprintfx(kReservations, "%s: Reservation_FR_list size=%i\n", fn, s.reservation_FR_list.size());
    UiList<cmReservation>::cursor_t cursor = nullptr;
    // The count is read once, under the lock, and bounds the calls to next(); the cursor must
    // start as null. A null entry is skipped but still uses up one turn.
    for (int i = 0, n = s.reservation_FR_list.size(); i < n; ++i) {
        cmReservation* r = s.reservation_FR_list.next(cursor);
        if (!r) continue;
        dprintfx(kReservations, "%s: Checking this reservation with reservation_FR_list %s \n", fn,
                 r->getReservationID().data());
        // The reservation named by res_id counts neither as taking nor as giving back, so a check
        // made on its behalf does not compete with its own amounts.
        if (leftOut(r, res_id) || finished(r->getReservationStatus())) continue;
        Reservation* c = counted(r);
        if (!overlaps(c, start, end)) {
            dprintfx(kReservations, "No overlap with reservation(%s).....(%i)\n", r->getReservationID().data(),
                     __LINE__);
            // A waiting reservation outside the interval has taken nothing from the current
            // amounts yet, so there is nothing to give back and nothing to subtract.
            if (c->getReservationStatus() == RESERVATION_WAITING) continue;
            dprintfx(kReservations, "Currently reservation is in setup or active state. rs(%i) s(%i).Line(%i)\n",
                     static_cast<int>(c->getReservationEndTime()), static_cast<int>(start), __LINE__);
            // Without an overlap the reservation either ends by `start` or begins at or after
            // `end`. Only in the first case are its resources free again in time: one of [50, 100)
            // gives back to an interval starting at 100, while one that begins after the interval
            // adds nothing.
            if (c->getReservationEndTime() <= start) addReservationResources(r, h.reservation_returns, false, fn);
            continue;
        }
        dprintfx(kFloatingDetail, "%s: *TIME OVERLAPPED* with existing reservation.\n", fn);
        // A reservation in setup or active state holds its resources in the
        // current amounts already.
        if (c->getReservationStatus() == RESERVATION_WAITING) addReservationResources(r, h.overlapping, true, fn);
    }
    dprintfx(kReservations, "%s: After checking reservation_FR_list, ovlp_FR_list = %i \n", fn, h.overlapping.size());
    dprintfx(kReservations, "%s: reservation_return_resources_list = %i \n", fn, h.reservation_returns.size());
}

// Sums what steps outside the interval hold of the requested resources. Must run before shortOf,
// which adds these job returns to the real availability.
void collectRunningSteps(Scheduler& s, time_t start, time_t end, const Requests& requests, Holdings& h,
                         const char* fn) {
    ReadHold hold(s.step_FR_list_lock, "step_FR_list", fn);
    dprintfx(kFloatingDetail, "Current step_FR_list size=%i\n", s.step_FR_list.size());
    UiList<cmStep>::cursor_t cursor = nullptr;
    for (int i = 0, n = s.step_FR_list.size(); i < n; ++i) {
        cmStep* step = s.step_FR_list.next(cursor);
        if (!step) continue;
        const time_t dispatched = step->dispatchTime();
        const time_t expected_end = step->expected_end_time;
        dprintfx(kReservations,
                 "%s: stepid(%s) s->dispatched(%i) s->get_expected_end_time(%i); start_time(%i) end_time(%i)\n", fn,
                 step->id().data(), static_cast<int>(dispatched), static_cast<int>(expected_end),
                 static_cast<int>(start), static_cast<int>(end));
        // The same half-open test as for reservations, with the dispatch time and the expected end
        // as bounds. A step dispatched at 100 and expected to end at 500 overlaps [400, 600), but
        // not [500, 600), where 500 < 500 fails and its holdings are added as returns.
        if (start < expected_end && dispatched < end) {
            // Its holdings are in the current amounts.
            dprintfx(kFloatingDetail, "*TIME OVERLAPPED* Existing job step %s overlaps with new step.\n",
                     step->id().data());
            continue;
        }
        dprintfx(kReservations, "Existing job step %s will end before new one starts.\n", step->id().data());
        // Only the names are used here; the requested amounts play no part until shortOf. An entry
        // is made for a requested name even when the step's amount is 0.
        for (const auto& [name, amount] : requests) {
            const bool existed = h.job_returns.add(name, signedAmount(step->getStepFR(name.data())));
            dprintfx(kReservations,
                     existed ? "New value: Job step job_return_resources_list=%s[%lld]\n"
                             : "Created new job step job_return_resources_list=%s[%lld]\n",
                     name.data(), static_cast<long long>(h.job_returns.of(name)));
        }
    }
}

// Takes no interval, because no time test is made: every step on the preemptor list counts,
// whatever its times. The amounts come from getIdleStepFR, not from getStepFR as for running
// steps.
void collectPreemptors(Scheduler& s, const Requests& requests, Holdings& h, const char* fn) {
    ReadHold hold(s.preemptor_step_FR_list_lock, "preemptor_step_FR_list", fn);
    dprintfx(kFloatingDetail, "Current preemptor_step_FR_list size=%i\n", s.preemptor_step_FR_list.size());
    UiList<cmStep>::cursor_t cursor = nullptr;
    for (int i = 0, n = s.preemptor_step_FR_list.size(); i < n; ++i) {
        cmStep* step = s.preemptor_step_FR_list.next(cursor);
        if (!step) continue;
        for (const auto& [name, amount] : requests) {
            const bool existed = h.preemptor_uses.add(name, signedAmount(step->getIdleStepFR(name.data())));
            dprintfx(kReservations,
                     existed ? "New value: Job step preemptor_job_usedVirtual_resources_list=%s[%lld]\n"
                             : "Created new job step preemptor_job_usedVirtual_resources_list=%s[%lld]\n",
                     name.data(), static_cast<long long>(h.preemptor_uses.of(name)));
        }
    }
}

// One requested resource against the cluster's; true when it does not fit.
bool shortOf(CvResource* res, const string& name, int64_t q, Holdings& h, const char* fn) {
    using ll = long long;
    // All amounts pass through signedAmount so that the differences below can go negative and be
    // tested against 0. The request fits if either the real or the virtual sum covers it.
    // used_virtual and top_dog go into the messages only and change no result.
    const auto total = signedAmount(res->initial());
    const auto avail_real = signedAmount(res->availableReal());
    const auto avail_virtual = signedAmount(res->availableVirtual());
    const auto used_virtual = signedAmount(res->usedVirtual());
    const auto top_dog = signedAmount(res->topDogUses());
    // Names that no collector added read as 0, so these three can go into the sums
    // unconditionally.
    const int64_t R = h.reservation_returns.of(name);
    const int64_t J = h.job_returns.of(name);
    const int64_t P = h.preemptor_uses.of(name);
    dprintfx(kReservations, "Total reservation_return_value =%lld\n", static_cast<ll>(R));
    dprintfx(kReservations, "Total job_return_value =%lld\n", static_cast<ll>(J));
    dprintfx(kReservations, "Total preemptor_job_usedVirtual_value =%lld\n", static_cast<ll>(P));

    // Whether an entry exists picks the branch, not its size: a waiting reservation with an amount
    // of 0 for this name still leads here. The value is copied at once, so the pointer is not
    // needed later.
    if (const int64_t* entry = h.overlapping.find(name)) {
        const int64_t O = *entry;
        dprintfx(kReservations, "%s: New FR and ovlp FR matched.  CFR(%lld) - OFR(%lld) >= newFR(%lld) (line:%d  \n",
                 fn, static_cast<ll>(total), static_cast<ll>(O), static_cast<ll>(q), __LINE__);
        // Waiting reservations alone already claim more than the cluster has, for example 12 out
        // of 10, so nothing is left whatever is asked. The request q is not part of this test; the
        // sums below weigh it.
        if (total - O < 0) {
            dprintfx(kReservations, "%s: Not enough total cluster floating resources, negative value.(Line:%i)\n", fn,
                     __LINE__);
            return true;
        }
        // Real amount expected for the interval. With 4 available, 2 given back by reservations, 3
        // claimed by waiting ones, 1 given back by steps and no preemptor use, X is 4 + 2 - 3 + 1
        // - 0 = 4, so a request of 4 fits and one of 5 goes on to the virtual sum.
        const int64_t X = avail_real + R - O + J - P;
        dprintfx(
            kReservations,
            "AvailR(%lld)+reservReturnValue(%lld)+job_return_value(%lld)-ovlpFRlist(%lld)-preemptor_job_usedVirtual_"
            "value(%lld) =(%lld) LINE:%d\n",
            static_cast<ll>(avail_real), static_cast<ll>(R), static_cast<ll>(J), static_cast<ll>(O), static_cast<ll>(P),
            static_cast<ll>(X), __LINE__);
        if (X >= 0 && q <= X) {
            dprintfx(kReservations,
                     "%s: Enough REAL %lld (lresource_requested->initial(%lld), ovlp_FR_list(%lld), availV(%lld), "
                     "usedV(%lld), topdog(%lld), job_return_value(%lld) reservation_return_value(%lld) availR(%lld)) "
                     "Line:%d\n",
                     fn, static_cast<ll>(q), static_cast<ll>(total), static_cast<ll>(O), static_cast<ll>(avail_virtual),
                     static_cast<ll>(used_virtual), static_cast<ll>(top_dog), static_cast<ll>(J), static_cast<ll>(R),
                     static_cast<ll>(avail_real), __LINE__);
            return false;
        }
        // The virtual sum leaves out job returns and preemptor uses, so it can cover a request the
        // real sum could not. Continuing with a request of 5 and 7 virtually available, Y is 7 + 2
        // - 3 = 6 and the request fits.
        const int64_t Y = avail_virtual + R - O;
        dprintfx(kReservations,
                 "AvailV(%lld)+reservReturnValue(%lld)-ovlpFRlist(%lld)=(%lld) ; usedVirtual(%lld) LINE:%d\n",
                 static_cast<ll>(avail_virtual), static_cast<ll>(R), static_cast<ll>(O), static_cast<ll>(Y),
                 static_cast<ll>(used_virtual), __LINE__);
        // This case and the next both report a shortage; since q is never negative, a negative Y
        // would fail `Y < q` as well. They are kept apart for their messages.
        if (Y < 0) {
            dprintfx(kReservations, "%s: Not enough floating resources, negative value.(Line:%i)\n", fn, __LINE__);
            dprintfx(kReservations,
                     "%s: Not enough %lld (lresource_requested->initial(%lld), ovlp_FR_list(%lld), availV(%lld), "
                     "usedV(%lld), topdog(%lld), job_return_value(%lld) reservation_return_value(%lld) availR(%lld) "
                     "preemptor_job_usedVirtual_value(%lld)) Line:%d\n",
                     fn, static_cast<ll>(q), static_cast<ll>(total), static_cast<ll>(O), static_cast<ll>(avail_virtual),
                     static_cast<ll>(used_virtual), static_cast<ll>(top_dog), static_cast<ll>(J), static_cast<ll>(R),
                     static_cast<ll>(avail_real), static_cast<ll>(P), __LINE__);
            return true;
        }
        if (Y < q) {
            dprintfx(kReservations, "%s: Not enough floating resources. (Line:%i)\n", fn, __LINE__);
            dprintfx(kReservations,
                     "%s: Not Enough %lld virtually (lresource_requested->initial(%lld), ovlp_FR_list(%lld), "
                     "availV(%lld), usedV(%lld), topdog(%lld), job_return_value(%lld) reservation_return_value(%lld) "
                     "ovlp_FR_list(%lld) preemptor_job_usedVirtual_value(%lld)) Line:%d\n",
                     fn, static_cast<ll>(q), static_cast<ll>(total), static_cast<ll>(O), static_cast<ll>(avail_virtual),
                     static_cast<ll>(used_virtual), static_cast<ll>(top_dog), static_cast<ll>(J), static_cast<ll>(R),
                     static_cast<ll>(O), static_cast<ll>(P), __LINE__);
            return true;
        }
        dprintfx(kReservations,
                 "%s: Enough %lld virtually (lresource_requested->initial(%lld), ovlp_FR_list(%lld), availV(%lld), "
                 "usedV(%lld), topdog(%lld), job_return_value(%lld) reservation_return_value(%lld) "
                 "preemptor_job_usedVirtual_value(%lld))) Line:%d\n",
                 fn, static_cast<ll>(q), static_cast<ll>(total), static_cast<ll>(O), static_cast<ll>(avail_virtual),
                 static_cast<ll>(used_virtual), static_cast<ll>(top_dog), static_cast<ll>(J), static_cast<ll>(R),
                 static_cast<ll>(P), __LINE__);
        return false;
    }

    dprintfx(kReservations, "%s: CFR(%lld) >= newFR(%lld) Line(%d)\n", fn, static_cast<ll>(total), static_cast<ll>(q),
             __LINE__);
    dprintfx(kReservations, "initial-FR(%lld) LINE:%d\n", static_cast<ll>(total - q), __LINE__);
    // No waiting reservation claims this name, so the request is measured against the whole
    // cluster amount. Asking 12 of 10 gives -2 and can never fit; asking exactly 10 gives 0 and
    // goes on to the availability sums.
    if (total - q < 0) {
        dprintfx(kReservations, "%s: Not enough total cluster floating resources, negative value.(Line:%i)\n", fn,
                 __LINE__);
        return true;
    }
    // As in the branch above but with no overlapping amount to subtract. With 2 available, 3 given
    // back by reservations, 1 by steps and 2 used by preemptors, X is 2 + 3 + 1 - 2 = 4.
    const int64_t X = avail_real + R + J - P;
    dprintfx(kReservations,
             "availReal(%lld)+reservRetVal(%lld)+jobRetVal(%lld)-preemptor_job_usedVirtual_value(%lld)=(%lld) "
             "<lresource_requested->usedVirtual(%lld)> LINE:%d\n",
             static_cast<ll>(avail_real), static_cast<ll>(R), static_cast<ll>(J), static_cast<ll>(P),
             static_cast<ll>(X), static_cast<ll>(used_virtual), __LINE__);
    // The bound is 1 here and 0 in the overlapping branch. A request of 0 with X at 0 therefore
    // falls through to the virtual sum, where a Y of 0 or more accepts it, so only the message
    // differs.
    if (X >= 1 && q <= X) {
        dprintfx(kReservations,
                 "%s: Enough REAL %lld  (lresource_requested->initial(%lld), availV(%lld), usedV(%lld), topdog(%lld), "
                 "job_return_value(%lld) reservation_return_value(%lld) availR(%lld) "
                 "preemptor_job_usedVirtual_value(%lld)) Line:%d\n",
                 fn, static_cast<ll>(q), static_cast<ll>(total), static_cast<ll>(avail_virtual),
                 static_cast<ll>(used_virtual), static_cast<ll>(top_dog), static_cast<ll>(J), static_cast<ll>(R),
                 static_cast<ll>(avail_real), static_cast<ll>(P), __LINE__);
        return false;
    }
    // Only reservation returns are added here; step returns and preemptor uses stay out, as in the
    // virtual sum of the other branch.
    const int64_t Y = avail_virtual + R;
    dprintfx(kReservations, "availV(%lld)+reservRetVal(%lld)-usedV(%lld)=(%lld) LINE:%d\n",
             static_cast<ll>(avail_virtual), static_cast<ll>(R), static_cast<ll>(used_virtual), static_cast<ll>(Y),
             __LINE__);
    if (Y < 0) {
        dprintfx(kReservations, "%s: Not enough floating resources, negative value.(Line:%i)\n", fn, __LINE__);
        dprintfx(kReservations,
                 "%s: Not enough REAL %lld  (lresource_requested->initial(%lld), availV(%lld), usedV(%lld), "
                 "topdog(%lld), job_return_value(%lld) reservation_return_value(%lld) availR(%lld) "
                 "preemptor_job_usedVirtual_value(%lld)) Line:%d\n",
                 fn, static_cast<ll>(q), static_cast<ll>(total), static_cast<ll>(avail_virtual),
                 static_cast<ll>(used_virtual), static_cast<ll>(top_dog), static_cast<ll>(J), static_cast<ll>(R),
                 static_cast<ll>(avail_real), static_cast<ll>(P), __LINE__);
        return true;
    }
    // Equality fits: a request may take the last virtual unit. Anything above Y falls to the final
    // messages and counts as a shortage.
    if (q <= Y) {
        dprintfx(kReservations,
                 "%s: Enough %lld virtually (lresource_requested->initial(%lld), availV(%lld), usedV(%lld), "
                 "topdog(%lld), job_return_value(%lld) reservation_return_value(%lld) "
                 "preemptor_job_usedVirtual_value(%lld)) Line:%d\n",
                 fn, static_cast<ll>(q), static_cast<ll>(total), static_cast<ll>(avail_virtual),
                 static_cast<ll>(used_virtual), static_cast<ll>(top_dog), static_cast<ll>(J), static_cast<ll>(R),
                 static_cast<ll>(P), __LINE__);
        return false;
    }
    dprintfx(kReservations, "%s: Not enough floating resources. (Line:%i)\n", fn, __LINE__);
    dprintfx(kReservations,
             "%s: Not Enough %lld virtually (lresource_requested->initial(%lld), availV(%lld), usedV(%lld), "
             "topdog(%lld), job_return_value(%lld) reservation_return_value(%lld) "
             "preemptor_job_usedVirtual_value(%lld)) Line:%d\n",
             fn, static_cast<ll>(q), static_cast<ll>(total), static_cast<ll>(avail_virtual),
             static_cast<ll>(used_virtual), static_cast<ll>(top_dog), static_cast<ll>(J), static_cast<ll>(R),
             static_cast<ll>(P), __LINE__);
    return true;
}

}  // namespace

// Returns true as soon as one requested resource is unknown or falls short, and false when all of
// them fit. The request list is only read, though it is passed by non-const reference. Later
// entries are not examined after the first failure, so the debug output may cover just part of the
// list.
bool Hard::checkOverlapFR(time_t start_time, time_t end_time, const string* res_id, Requests& new_FR_list) {
    // Handed down to the helpers so that their messages and lock traces carry this method's name.
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(kFloatingDetail, "%s:Enter: Size of new floating resource list = %i \n", fn,
             static_cast<int>(new_FR_list.size()));
    dprintfx(kFloatingDetail, "%s: Checking new start_time(%i) end_time(%i) against reservation or step FR lists \n",
             fn, static_cast<int>(start_time), static_cast<int>(end_time));
    // Asking for nothing fits at once, before a lock is taken or a list walked.
    if (new_FR_list.empty()) return false;

    Holdings h;
    // The three collectors fill separate sums, and all must finish before the loop below reads
    // them. Each drops its lock on return, so no two of these locks are held together and the
    // lists are read one after another, not as one snapshot.
    collectReservations(*this, start_time, end_time, res_id, h, fn);
    collectRunningSteps(*this, start_time, end_time, new_FR_list, h, fn);
    collectPreemptors(*this, new_FR_list, h, fn);
    dprintfx(kReservations, "Final FR ovlp_FR_list = %i \n", h.overlapping.size());
    dprintfx(kReservations, "Final FR job_return_resources_list = %i \n", h.job_returns.size());
    dprintfx(kReservations, "Final FR preemptor_job_usedVirtual_resources_list = %i \n", h.preemptor_uses.size());

    CvCluster* cluster = CvConfig::this_cluster;
    for (const auto& [name, amount] : new_FR_list) {
        // Without a cluster each lookup yields null, so a non-empty request list is reported as
        // not fitting.
        CvResource* res = cluster ? cluster->getResource(name, 0) : nullptr;
        if (!res) {
            dprintfx(kReservations, "%s: CAN NOT find new resource %s in cluster \n", fn, name.data());
            return true;
        }
        dprintfx(kReservations, "Found new resource %s in cluster \n", name.data());
        // Each request is judged alone against the same sums; what an earlier entry in the list
        // asked for is not subtracted for the next.
        if (shortOf(res, name, signedAmount(amount), h, fn)) return true;
    }
    return false;
}
