#ifndef CM_TOPDOG_H
#define CM_TOPDOG_H

#include <ctime>

#include "ResourceAllocation.h"
#include "booking/MachineChunks.h"
#include "util/ResourceAmount.h"

class Hard;
class cmStep;

// The reserved future start of a blocked step: its place on the time line
// (its space and start time), what it holds there, and whether it carries
// over to the next dispatching cycle. The top dog holds a reference on its
// step for its whole life.
class TopDog : public ResourceAllocation {
public:
    // Not started, not persistent; the step's top_dog_obj points to it.
    explicit TopDog(cmStep* step);
    // Clears the step's top_dog_obj only while it still points to this top
    // dog (a newer top dog of the step may have taken it), then lets the
    // step go.
    ~TopDog() override;

    // Its step's expected end when started at the top dog's start; while
    // an EndsKept lives on the calling thread, as it was at the first read.
    time_t expectedEndTime() const;
    // The start this top dog was computed (or restored) for. It is the time
    // of its space while it is on the time line (an occupied space never
    // moves), and survives the line's reset between two cycles. A new start
    // has its end computed again.
    time_t getStartTime() const override { return start_time; }
    void setStartTime(time_t t);
    // How many times the start of a top dog that ever joined the cycle's
    // lists (recordUsage) was set so far (it wraps): a start set before
    // that is the start it joins with.
    static unsigned startsSet();

    // For its life on the calling thread, each top dog's expected end is
    // computed at its first read and kept for the later ones. Its owner
    // sees to it that no top dog's step changes what its end is made of
    // meanwhile (its wall-clock limit, state, preemption times and fudge);
    // a top-dog search reads the ends of the top dogs its probes pass at
    // each move (the availability space keeps the ends its sub-intervals
    // are cut by apart, see ClusterAvailabilityVSpace::expectedEnds).
    // Scopes may nest: an inner one keeps the ends afresh.
    class EndsKept {
    public:
        EndsKept();
        ~EndsKept();
        EndsKept(const EndsKept&) = delete;
        EndsKept& operator=(const EndsKept&) = delete;

    private:
        unsigned previous_;
    };
    // A container that gives back (books) the top dog's resources by TERMINATE.
    ResourceUpdatingContainer* createResourceUpdatingContainer() override;

    // Registers the top dog in the cycle: the daemon's allocation list, the
    // top-dog list of each machine of each of its step's nodes, its class's
    // count (a secondary coscheduled step is not counted), the scheduler's
    // availability space (when it has one) and the step's top_dog_obj. The
    // replay machines start empty: a persistent top dog joins each cycle
    // here, and machines and pools change between two cycles.
    void recordUsage(Hard& hard);
    // Takes all of that back again; it gives no resources back. A container
    // missing from the availability space is logged; the step's top_dog_obj
    // is cleared in every case where it still points to this top dog. The
    // replay machines are dropped.
    void removeUsage(Hard& hard);
    // removeUsage, then the top dog's space leaves the time line when no
    // other allocation occupies it.
    void preempt(Hard& hard);

    cmStep* cm_step;
    // Task instances of the step the placement holds, real and per space.
    ResourceAmount<int> instances{ResourceAmount<int>::USED_CONNOTATION};
    // The time of space 0 in the cycle that computed the top dog.
    time_t considered_at = 0;
    // The top dog carries over to the next cycle.
    bool _persistent = false;

    // The step's machines as every replay of the top dog in this cycle books
    // them (its container given back and booked again at each move of the
    // time line): prepared by the top dog's own booking after its search
    // and again whenever they no longer describe the step's assignment
    // (see PreparedMachines). Read and prepared only by that booking and
    // the cycle's replays, which hold Queues.
    PreparedMachines& replayMachines() { return replay_machines; }

private:
    // Counted in its class's total_top_dogs.
    bool countedInClass() const;

    time_t start_time = 0;
    // The end kept in the EndsKept scope numbered kept_in (0: none).
    mutable time_t kept_end = 0;
    mutable unsigned kept_in = 0;
    // recordUsage ran once at least.
    bool ever_recorded = false;
    PreparedMachines replay_machines;
};

#endif
