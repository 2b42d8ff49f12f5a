#ifndef CM_VECTORMAPSHARES_H
#define CM_VECTORMAPSHARES_H

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "steps/MachineTaskMap.h"
#include "util/BitVector.h"
#include "util/string.h"

class cmMachine;

namespace scheduling {

// When a shared map is still the answer: the cycle it was built in, the
// scheduler's machine-change stamp and the machine count it was built
// under, and the width of its vectors.
struct VectorMapStamp {
    int cycle = 0;
    int domain_changed = 0;
    int machine_number = 0;
    int bits = 0;
    bool operator==(const VectorMapStamp&) const = default;
};

// What one build of a vector map over every machine found for a step of
// its shape (the step's inputs to the machine evaluation, spelt as text):
// the vectors and entries, the counts the summary is written from, the
// first reasons it wrote and the tasks-met figures in the order it stored
// them. Each machine named holds a reference, given back when the map is
// dropped.
struct SharedVectorMap {
    SharedVectorMap() = default;
    SharedVectorMap(const SharedVectorMap&) = delete;
    SharedVectorMap& operator=(const SharedVectorMap&) = delete;
    ~SharedVectorMap();
    // The machine's figure, with a reference of the map's.
    void addTasksMet(cmMachine* m, int tasks);

    std::string shape;
    VectorMapStamp stamp;
    std::vector<BitVector> vectors;
    MachineTaskMap entries;
    int count[10] = {};
    long total_tasks = 0;
    int machine_usable = 0;
    int undetermined = 0;
    string first_reasons;
    std::vector<std::pair<cmMachine*, int>> tasks_met;
    // The first node's resource states were reset on the way.
    bool floating_resolved = false;
};

// The maps of the builds of the current cycle, by shape, that steps of
// the same shape take instead of evaluating every machine again. A map is
// dropped once its stamp is not the one asked with (a machine changed, the
// machine count moved, a new cycle began); a few shapes are kept, the
// oldest dropped first. The store's mutex is a leaf: it is held only to
// find or file a map, never while another lock is taken, and the maps
// dropped are released after it is let go (a machine's last reference may
// go with them).
class VectorMapShares {
public:
    // The map of the shape built under `stamp`, or null.
    std::shared_ptr<const SharedVectorMap> find(const std::string& shape, const VectorMapStamp& stamp);
    // Files the map, in place of one of the same shape.
    void keep(std::shared_ptr<const SharedVectorMap> map);

private:
    static constexpr size_t kKeptShapes = 8;
    std::mutex mutex_;
    std::vector<std::shared_ptr<const SharedVectorMap>> maps_;  // oldest first
};

std::shared_ptr<VectorMapShares> make_vector_map_shares();

}  // namespace scheduling

#endif
