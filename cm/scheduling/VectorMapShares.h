#ifndef CM_VECTORMAPSHARES_H
#define CM_VECTORMAPSHARES_H

#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "machines/StepScheduleResult.h"
#include "steps/MachineTaskMap.h"
#include "util/BitVector.h"
#include "util/string.h"

class cmMachine;
class cmMachineGroup;

namespace scheduling {

// When a shared map may still serve, once refreshed: the cycle it was
// built in, the machine count it was built under and the width of its
// vectors.
struct VectorMapStamp {
    int cycle = 0;
    int machine_number = 0;
    int bits = 0;
    bool operator==(const VectorMapStamp&) const = default;
};

// One machine's part in a build, in the order the build gave the answers:
// an evaluated machine, then the members of its group that took its answer
// (its receivers), then the next machine of the path.
struct AppliedAnswer {
    cmMachine* machine = nullptr;
    int index = -1;  // the machine's index number
    int r = 0;       // its entry
    // The slot of the evaluated machine whose answer it took (its own when
    // it was evaluated).
    int leader = 0;
    // The group the machine was in, whether it was pending there, and the
    // group index its entry was written under.
    cmMachineGroup* group = nullptr;
    bool pending = false;
    int group_index = 0;
    // Its evaluation reset the first node's resource states.
    bool floating_resolved = false;
};

// What one build of a vector map over every machine found for a step of
// its shape (the step's inputs to the machine evaluation, spelt as text):
// the vectors and entries, the counts the summary is written from, the
// first reasons it wrote and the tasks-met figures in the order it stored
// them, all derived from the answers as given (`applied`), so that a later
// step can evaluate again only the machines changed since and derive the
// rest. Each machine answered holds a reference, given back when the map
// is dropped.
struct SharedVectorMap {
    SharedVectorMap() = default;
    SharedVectorMap(const SharedVectorMap&) = delete;
    SharedVectorMap& operator=(const SharedVectorMap&) = delete;
    ~SharedVectorMap();
    // The machine's answer as given, with a reference of the map's.
    void addApplied(const AppliedAnswer& a);
    // The slot of the machine in `applied`, or -1 when the map did not
    // answer it.
    int slotOf(const cmMachine* m, int index) const;

    std::string shape;
    VectorMapStamp stamp;
    // The machine changes the map has seen (VectorMapShares::changesNoted),
    // and while it is out of the store, where it was taken at.
    long changes_seen = 0;
    long taken_at = -1;
    bool taken = false;  // out of the store to be refreshed
    std::vector<AppliedAnswer> applied;
    std::vector<int> slot_of_index;  // by index number, -1 for none
    std::vector<BitVector> vectors;
    MachineTaskMap entries;
    int count[10] = {};
    long total_tasks = 0;
    int machine_usable = 0;
    int undetermined = 0;
    string first_reasons;
    std::vector<std::pair<cmMachine*, int>> tasks_met;
    // The decision records' form of tasks_met, made by the first step
    // given the map with an empty record and given whole to the next ones;
    // reset whenever tasks_met changes.
    std::shared_ptr<const StepScheduleResult::PlacedTasksMet> placed_tasks_met;
    // The same for a map filed refreshed (VectorMapShares::fileRefreshed):
    // its list no longer changes, but every like step that finds it reads
    // it at once, maybe on several threads, so the records are kept under a
    // lock of their own (a leaf, held to copy a pointer).
    std::shared_ptr<const StepScheduleResult::PlacedTasksMet> foundPlacedTasksMet() const;
    void keepFoundPlacedTasksMet(std::shared_ptr<const StepScheduleResult::PlacedTasksMet> placed) const;
    // The first node's resource states were reset on the way.
    bool floating_resolved = false;
    // What a step given the map holds (cmStep::map_content).
    uint64_t content = 0;

private:
    mutable std::mutex found_placed_lock;
    mutable std::shared_ptr<const StepScheduleResult::PlacedTasksMet> found_placed;
};

// The maps of the builds of the current cycle, by shape, that steps of
// the same shape take instead of evaluating every machine again, and the
// machines the scheduler was told changed (in the order it was told), by
// which a taken map is refreshed. A map is dropped once its stamp is not
// the one asked with (the machine count moved, a new cycle began); a few
// shapes are kept, the oldest dropped first. The store's mutex is a leaf:
// it is held only to find or file a map or to note a change, never while
// another lock is taken, and the maps dropped are released after it is let
// go (a machine's last reference may go with them).
class VectorMapShares {
public:
    // The map of the shape built under `stamp`, taken out of the store, or
    // null. The taker hands it back: filed again once refreshed (keep), or
    // given up (drop).
    std::shared_ptr<SharedVectorMap> take(const std::string& shape, const VectorMapStamp& stamp);
    // Files the map, in place of one of the same shape.
    void keep(std::shared_ptr<SharedVectorMap> map);
    void drop(std::shared_ptr<SharedVectorMap> map);

