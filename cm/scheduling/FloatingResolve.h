#ifndef CM_FLOATINGRESOLVE_H
#define CM_FLOATINGRESOLVE_H

#include <map>
#include <string>

#include "util/string.h"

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

private:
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

}  // namespace scheduling

#endif
