// The process-wide table of parking stripes behind every Semaphore: a lock's
// address picks its stripe. The address is mixed (multiplicative hashing)
// so that locks laid out at a fixed stride, a lock in each of an array of
// objects, still spread over all the stripes. Each stripe sits on cache
// lines of its own, so busy neighbours do not slow each other down. The
// entries of the locks that wait or hold promotably are looked for by a
// scan of the stripe's slots: only a few locks of one stripe ever have one
// at a time.
#include "thread/ParkingTable.h"

#include <cstdint>

namespace {

struct alignas(64) PaddedStripe {
    ParkingStripe stripe;
};

static_assert((kParkingStripes & (kParkingStripes - 1)) == 0, "the stripe index is the top bits of a product");
constexpr int kStripeBits = __builtin_ctzll(kParkingStripes);

constinit PaddedStripe g_stripes[kParkingStripes];

}  // namespace

size_t parking_stripe_index(const void* lock) {
    // Locks are at least 8 bytes apart: the low bits carry nothing.
    const uint64_t key = reinterpret_cast<uintptr_t>(lock) >> 3;
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - kStripeBits));
}

ParkingStripe& parking_stripe(const void* lock) { return g_stripes[parking_stripe_index(lock)].stripe; }

ParkedLock* ParkingStripe::find(const void* lock) {
    for (ParkedBlock* block = &parked; block; block = block->next)
        for (ParkedLock& slot : block->slots)
            if (slot.lock == lock) return &slot;
    return nullptr;
}

ParkedLock& ParkingStripe::add(const void* lock) {
    ParkedBlock* last = nullptr;
    for (ParkedBlock* block = &parked; block; block = block->next) {
        for (ParkedLock& slot : block->slots)
            if (!slot.lock) {
                slot.lock = lock;
                return slot;
            }
        last = block;
    }
    last->next = new ParkedBlock;
    last->next->slots[0].lock = lock;
    return last->next->slots[0];
}

void ParkingStripe::drop(ParkedLock& entry) { entry = ParkedLock{}; }

bool parked_entry_exists(const void* lock) {
    ParkingStripe& stripe = parking_stripe(lock);
    StripeHold hold(stripe);
    return stripe.find(lock) != nullptr;
}

int parked_entries_on_stripe(const void* lock) {
    ParkingStripe& stripe = parking_stripe(lock);
    StripeHold hold(stripe);
    int entries = 0;
    for (const ParkedBlock* block = &stripe.parked; block; block = block->next)
        for (const ParkedLock& slot : block->slots) entries += slot.lock != nullptr;
    return entries;
}
