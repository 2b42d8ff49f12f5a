/*
 * Probes each of the daemon's step containers for one step and gathers the names of those that
 * hold it, or removes the step from the same containers. The probes differ by how a container is
 * keyed and searched. `holding` and `take_out_of_every_tree` spell out their containers
 * separately, so one added to either belongs in the other too. Both reach the class, user and
 * group trees through the step's own record pointers, which must still be set when they run.
 */
#ifndef CORV_TESTS_CM_STEPTREES_H
#define CORV_TESTS_CM_STEPTREES_H

#include <set>
#include <string>
#include <vector>

#include "records/AuxClassRec.h"
#include "records/ClassRec.h"
#include "daemon/cm.h"
#include "machines/cmMachine.h"
#include "steps/cmStep.h"

// Which trees and queues of the daemon hold a step, by name, and the one
// call that takes a step out of all of them. `machines` are the machines
// whose step lists are looked at (named "<tree>@<machine>").
namespace step_trees {

inline bool in_manager(BTreeManager<cmStep, cmStep>& tree, cmStep* step) {
    cmStep* found = tree.find_r(step);
    // Gives back the reference the lookup took; afterwards the pointer is only compared, not
    // followed.
    if (found) found->rel_ref(nullptr);
    return found == step;
}

inline bool in_id_manager(BTreeManager<cmStep, string>& tree, cmStep* step) {
    string key = step->id();
    cmStep* found = tree.find_r(&key);
    if (found) found->rel_ref(nullptr);
    // Identity decides, not the key: if another step object with id "s1" is filed, the answer for
    // this "s1" is false.
    return found == step;
}

inline bool in_path(BTreePath<cmStep, cmStep>& path, cmStep* step) {
    BT_Path::Cursor_t cursor(0, 5);
    // Here a non-null result is enough, so the answer rests on how the path compares steps.
    return path.locate_value(cursor, step) != nullptr;
}

inline bool in_timed(TimeDelayQueue& queue, cmStep* step) { return queue.queued(step); }

inline std::set<std::string> holding(cm& d, cmStep* s, const std::vector<cmMachine*>& machines) {
    std::set<std::string> out;
    auto note = [&out](bool there, const std::string& name) {
        if (there) out.insert(name);
    };
    note(in_id_manager(d.global_steppath, s), "global");
    note(in_id_manager(d.userpreemptedpath, s), "userpreempted");
    note(in_manager(d.systempreemptedpath, s), "systempreempted");
    note(in_manager(d.globalwaitpath, s), "globalwait");
    note(in_manager(d.secondary_globalwaitpath, s), "secondary_globalwait");
    note(in_manager(d.recoverypath, s), "recovery");
    note(in_manager(d.orphanpath, s), "orphan");
    note(in_manager(d.migrating_step_path, s), "migrating");
    note(in_path(cm::holdpath, s), "hold");
    note(in_path(cm::completedpath, s), "completed");
    note(in_path(cm::minimumpath, s), "minimum");
    note(in_timed(d.deferredqueue, s), "deferred");
    note(in_timed(d.assignedqueue, s), "assigned");
    if (s->class_rec) {
        note(in_manager(s->class_rec->waittree, s), "class_wait");
        note(in_manager(s->class_rec->notqueuedtree, s), "class_notqueued");
    }
    if (s->uclass_rec) {
        note(in_manager(s->uclass_rec->steptree, s), "user_queued");
        note(in_manager(s->uclass_rec->notqueuedtree, s), "user_notqueued");
    }
    if (s->gclass_rec) {
        note(in_manager(s->gclass_rec->steptree, s), "group_queued");
        note(in_manager(s->gclass_rec->notqueuedtree, s), "group_notqueued");
    }
    for (cmMachine* m : machines) {
        const std::string at = "@" + std::string(m->name.data());
        note(in_manager(m->pendingstepspath, s), "pending" + at);
        note(in_manager(m->runningstepspath, s), "running" + at);
        // Needs a name other than "running", since the set would merge the two containers into one
        // entry.
        note(in_manager(m->runningstepstree, s), "runningsteps" + at);
        note(in_manager(m->schedd_steppath, s), "schedd" + at);
    }
    return out;
}

// Takes the step out of every tree and queue `holding` looks at.
inline void take_out_of_every_tree(cm& d, cmStep* s, const std::vector<cmMachine*>& machines) {
    string key = s->id();
    d.global_steppath.dequeue(&key);
    d.userpreemptedpath.dequeue(&key);
    // A braced list in a range-for needs a single pointer type, so the two trees keyed by id
    // string are handled apart, above.
    for (auto* tree : {&d.systempreemptedpath, &d.globalwaitpath, &d.secondary_globalwaitpath, &d.recoverypath,
                       &d.orphanpath, &d.migrating_step_path})
        tree->dequeue(s);
    for (auto* path : {&cm::holdpath, &cm::completedpath, &cm::minimumpath}) {
        BT_Path::Cursor_t cursor(0, 5);
        // The lookup sets the cursor that the deletion works from, so it must come first, on the
        // same path, and succeed.
        if (path->locate_value(cursor, s)) path->delete_element(cursor);
    }
    d.deferredqueue.dequeue(s);
    d.assignedqueue.dequeue(s);
    if (s->class_rec) {
        s->class_rec->waittree.dequeue(s);
        s->class_rec->notqueuedtree.dequeue(s);
    }
    for (AuxClassRec* rec : {s->uclass_rec, s->gclass_rec}) {
        if (!rec) continue;
        rec->steptree.dequeue(s);
        rec->notqueuedtree.dequeue(s);
    }
    // A machine missing from `machines` is not visited, and its lists keep the step.
    for (cmMachine* m : machines)
        for (auto* tree : {&m->pendingstepspath, &m->runningstepspath, &m->runningstepstree, &m->schedd_steppath})
            tree->dequeue(s);
}

// Names come out in the set's sorted order: "running@m0" and "global" give "global running@m0",
// and an empty set gives an empty string.
inline std::string show(const std::set<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
}

}  // namespace step_trees

#endif
