#ifndef CM_JOBSORTHEURISTIC_H
#define CM_JOBSORTHEURISTIC_H

#include <cstdint>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ResourceUpdatingContainer.h"

class cmStep;

// One candidate of a preemption search, shared by every sorter of its
// heuristic. `position` is its index in the caller's vector, and indexes
// every sorter's weight table.
struct StepPosition {
    StepPosition(ResourceUpdatingContainer* container, int index);

    ResourceUpdatingContainer* ruc;
    cmStep* cm_step = nullptr;  // null for a container of another kind
    int step_type = 0;          // 1 running, 2 starting, 3 top dog
    int position;
    bool chosen = false;
};

// Orders every candidate by one measure. Each sorter holds its own copy of
// the position pointers, which its sort reorders.
class StepSorter {
public:
    using Positions = std::vector<StepPosition*>;

    StepSorter(cmStep* preemptor, const Positions& positions) : cm_step(preemptor), step_positions(positions) {}
    virtual ~StepSorter() = default;
    virtual void sort() = 0;
    size_t size() const { return step_positions.size(); }
    Positions::const_iterator begin() const { return step_positions.begin(); }
    Positions::const_iterator end() const { return step_positions.end(); }
    virtual void analyze() {}
    virtual std::string sorterName() const { return "StepSorter"; }

protected:
    cmStep* cm_step;
    Positions step_positions;
};

// A sorter that weighs each candidate against a requirement. Its sort is a
// merge sort, which stays within the sequence whatever the comparison
// answers: some of the comparisons below are not strict weak orders.
class StepSorterImpl : public StepSorter {
public:
    // With `fill_initiators` every weight is the candidate's total
    // initiator count.
    StepSorterImpl(cmStep* preemptor, const Positions& positions, int requirement, bool fill_initiators);

    void sort() override;
    void analyze() override;
    std::string sorterName() const override { return "StepSorterImpl req_inits=" + std::to_string(req_inits); }
    // True when sp1 goes before sp2.
    virtual bool operator()(StepPosition* sp1, StepPosition* sp2) = 0;
    virtual std::string getWeightString(StepPosition* sp) { return std::to_string(step_inits[sp->position]); }

    void setWeight(int position, int weight) { step_inits[position] = weight; }
    int weight(int position) const { return step_inits[position]; }

protected:
    int req_inits;
    std::vector<int> step_inits;
};

// Sorts `items` with `goes_before` by merging: every read and write stays
// within the sequence for any answers of the comparison; for a strict weak
// order the result is sorted and stable.
void boundedSort(std::vector<StepPosition*>& items, const std::function<bool(StepPosition*, StepPosition*)>& goes_before);

// The order of the candidates of one preemptor: one sorter per cluster-wide
// limit the preemptor would exceed, then the general ones, merged into one
// order by drawing the next sorter at random. The draws come from the
// heuristic's own generator, seeded from the time unless a seed is given.
class JobSortHeuristic {
public:
    JobSortHeuristic(cmStep* preemptor, std::vector<ResourceUpdatingContainer*>* containers);
    JobSortHeuristic(cmStep* preemptor, std::vector<ResourceUpdatingContainer*>* containers, unsigned seed);
    ~JobSortHeuristic();
    JobSortHeuristic(const JobSortHeuristic&) = delete;
    JobSortHeuristic& operator=(const JobSortHeuristic&) = delete;

    // Orders the candidates and rewrites the caller's vector in place;
    // nothing for fewer than two.
    void sort();

    // The sorters' names in creation order, for the traces and the tests.
    std::vector<std::string> sorterNames() const;
    // Sorter i's own order of the candidates' names (it sorts it).
    std::vector<std::string> sorterOrder(size_t i);

    // Total initiators of a step: each node's initiators on one machine
    // times the machines it asks for.
    static int totalInitiators(cmStep* step);
    // Machines the step's nodes occupy.
    static int machinesOccupied(cmStep* step);

private:
    void build();
    void addGlobalLimitSorters(int total_initiators);
    void addFloatingResourceSorters(int total_initiators);

    cmStep* cm_step;
    std::vector<StepPosition*> step_positions;
    std::vector<StepSorter*> step_sorters;
    std::vector<ResourceUpdatingContainer*>* resource_containers;
    std::minstd_rand generator;
};

#endif
