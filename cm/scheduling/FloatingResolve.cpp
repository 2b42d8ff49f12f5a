#include "FloatingResolve.h"

#include <strings.h>

#include <algorithm>

#include "config/CvResource.h"
#include "config/CvResourceList.h"
#include "job/Node.h"
#include "job/Task.h"
#include "reservations/cmReservation.h"
#include "steps/cmStep.h"

namespace scheduling {

namespace {

constexpr long kNoLimit = 0x7fffffff;

// What one instance of the node's tasks asks of the resource.
unsigned long instance_need(Node* node, const string& name) {
    unsigned long need = 0;
    node->tasks().list.traverse([&](Task* t) {
        if (CvResourceReq* rr = t->getResourceReq(name))
            need += rr->amount() * static_cast<unsigned long>(t->numTasks());
    });
    return need;
}

unsigned long free_amount(const CvResource& r, ResolveWhen when) {
    return when == ResolveWhen::IDEAL ? r.initial() : r.availableVirtual();
}

}  // namespace

// Looked up without making a context current: the list may be booked from
// in another context.
bool holds_resource(CvResourceList* list, const string& name) {
    if (!list) return false;
    CvResourceList::cursor_t cursor{};
    for (CvResource* r = list->getFirstResource(cursor); r; r = list->getNextResource(cursor))
        if (strcasecmp(r->name().data(), name.data()) == 0) return true;
    return false;
}

int tasks_possible(CvResourceList& list, Node* node, ResolveWhen when, CvResourceList* supplied_elsewhere) {
    if (!node) return static_cast<int>(kNoLimit);
    const long inits = node->initiatorCount(0);
    long possible = kNoLimit;
    CvResourceList::cursor_t cursor{};
    for (CvResource* r = list.getFirstResource(cursor); r; r = list.getNextResource(cursor)) {
        if (holds_resource(supplied_elsewhere, r->name())) continue;
        const unsigned long need = instance_need(node, r->name());
        if (need == 0) continue;
        possible = std::min(possible, static_cast<long>(free_amount(*r, when) / need) * inits);
    }
    return static_cast<int>(std::min(possible, kNoLimit));
}

int FloatingResolvePass::resolve(Node* node) {
    if (!node) return 0;
    std::map<std::string, unsigned long> wanted;
    CvResourceList::cursor_t cursor{};
    for (CvResource* r = list.getFirstResource(cursor); r; r = list.getNextResource(cursor)) {
        if (holds_resource(supplied_elsewhere, r->name())) continue;
        const unsigned long need = instance_need(node, r->name());
        if (need == 0) continue;
        const std::string name = r->name().data();
        const unsigned long after = taken[name] + need;
        if (after > free_amount(*r, when)) return -1;
        wanted[name] = after;
    }
    for (const auto& [name, amount] : wanted) taken[name] = amount;
    return 0;
}

FloatingReservation::FloatingReservation(cmStep* step, const char* label)
    : reservation(step ? step->getCurrentReservationWithFR() : nullptr), label(label) {}

FloatingReservation::~FloatingReservation() {
    if (reservation) reservation->rel_ref(label);
}

CvResourceList* FloatingReservation::resources() const {
    return reservation ? &reservation->floatingResources() : nullptr;
}

}  // namespace scheduling
