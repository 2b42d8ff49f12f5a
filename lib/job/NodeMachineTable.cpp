// A node's usage records by machine name, in one flat chained table. The
// placement passes fill a node's table and empty it again many times a
// cycle; here a fill after the first needs no allocation at all (the
// entries, the buckets and the records' room are all kept), where a table
// of listed buckets made a list cell and a record per machine each time.
// What to watch: the order of the records is the order readers rely on,
// so the growth rule and the rebucketing keep the chained table's order.
#include "job/NodeMachineTable.h"

#include <memory>
#include <new>

#include "config/Machine.h"
#include "util/Hashtable.h"

namespace {

// The fill at which the table takes the next bucket count, as the chained
// table computes it.
constexpr float kLoadFactor = 0.75f;

size_t max_count_of(size_t buckets) { return static_cast<size_t>(static_cast<float>(buckets) * kLoadFactor); }

}  // namespace

// The bucket count the chained table starts with when asked for one.
// Room for the entries is made at each bucket count for as many as it holds.
NodeMachineTable::NodeMachineTable() : buckets_(next_prime(1)), max_count_(max_count_of(buckets_.size())) {
    entries_.reserve(max_count_);
}

NodeMachineTable::~NodeMachineTable() {
    clear();
    for (void* room : spare_) ::operator delete(room);
}

bool NodeMachineTable::locate(const string& machine, uint64_t hash, uint32_t& at, uint32_t& before) const {
    const Bucket& bucket = buckets_[bucketOf(hash)];
    before = kNone;
    for (uint32_t i = bucket.first; i != kNone; before = i, i = entries_[i].next)
        if (Machine::nameCompare(entries_[i].usage->machineName().data(), machine.data()) == 0) {
            at = i;
            return true;
        }
    return false;
}

NodeMachineUsage* NodeMachineTable::find(const string& machine) const {
    uint32_t at = kNone;
    uint32_t before = kNone;
    return locate(machine, hashText(machine.data()), at, before) ? entries_[at].usage : nullptr;
}

NodeMachineUsage* NodeMachineTable::add(const string& machine, int count, bool& made) {
    const uint64_t hash = hashText(machine.data());
    uint32_t at = kNone;
    uint32_t before = kNone;
    made = !locate(machine, hash, at, before);
    if (!made) {
        entries_[at].usage->add(count);
        return entries_[at].usage;
    }
    growIfFull();
    entries_.push_back(Entry{hash, makeUsage(machine, count), kNone});
    append(static_cast<uint32_t>(entries_.size() - 1));
    return entries_.back().usage;
}

bool NodeMachineTable::remove(const string& machine) {
    uint32_t at = kNone;
    uint32_t before = kNone;
    if (!locate(machine, hashText(machine.data()), at, before)) return false;
    unlink(bucketOf(entries_[at].hash), at, before);
    dropUsage(entries_[at].usage);
    // The last entry fills the hole: only its index changes, so only the
    // link that names it is rewritten.
    const auto last = static_cast<uint32_t>(entries_.size() - 1);
    if (at != last) {
        Bucket& bucket = buckets_[bucketOf(entries_[last].hash)];
        if (bucket.first == last)
            bucket.first = at;
        else
            for (uint32_t i = bucket.first;; i = entries_[i].next)
                if (entries_[i].next == last) {
                    entries_[i].next = at;
                    break;
                }
        if (bucket.last == last) bucket.last = at;
        entries_[at] = entries_[last];
    }
    entries_.pop_back();
    return true;
}

void NodeMachineTable::clear() {
    every([this](NodeMachineUsage* usage) {
        dropUsage(usage);
        return true;
    });
    entries_.clear();
    for (Bucket& bucket : buckets_) bucket = Bucket{};
}

void NodeMachineTable::append(uint32_t i) {
    Bucket& bucket = buckets_[bucketOf(entries_[i].hash)];
    entries_[i].next = kNone;
    if (bucket.last == kNone)
        bucket.first = i;
    else
        entries_[bucket.last].next = i;
    bucket.last = i;
}

void NodeMachineTable::unlink(size_t bucket, uint32_t at, uint32_t before) {
    Bucket& b = buckets_[bucket];
    if (before == kNone)
        b.first = entries_[at].next;
    else
        entries_[before].next = entries_[at].next;
    if (b.last == at) b.last = before;
}

// The chained table grows before the addition that would bring it to its
// maximum, to the next bucket count above the present one.
void NodeMachineTable::growIfFull() {
    if (entries_.size() + 1 >= max_count_) rebucket(next_prime(buckets_.size() + 1));
}

// Each entry goes, in the present order, to the end of its new bucket, as
// the chained table moves its cells.
void NodeMachineTable::rebucket(size_t count) {
    if (count == buckets_.size()) return;
    std::vector<Bucket> old(count);
    buckets_.swap(old);
    for (const Bucket& bucket : old)
        for (uint32_t i = bucket.first; i != kNone;) {
            const uint32_t next = entries_[i].next;   // append() relinks i
            append(i);
            i = next;
        }
    max_count_ = max_count_of(count);
    entries_.reserve(max_count_);
}

NodeMachineUsage* NodeMachineTable::makeUsage(const string& machine, int count) {
    void* room = nullptr;
    if (spare_.empty()) {
        room = ::operator new(sizeof(NodeMachineUsage));
    } else {
        room = spare_.back();
        spare_.pop_back();
    }
    try {
        return std::construct_at(static_cast<NodeMachineUsage*>(room), machine, count);
    } catch (...) {
        spare_.push_back(room);
        throw;
    }
}

// The record goes now (its CPU usages are given back at once, as before);
// its room stays for the next record.
void NodeMachineTable::dropUsage(NodeMachineUsage* usage) {
    std::destroy_at(usage);
    spare_.push_back(usage);
}
