// A machine's initiators per class: the run-class records, their counts
// from the run policy, and the check that every initiator in use is
// accounted for after the machine was down.
#include <algorithm>
#include <new>

#include "records/ClassRec.h"
#include "records/RecordsState.h"
#include "records/RunClassRec.h"
#include "cmMachine.h"
#include "cmMachineStarterRooms.h"
#include "config/RunPolicy.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

// Turns the class list of a machine's run policy into run-class records and starter limits, and
// compares those records with the initiators reported in use. set_initiators rebuilds limits and
// free counts, drops records nothing refers to any more and derives the machine's starter maxima.
// check_initiators sets the free counts to 0 and decides from per-class and total comparisons
// which verification flags stay set. Both walk the policy while holding the classpath lock,
// because looking up a class may create its record.
bool drained(const RunPolicy::RunClass& c) { return (c.flags & (RunclassDrain | RunclassDefunct)) != 0; }
// Wider than drained: a partially drained class keeps its configured maximum, but initiators
// running above it still count as draining.
bool anyDrainMark(const RunPolicy::RunClass& c) {
    return (c.flags & (RunclassDrain | RunclassDefunct | RunclassDrainPartially)) != 0;
}

// The daemon's record of the class, made when missing with its start and
// preempt rules resolved; the caller holds "classpath".
ClassRec* classRecord(const string& name) { return ClassRec::get(records::state()->classpath, name.data()); }

}  // namespace

// Looks up without creating; null means that the machine has no record for the class.
RunClassRec* cmMachine::find_runclass(const std::string& name) {
    auto found = runclasstree.find(name);
    return found == runclasstree.end() ? nullptr : found->second.get();
}

// Finds or creates the record for a class. The tree owns it, so the returned pointer is good only
// until the record is erased, as set_initiators does with idle ones.
RunClassRec* cmMachine::get_runclass(ClassRec* cls) {
    auto found = runclasstree.find(cls->name);
    if (found != runclasstree.end()) return found->second.get();
    RunClassRec* rec = new (std::nothrow) RunClassRec(cls);
    if (!rec) cvexcept("No storage for a runclass.");
    runclasstree.emplace(cls->name, std::unique_ptr<RunClassRec>(rec));
    markLookupsChanged();
    return rec;
}

void cmMachine::set_initiators() {
    dprintfx(D_MACHINE, "Updating initiators for %s\n", name.data());
    // Records of classes no longer in the policy stay at 0 after the loop below, which makes them
    // candidates for removal.
    for (auto& [key, rec] : runclasstree) rec->max_count = 0;
    RunPolicy* policy = getRunPolicy();
    const int policy_max = policy ? policy->max_starters : 0;
    const int policy_dstg_max = policy ? policy->dstg_max_starters : 0;
    int draining = 0;
    RecordsState* records_state = records::state();
    // Without a policy or a records state the loop is skipped, all maxima stay 0 and both starter
    // limits end at 0.
    if (policy && records_state) {
        LOCK_TRACE(lockNamedWrite, &records_state->classpath.lock, "classpath");
        for (const RunPolicy::RunClass& c : policy->classes) {
            RunClassRec* rec = get_runclass(classRecord(c.name));
            rec->max_count = drained(c) ? 0 : c.max_count;
            int avail = rec->max_count - c.in_use;
            int class_draining = 0;
            // More initiators run than the class now allows. A drained class configured for 4 with
            // 3 in use gets max_count 0 and avail -3, so 3 are draining and 0 are free. With no
            // drain mark the excess is not counted as draining, but the free count is still raised
            // to 0.
            if (avail < 0) {
                if (anyDrainMark(c)) class_draining = c.in_use - rec->max_count;
                avail = 0;
            }
            draining += class_draining;
            rec->avail_count = avail;
            rec->run_stamp = 0;
            rec->defer_stamp = 0;
            dprintfx(D_ALWAYS, "machine %s,  class %s, count = %i, inuse = %i, draining = %i\n", name.data(),
                     c.name.data(), rec->max_count, c.in_use, class_draining);
        }
        LOCK_TRACE(unlockNamed, &records_state->classpath.lock, "classpath");
    }
    for (auto it = runclasstree.begin(); it != runclasstree.end();) {
        const RunClassRec& rec = *it->second;
        // A record goes only when its maximum, its count and its preempt count are all 0, so a
        // class dropped from the policy keeps its record while something is still counted on it.
        // erase returns the next position, hence no increment in that branch.
        if (rec.max_count == 0 && rec.count() == 0 && rec.preempt_count == 0) {
            it = runclasstree.erase(it);
            markLookupsChanged();
        } else
            ++it;
    }
    int sum = 0;
    int dstg_sum = 0;
    for (auto& [key, rec] : runclasstree) {
        dprintfx(D_MACHINE, "\t\tclass %s   max=%d   count=%d\n", rec->name(), rec->max_count, rec->count());
        // A record without a class record is summed with the ordinary classes.
        if (rec->class_rec && rec->class_rec->data_stage)
            dstg_sum += rec->max_count;
        else
            sum += rec->max_count;
    }
    // Draining initiators still occupy starters, so they are added before the policy's cap is
    // applied. Class maxima of 6 with 3 draining and a policy limit of 8 give min(9, 8) = 8.
    max_starters = std::min(sum + draining, policy_max);
    dstg_max_starters = std::min(dstg_sum, policy_dstg_max);
    // The policy (exclusive or not) and the starters the tally counted by.
    machine_starter_rooms().forget();
    if (dstg_max_starters != 0) {
        dprintfx(D_MACHINE, "Max data staging starters is %d\n", dstg_max_starters);
        dprintfx(D_MACHINE, "Draining staging starters is %d\n", 0);
    }
    dprintfx(D_MACHINE, "Max starters is %d\n", max_starters);
    dprintfx(D_MACHINE, "Draining starters is %d\n", draining);
}

