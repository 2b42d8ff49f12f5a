/*
 * Counts how many tasks of a node a list of floating resources supports, either on its own or over
 * a pass in which each node resolved lowers what later nodes see. Both ways run through
 * tasks_supported and differ in the function that tells how much of a resource is left.
 * FloatingFuture pairs a pass over the step's reservation with one over the cluster and puts
 * itself on a thread-local chain, where open_for finds it by step. Amounts drawn are kept in the
 * pass objects, not in the lists.
 */
#include "FloatingResolve.h"

#include <strings.h>

#include <algorithm>

#include "config/CvCluster.h"
#include "config/CvConfig.h"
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
    // Tasks that do not ask for the resource add nothing: a task entry of 2 tasks at 3 each and
    // one of 1 task at 4 give 10.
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

// Tasks of the node `left` of each resource of the list supports.
template <class Left>
int tasks_supported(CvResourceList& list, Node* node, CvResourceList* supplied_elsewhere, Left left) {
    if (!node) return static_cast<int>(kNoLimit);
    const long inits = node->initiatorCount(0);
    long possible = kNoLimit;
    CvResourceList::cursor_t cursor{};
    for (CvResource* r = list.getFirstResource(cursor); r; r = list.getNextResource(cursor)) {
        // The name alone decides: a resource the other list holds is skipped here even when that
        // list has none of it left.
        if (holds_resource(supplied_elsewhere, r->name())) continue;
        const unsigned long need = instance_need(node, r->name());
        // Besides skipping what the node does not ask for, this keeps the division below from
        // dividing by zero.
        if (need == 0) continue;
        // Only whole instances count: with 10 left, a need of 3 and 4 initiators, 10 / 3 gives 3
        // instances and so 12 tasks. The scarcest resource sets the result.
        possible = std::min(possible, static_cast<long>(left(*r) / need) * inits);
    }
    return static_cast<int>(std::min(possible, kNoLimit));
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
    const auto free = [when](const CvResource& r) { return free_amount(r, when); };
    return tasks_supported(list, node, supplied_elsewhere, free);
}

unsigned long FloatingResolvePass::left_of(const CvResource& r) const {
    const unsigned long free = free_amount(r, when);
    const auto it = taken.find(r.name().data());
    const unsigned long used = it == taken.end() ? 0 : it->second;
    // The amounts are unsigned, so a plain subtraction would wrap to a huge value if the free
    // amount, read anew on each call, had dropped below what the pass has taken.
    return used < free ? free - used : 0;
}

int FloatingResolvePass::resolve(Node* node) {
    if (!node) return 0;
    // New totals are gathered here and copied to `taken` after the loop, so a node refused at its
    // second resource has not drawn the first.
    std::map<std::string, unsigned long> wanted;
    CvResourceList::cursor_t cursor{};
    for (CvResource* r = list.getFirstResource(cursor); r; r = list.getNextResource(cursor)) {
        if (holds_resource(supplied_elsewhere, r->name())) continue;
        const unsigned long need = instance_need(node, r->name());
        if (need == 0) continue;
        if (need > left_of(*r)) return -1;
        const std::string name = r->name().data();
        wanted[name] = taken[name] + need;
    }
    for (const auto& [name, amount] : wanted) taken[name] = amount;
    return 0;
}

int FloatingResolvePass::tasks_left(Node* node) const {
    return tasks_supported(list, node, supplied_elsewhere, [this](const CvResource& r) { return left_of(r); });
}

FloatingReservation::FloatingReservation(cmStep* step, const char* label)
    : reservation(step ? step->getCurrentReservationWithFR() : nullptr), label(label) {}

FloatingReservation::~FloatingReservation() {
    // Gives back the reference under the label it was taken for; only the pointer is kept, so the
    // label text must outlive this object.
    if (reservation) reservation->rel_ref(label);
}

CvResourceList* FloatingReservation::resources() const {
    return reservation ? &reservation->floatingResources() : nullptr;
}

namespace {
thread_local FloatingFuture* open_future = nullptr;
}  // namespace

FloatingFuture::FloatingFuture(cmStep* step, const char* label) : step_(step), held_(step, label), outer_(open_future) {
    CvResourceList* reserved = held_.resources();
    if (reserved) reservation_pass_.emplace(*reserved, ResolveWhen::NOW);
    // Passing the reservation's list makes the cluster pass leave those resources to the
    // reservation; without a reservation it is null and the cluster pass counts them all.
    if (CvCluster* cluster = CvConfig::this_cluster)
        cluster_pass_.emplace(cluster->resourceList(), ResolveWhen::NOW, reserved);
    open_future = this;
}

// Restores the future that was open before, so nested futures must be destroyed in reverse order
// of their construction, on the thread that opened them.
FloatingFuture::~FloatingFuture() { open_future = outer_; }

FloatingFuture* FloatingFuture::open_for(const cmStep* step) {
    // The search starts at the innermost future, so the newest one wins if a step has two open.
    for (FloatingFuture* f = open_future; f; f = f->outer_)
        if (f->step_ == step) return f;
    return nullptr;
}

// Both lists are asked before either is drawn from, so that a node the
// cluster cannot serve takes nothing of the reservation either.
FloatingFuture::Draw FloatingFuture::draw(Node* node) {
    const int inits = node ? node->initiatorCount(0) : 0;
    // The counts are multiples of the initiators, so fewer than `inits` means that not one
    // instance fits: with 4 initiators and a need of 3, 2 left gives 0 and 5 left gives 4.
    if (reservation_tasks(node) < inits) return Draw::RESERVATION_SHORT;
    if (cluster_tasks(node) < inits) return Draw::CLUSTER_SHORT;
    if (reservation_pass_) reservation_pass_->resolve(node);
    if (cluster_pass_) cluster_pass_->resolve(node);
    return Draw::TAKEN;
}

int FloatingFuture::reservation_tasks(Node* node) const {
    return reservation_pass_ ? reservation_pass_->tasks_left(node) : static_cast<int>(kNoLimit);
}

int FloatingFuture::cluster_tasks(Node* node) const {
    return cluster_pass_ ? cluster_pass_->tasks_left(node) : static_cast<int>(kNoLimit);
}

}  // namespace scheduling
