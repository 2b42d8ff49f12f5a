#ifndef CM_RUNCLASSREC_H
#define CM_RUNCLASSREC_H

#include <ctime>
#include <map>
#include <utility>
#include <vector>

#include "util/ResourceAmount.h"

class ClassRec;

// A machine's record of one job class: the class's initiators there (0
// when the class is drained there), those still available, those held by
// preempted steps, and the class's tasks on the machine, real and per
// virtual space. Keyed by the class's name; the machine keeps its records
// in runclasstree and holds their lock (its own).
class RunClassRec {
public:
    // Values of flags.
    enum Flag : int { RESCANNED = 0x2 };
    // The per-class adjustments the booking operations report: from the
    // class (keyed by its name pointer) to one count per position. A
    // replay books the same class on machine after machine: `entry` keeps
    // the entry it found last (a map's entries never move) and tries it
    // first. Entries are never erased, so the kept one stays valid; a copy
    // or a move starts without one.
    class Adjustments : public std::map<const char*, std::vector<int>> {
    public:
        using Map = std::map<const char*, std::vector<int>>;
        Adjustments() = default;
        Adjustments(const Adjustments& other) : Map(other) {}
        Adjustments(Adjustments&& other) noexcept : Map(std::move(other)) { other.forget(); }
        Adjustments& operator=(const Adjustments& other);
        Adjustments& operator=(Adjustments&& other) noexcept;
        // The class's counts, at least `length` long (new positions 0).
        // Inline for the kept entry: a replay asks for it on every machine
        // it books, and the call alone cost more than the check.
        std::vector<int>& entry(const char* key, size_t length) {
            if (last_ && key == last_key_ && last_->size() >= length) return *last_;
            return findEntry(key, length);
        }
        void clear() noexcept;

    private:
        // entry() for another key than the kept one, or a kept entry to lengthen.
        std::vector<int>& findEntry(const char* key, size_t length);
        void forget() noexcept {
            last_key_ = nullptr;
            last_ = nullptr;
        }
        using Map::erase;
        using Map::extract;
        using Map::swap;
        const char* last_key_ = nullptr;
        std::vector<int>* last_ = nullptr;
    };

    explicit RunClassRec(ClassRec* cls);

    const char* name() const;
    // The class's tasks on the machine now.
    int count() const { return _count.getReal(); }

    // The requirement collected in _count applied to the virtual spaces
    // (increase frees, decrease takes) or to the real amount (decrease),
    // reporting where the class's effective free initiators change, bounded
    // by the machine's free starters before (`free_old`) and after
    // (`free_new`) the machine's own counters changed. Both maps only count;
    // the caller applies the sign.
    void increaseVirtualResourcesByRequirements(std::vector<int>& free_old, std::vector<int>& free_new,
                                                Adjustments& node_avail, Adjustments& init_avail);
    void decreaseVirtualResourcesByRequirements(std::vector<int>& free_old, std::vector<int>& free_new,
                                                Adjustments& node_avail, Adjustments& init_avail);
    void decreaseRealResourcesByRequirements(std::vector<int>& free_old, std::vector<int>& free_new,
                                             Adjustments& node_avail, Adjustments& init_avail);

    ClassRec* class_rec;
    int max_count = 0;
    int avail_count = 0;
    int preempt_count = 0;
    int top_dog_start_class_constraint = 0;
    ResourceAmount<int> _count{ResourceAmount<int>::USED_CONNOTATION};
    int flags = 0;
    double run_stamp = 0;
    time_t defer_stamp = 0;

private:
    enum class Direction { FREE, TAKE };
    void virtualPass(std::vector<int>& free_old, std::vector<int>& free_new, Adjustments& node_avail,
                     Adjustments& init_avail, Direction dir);
};

#endif
