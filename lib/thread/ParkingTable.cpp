// The process-wide table of parking stripes behind every Semaphore: a lock's
// address picks its stripe. The address is mixed (multiplicative hashing)
// so that locks laid out at a fixed stride, a lock in each of an array of
// objects, still spread over all the stripes. Each stripe sits on cache
// lines of its own, so busy neighbours do not slow each other down. The
// entries of the locks that wait or hold promotably are looked for by a
// scan of the stripe's slots: only a few locks of one stripe ever have one
// at a time. Each stripe is three cache lines; its blocks of further
// entries are the only memory the table ever allocates.
#include "thread/ParkingTable.h"

#include <cstddef>
#include <cstdint>

namespace {

struct alignas(64) PaddedStripe {
    ParkingStripe stripe;
};

static_assert((kParkingStripes & (kParkingStripes - 1)) == 0, "the stripe index is the top bits of a product");
constexpr int kStripeBits = __builtin_ctzll(kParkingStripes);
static_assert(offsetof(ParkingStripe, first) + sizeof(ParkedLock) <= 64, "the first entry on the mutex's line");
static_assert(sizeof(PaddedStripe) <= 192);

constinit PaddedStripe g_stripes[kParkingStripes];

}  // namespace

size_t parking_stripe_index(const void* lock) {
    // Locks are at least 8 bytes apart: the low bits carry nothing.
    const uint64_t key = reinterpret_cast<uintptr_t>(lock) >> 3;
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - kStripeBits));
}

ParkingStripe& parking_stripe(const void* lock) { return g_stripes[parking_stripe_index(lock)].stripe; }

ParkedLock* ParkingStripe::findInBlocks(const void* lock) {
    for (ParkedBlock* block = more; block; block = block->next)
        for (ParkedLock& slot : block->slots)
            if (slot.lock == lock) return &slot;
    return nullptr;
}

ParkedLock& ParkingStripe::add(const void* lock) {
    ParkedLock* slot = find(nullptr);
    if (!slot) {
        // Every slot is in use: a new block, first in the chain.
        auto* block = new ParkedBlock;
        block->next = more;
        more = block;
        slot = &block->slots[0];
    }
    slot->lock = lock;
    return *slot;
}

bool parked_entry_exists(const void* lock) {
    ParkingStripe& stripe = parking_stripe(lock);
    StripeHold hold(stripe);
    return stripe.find(lock) != nullptr;
}

int parked_entries_on_stripe(const void* lock) {
    ParkingStripe& stripe = parking_stripe(lock);
    StripeHold hold(stripe);
    int entries = stripe.first.lock != nullptr;
    for (const ParkedBlock* block = stripe.more; block; block = block->next)
        for (const ParkedLock& slot : block->slots) entries += slot.lock != nullptr;
    return entries;
}