    // A machine changed (its state is what a build reading it after this
    // call sees). The machine is only compared, never read, through the
    // note.
    void noteChange(const cmMachine* m, int index);
    // How many changes were noted so far: a build that begins reading the
    // machines after this call has seen every change before it.
    long changesNoted();
    // The same for a build of a new map, `map`: the changes from there on
    // are kept for it until it is handed back.
    void startRecording(SharedVectorMap& map);
    // The machines noted changed from the `from`th change to the `to`th,
    // with the index number each had when noted.
    std::vector<std::pair<const cmMachine*, int>> changesBetween(long from, long to);
    // The same, or nothing when the notes from the `from`th on were let go.
    std::optional<std::vector<std::pair<const cmMachine*, int>>> keptChangesBetween(long from, long to);

    // The map content a build of these inputs (spelt as text) leaves:
    // builds of the same inputs are given the same content, others a new
    // one, never given before.
    uint64_t contentOf(const std::string& inputs);
    uint64_t newContent();

    // A step's own map brought up to date by a full walk, for the steps
    // whose maps held the same before and meet the same inputs (`key`: the
    // content they hold, the path and the groups as the walk met them; the
    // machine changes the walk had seen are its changes_seen, kept noted
    // while it is filed): the map filed under the key and the stamp, or
    // null. Filed maps are only read from then on.
    std::shared_ptr<const SharedVectorMap> findRefreshed(const std::string& key, const VectorMapStamp& stamp);
    void fileRefreshed(std::shared_ptr<const SharedVectorMap> map);

    // How the maps taken went: filed again once refreshed, or given up for
    // a full build.
    struct Outcomes {
        long refreshed = 0;
        long given_up = 0;
    };
    Outcomes outcomes();
    // An own map was taken as a walk filed left it; how many were.
    void noteOwnMapTaken();
    long ownMapsTaken();

private:
    static constexpr size_t kKeptShapes = 8;
    // The changes before the first kept map's are let go once this many
    // are noted past it.
    static constexpr long kTrimmedChanges = 4096;
    static constexpr size_t kMaxChanges = 1 << 18;
    // Lets go of the changes no kept or taken map reads any more; the
    // store's mutex is held.
    void trimChanges();
    // A taken map is no longer out.
    void handedBack(SharedVectorMap& map);

    // Own maps refreshed: one a shape and content met in a cycle, and the
    // inputs whose contents are known, each bounded.
    static constexpr size_t kKeptRefreshed = 256;
    static constexpr size_t kKnownContents = 4096;

    std::mutex mutex_;
    std::vector<std::shared_ptr<SharedVectorMap>> maps_;  // oldest first
    std::vector<std::shared_ptr<const SharedVectorMap>> refreshed_;  // oldest first
    std::unordered_map<std::string, uint64_t> contents_;
    uint64_t last_content_ = 0;
    std::vector<std::pair<const cmMachine*, int>> changes_;
    long changes_base_ = 0;  // the number of the first change in changes_
    // Where each map taken and not handed back yet reads the changes from.
    std::vector<long> taken_;
    Outcomes outcomes_;
    long own_taken_ = 0;
};

std::shared_ptr<VectorMapShares> make_vector_map_shares();

}  // namespace scheduling

#endif
