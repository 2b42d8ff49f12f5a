#ifndef CM_FLOATINGRESOLVE_H
#define CM_FLOATINGRESOLVE_H

#include <map>
#include <optional>
#include <string>

#include "util/string.h"

class CvResource;
class CvResourceList;
class Node;
class cmReservation;
class cmStep;

namespace scheduling {

// When floating resources are counted: what is free in the current virtual
// space, or everything configured with nothing in use.
enum class ResolveWhen { NOW, IDEAL };

// The list has a resource of that name (letter case aside).
bool holds_resource(CvResourceList* list, const string& name);

// Tasks of `node` (whole instances times its initiators) the resources of
// `list` support; those `supplied_elsewhere` also holds are left to that
// list (a reservation's resources, for the cluster's). 0x7fffffff when the
// node asks for none of them.
int tasks_possible(CvResourceList& list, Node* node, ResolveWhen when,
                   CvResourceList* supplied_elsewhere = nullptr);

// One resolve pass over a floating-resource list: each node resolved takes
// one instance of its tasks' share, and a later node sees only what the
// earlier ones left. The lists themselves keep no resolve state, so a pass
// starts afresh with each object.
class FloatingResolvePass {
public:
    FloatingResolvePass(CvResourceList& list, ResolveWhen when, CvResourceList* supplied_elsewhere = nullptr)
        : list(list), when(when), supplied_elsewhere(supplied_elsewhere) {}
    // 0 when one instance of the node fits beside the nodes resolved
    // before, else -1 (and the node takes nothing).
    int resolve(Node* node);
    // Tasks of the node what the earlier nodes left supports, counted as
    // tasks_possible counts them; 0x7fffffff when the node asks for none.
    int tasks_left(Node* node) const;

private:
    // What is free of the resource less what the pass has taken of it.
    unsigned long left_of(const CvResource& r) const;

    CvResourceList& list;
    ResolveWhen when;
    CvResourceList* supplied_elsewhere;
    // Amounts the nodes resolved so far take, by resource name.
    std::map<std::string, unsigned long> taken;
};

// The reservation whose floating resources a step draws on, held for the
// span of one check and given back on every way out of it; null when the
// step draws on the cluster's.
class FloatingReservation {
public:
    FloatingReservation(cmStep* step, const char* label);
    ~FloatingReservation();
    FloatingReservation(const FloatingReservation&) = delete;
    FloatingReservation& operator=(const FloatingReservation&) = delete;
    cmReservation* get() const { return reservation; }
    // The reservation's floating resources; null without a reservation.
    CvResourceList* resources() const;

private:
    cmReservation* reservation;
    const char* label;
};

// The floating resources of one future resolve over a step's placement: the
// node selection opens it before it looks at a machine, the machine checks
// of the step (check_resources, get_free_machine_slots) count what it has
// left instead of what is free, and each node the placement takes draws
// its share, so that a later node sees only what the earlier ones left. A
// step drawing on a reservation's floating resources draws them from the
// reservation and the rest from the cluster. The future is the open one of
// its step on the thread that opened it, until it is destroyed; the lists
// themselves are not changed.
class FloatingFuture {
public:
    FloatingFuture(cmStep* step, const char* label);
    ~FloatingFuture();
    FloatingFuture(const FloatingFuture&) = delete;
    FloatingFuture& operator=(const FloatingFuture&) = delete;

    // The future this thread has open for the step; null when none.
    static FloatingFuture* open_for(const cmStep* step);

    enum class Draw { TAKEN, RESERVATION_SHORT, CLUSTER_SHORT };
    // One instance of the node's share taken from the reservation's and
    // the cluster's rest; when either lacks it nothing is taken.
    Draw draw(Node* node);
    // Tasks of the node the reservation's rest supports (0x7fffffff
    // without a reservation), and the cluster's rest beside it.
    int reservation_tasks(Node* node) const;
    int cluster_tasks(Node* node) const;
    cmReservation* reservation() const { return held_.get(); }

private:
    const cmStep* step_;
    FloatingReservation held_;
    std::optional<FloatingResolvePass> reservation_pass_;
    std::optional<FloatingResolvePass> cluster_pass_;
    FloatingFuture* outer_;
};

}  // namespace scheduling

#endif