// "Jobs unverified" goes only when the ordinary and the data-staging
// initiators are both accounted for: the data-staging totals alone balance
// on every machine without data-staging classes.
void cmMachine::check_initiators() {
    int inuse = 0, count = 0, dstg_inuse = 0, dstg_count = 0;
    bool accounted = true;
    RunPolicy* policy = getRunPolicy();
    const bool has_classes = policy && !policy->classes.empty();
    RecordsState* records_state = records::state();
    if (policy && records_state) {
        LOCK_TRACE(lockNamedWrite, &records_state->classpath.lock, "classpath");
        for (const RunPolicy::RunClass& c : policy->classes) {
            ClassRec* cls = classRecord(c.name);
            RunClassRec* rec = get_runclass(cls);
            dprintfx(D_MACHINE, "cmMachine::check_initiators: class %s, max_count=%d,starter_inuse=%d\n",
                     c.name.data(), rec->max_count, c.in_use);
            const bool dstg = cls->data_stage;
            (dstg ? dstg_inuse : inuse) += c.in_use;
            (dstg ? dstg_count : count) += rec->count();
            if (drained(c)) rec->max_count = 0;
            dprintfx(D_MACHINE, "\t\tclass %s   max=%d count=%d avail=%d\n", c.name.data(), rec->max_count,
                     rec->count(), std::max(rec->max_count - c.in_use, 0));
            // A difference in one class is tolerated when the machine has preempted or recovery
            // initiators of the same kind, since those are counted per machine and not per class.
            // The totals further down then decide.
            const bool covered = dstg ? (dstg_preempted_initiators || dstg_recovery_initiators)
                                      : (preempted_initiators || recovery_initiators);
            if (rec->count() != c.in_use && !covered) {
                dprintfx(D_MACHINE, dstg ? "Class %s dstg initiators not accounted for.\n"
                                         : "Class %s initiators not accounted for.\n",
                         c.name.data());
                accounted = false;
            }
            // The free count is 0 after the check whatever its result; set_initiators computes it
            // anew.
            rec->avail_count = 0;
        }
        LOCK_TRACE(unlockNamed, &records_state->classpath.lock, "classpath");
    }

    bool all_accounted = false;
    // Totals are compared only if no class failed on its own and the policy lists classes. A
    // machine without classes therefore ends up as unaccounted.
    if (accounted && has_classes) {
        dprintfx(D_CM,
                 "cmMachine::check_initiator: total_dstg_starter_inuse=%d, total_dstg_runclass_count=%d, machine "
                 "dstg preempt count=%d\n",
                 dstg_inuse, dstg_count, dstg_preempted_initiators);
        const bool dstg_ok = dstg_count + dstg_recovery_initiators + dstg_preempted_initiators >= dstg_inuse;
        if (dstg_ok)
            dprintfx(D_ALWAYS, "All data stage initiators accounted for; machine %s\n", name.data());
        else
            dprintfx(D_ALWAYS, "All data stage initiators NOT accounted for; machine %s\n", name.data());
        dprintfx(D_CM,
                 "cmMachine::check_initiator: total_starter_inuse=%d, total_runclass_count=%d, machine preempt "
                 "count=%d\n",
                 inuse, count, preempted_initiators);
        // With 3 counted, 1 in recovery and 1 preempted, 5 in use are accounted for and 6 are not.
        const bool ordinary_ok = inuse <= count + recovery_initiators + preempted_initiators;
        if (ordinary_ok) dprintfx(D_ALWAYS, "All initiators accounted for; machine %s\n", name.data());
        all_accounted = dstg_ok && ordinary_ok;
    }
    if (all_accounted) {
        setFlag(JOBS_UNVERIFIED, false);
        setFlag(INITIATORS_UNACCOUNTED, false);
        setFlag(VERIFY_DUE, false);
    } else {
        // If only the data-staging total fell short, its message was logged above and this one is
        // left out.
        if (!(accounted && has_classes) || inuse > count + recovery_initiators + preempted_initiators)
            dprintfx(D_ALWAYS, "All initiators NOT accounted for; machine %s\n", name.data());
        setFlag(INITIATORS_UNACCOUNTED, true);
    }

    if (flagIsSet(VERIFY_SENT)) {
        // Stricter than the totals above: here the preempted initiators alone must cover those in
        // use. With 2 in use, 2 counted and none preempted, JOBS_UNVERIFIED was cleared above and
        // is set again here, so this block has to come last.
        if (inuse <= preempted_initiators && dstg_preempted_initiators >= dstg_inuse) {
            setFlag(VERIFY_SENT, false);
        } else {
            setFlag(JOBS_UNVERIFIED, true);
            dprintfx(D_ALWAYS,
                     "Machine %s has not yet verified all jobs after being down, not yet added to server path\n",
                     name.data());
        }
    }
}
