#ifndef CM_FUTURESBYSTART_H
#define CM_FUTURESBYSTART_H

#include <ctime>
#include <unordered_map>
#include <vector>

#include "ResourceUpdatingContainer.h"

// The availability space's future containers (those that begin after now),
// in the order the space keeps them, and an index of them by start time, so
// that a move of the space finds the futures that begin within the stretch
// it moves over without walking every future: a cycle holds one future per
// top dog, thousands of them, and moves the space tens of thousands of
// times.
//
// Every kind but a window allocation keeps the start it was filed with (a
// top dog's container checks that in debug builds); a window allocation
// reads its window's expected start at each call, so those few are kept
// apart and tested at each walk. The walk visits what it finds in the order
// of the list, as a walk of the whole list would: the bookings it makes
// trace in that order. Does not own the containers; one thread, the cycle's.
class FuturesByStart {
public:
    const std::vector<ResourceUpdatingContainer*>& list() const { return order_; }
    bool empty() const { return order_.empty(); }
    // Whether every future is a top dog's (a kind never changes).
    bool onlyTopDogs() const { return others_ == 0; }

    // Appended to the list.
    void add(ResourceUpdatingContainer* c);
    // Out of the list, the last one taking its place; nothing when c is not
    // in it.
    void remove(ResourceUpdatingContainer* c);
    void clear();

    // Each future whose start lies in (since, until], in list order.
    template <class Visit>
    void eachStartingIn(time_t since, time_t until, Visit visit);
    // Whether any future's start lies in (since, until].
    bool anyStartingIn(time_t since, time_t until);

private:
    struct Filed {
        time_t start;
        ResourceUpdatingContainer* container;
    };
    static bool startMoves(ResourceUpdatingContainer* c) { return c->type() == SCHED_WINDOW; }
    // The futures of fixed start in (since, until], in list order.
    const std::vector<ResourceUpdatingContainer*>& startingIn(time_t since, time_t until);
    // Debug builds: fatal unless `found` is what a walk of the whole list
    // finds over (since, until].
    void checkAgainstList(const std::vector<ResourceUpdatingContainer*>& found, time_t since, time_t until);

    std::vector<ResourceUpdatingContainer*> order_;
    std::unordered_map<const ResourceUpdatingContainer*, size_t> position_;
    // Fixed starts, by start; equal starts in the order they came.
    std::vector<Filed> by_start_;
    std::vector<ResourceUpdatingContainer*> moving_starts_;
    std::vector<ResourceUpdatingContainer*> found_;
    // The futures of a kind other than a top dog's.
    size_t others_ = 0;
};

template <class Visit>
void FuturesByStart::eachStartingIn(time_t since, time_t until, Visit visit) {
    if (order_.empty()) return;
    if (moving_starts_.empty()) {
        const std::vector<ResourceUpdatingContainer*>& found = startingIn(since, until);
#ifndef NDEBUG
        checkAgainstList(found, since, until);
#endif
        for (ResourceUpdatingContainer* c : found) visit(c);
        return;
    }
    // Rare: a window allocation among the futures. The list in full.
    for (ResourceUpdatingContainer* c : order_) {
        const time_t start = c->getStartTime();
        if (since < start && start <= until) visit(c);
    }
}

#endif
