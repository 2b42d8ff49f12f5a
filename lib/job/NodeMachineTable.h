#ifndef CV_JOB_NODEMACHINETABLE_H
#define CV_JOB_NODEMACHINETABLE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "job/NodeMachineUsage.h"
#include "util/string.h"

// A node's usage records, one per machine, found by machine name (names are
// equal when Machine::nameCompare says they name one machine).
//
// The records are listed in the order a chained table of string keys
// (util/Hashtable.h, made with one bucket asked for) lists the same
// records after the same additions and removals: by bucket (the name's
// hashText modulo the bucket count), then by arrival in the bucket; the
// bucket count grows as that table's does and never shrinks, not even when
// the table is emptied. Every reader (the walks, the bookings, the stream
// form) depends on that order, so it must not change with the form.
//
// The form is flat, for the many fills and emptyings of one cycle: the
// records sit in one array chained by index, the buckets are one array of
// first and last indices, and emptying keeps both arrays and the room of
// every record it destroys for the next fill. The table owns its records.
class NodeMachineTable {
public:
    NodeMachineTable();
    ~NodeMachineTable();
    NodeMachineTable(const NodeMachineTable&) = delete;
    NodeMachineTable& operator=(const NodeMachineTable&) = delete;

    size_t size() const { return entries_.size(); }
    size_t bucketCount() const { return buckets_.size(); }
    // The record of the named machine, or null.
    NodeMachineUsage* find(const string& machine) const;
    // `count` more instances on the named machine: added to its record, or
    // a new record, last of its bucket (then `made`).
    NodeMachineUsage* add(const string& machine, int count, bool& made);
    // Destroys the named machine's record; false when there is none.
    bool remove(const string& machine);
    // Destroys every record, in the table's order.
    void clear();

    // visit(usage) for each record in the table's order; stops at the
    // first visit that answers false (then false).
    template <class Visit>
    bool every(Visit visit) const {
        for (const Bucket& bucket : buckets_)
            for (uint32_t i = bucket.first; i != kNone; i = entries_[i].next)
                if (!visit(entries_[i].usage)) return false;
        return true;
    }

private:
    static constexpr uint32_t kNone = UINT32_MAX;
    struct Entry {
        uint64_t hash;
        NodeMachineUsage* usage;
        uint32_t next;
    };
    struct Bucket {
        uint32_t first = kNone;
        uint32_t last = kNone;
    };

    size_t bucketOf(uint64_t hash) const { return static_cast<size_t>(hash % buckets_.size()); }
    // The index of the named machine's entry, whose name hashes to `hash`,
    // and of the entry before it in its bucket (kNone when it is the
    // first); false when it is absent.
    bool locate(const string& machine, uint64_t hash, uint32_t& at, uint32_t& before) const;
    void append(uint32_t i);
    void unlink(size_t bucket, uint32_t at, uint32_t before);
    void growIfFull();
    void rebucket(size_t count);
    NodeMachineUsage* makeUsage(const string& machine, int count);
    void dropUsage(NodeMachineUsage* usage);

    std::vector<Entry> entries_;
    std::vector<Bucket> buckets_;
    // Entries the bucket count holds before the table grows.
    size_t max_count_ = 0;
    // The room of destroyed records, made again by the next additions.
    std::vector<void*> spare_;
};

#endif
