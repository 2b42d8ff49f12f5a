/*
 * Keeps the latest lock events of all threads in one fixed ring behind a single mutex. loglock
 * fills a record from the lock and the calling thread, then hands it to add, which overwrites the
 * oldest entry once the ring is full. Readers work on a copy: records unrolls the ring into a
 * vector under the mutex, and dump prints from that vector.
 */
#include "thread/LockHistory.h"

#include <pthread.h>
#include <unistd.h>

#include "thread/Semaphore.h"
#include "util/Printer.h"

namespace {

// Built on first use and never destroyed, so threads still running at exit
// can record.
struct Ring {
    LOCK_RECORD slots[LockHistory::kCapacity];
    int next = 0;      // where the next record goes
    int count = 0;     // records held, at most kCapacity
};

pthread_mutex_t g_ringMtx = PTHREAD_MUTEX_INITIALIZER;
Ring* g_ring = nullptr;

// Call only with g_ringMtx held: the null test and the allocation are not atomic on their own.
Ring& ringLocked() {
    if (!g_ring) g_ring = new Ring;
    return *g_ring;
}

class RingGuard {
public:
    RingGuard() { pthread_mutex_lock(&g_ringMtx); }
    ~RingGuard() { pthread_mutex_unlock(&g_ringMtx); }
    RingGuard(const RingGuard&) = delete;
    RingGuard& operator=(const RingGuard&) = delete;
};

}  // namespace

void loglock(Semaphore* lock, LockState state, int access, const char* function, int line,
             const char* name) {
    LOCK_RECORD r;
    r.lockid = lock->lockId();
    r.threadid = static_cast<int>(gettid());
    r.state = state;
    r.type = access;
    r.sharedCount = lock->readerCount();
    r.unlocked = (lock->value() > 0 && r.sharedCount == 0) ? 1 : 0;
    // Taken before add gets the mutex, so records of two threads can sit in the ring slightly out
    // of time order.
    gettimeofday(&r.timestamp, nullptr);
    r.func_name = function;
    r.line_no = line;
    r.desc = name;
    LockHistory::add(static_cast<LOCK_RECORD&&>(r));
}

void LockHistory::add(LOCK_RECORD&& record) {
    RingGuard g;
    Ring& ring = ringLocked();
    ring.slots[ring.next] = static_cast<LOCK_RECORD&&>(record);
    ring.next = (ring.next + 1) % kCapacity;
    if (ring.count < kCapacity) ++ring.count;
}

std::vector<LOCK_RECORD> LockHistory::records() {
    RingGuard g;
    Ring& ring = ringLocked();
    std::vector<LOCK_RECORD> out;
    out.reserve(static_cast<size_t>(ring.count));
    // Adding kCapacity keeps the dividend from going negative. A full ring with next 10 gives (10
    // - 4096 + 4096) % 4096 = 10, the oldest slot; with 3 records and next 3 it gives 0.
    int first = (ring.next - ring.count + kCapacity) % kCapacity;
    for (int i = 0; i < ring.count; ++i) out.push_back(ring.slots[(first + i) % kCapacity]);
    return out;
}

// Resets the indices only; old slots keep their strings until overwritten.
void LockHistory::clear() {
    RingGuard g;
    Ring& ring = ringLocked();
    ring.next = 0;
    ring.count = 0;
}

const char* LockHistory::stateName(LockState state) {
    switch (state) {
    case LOCK_REQUEST: return "REQUEST";
    case LOCK_REQ_XMOTE: return "REQ_XMOTE";
    case LOCK_HOLD: return "HOLD";
    case LOCK_RELEASE: return "RELEASE";
    }
    return "?";
}

void LockHistory::dump(uint64_t mask) {
    if (!dprintf_flag_is_set(mask)) return;
    // The mutex is free again once the copy is made, so threads can record during the printing.
    std::vector<LOCK_RECORD> all = records();
    dprintfx(mask, "LOCK HISTORY: %d records\n", static_cast<int>(all.size()));
    for (const LOCK_RECORD& r : all) {
        dprintfx(mask,
                 "LOCK HISTORY: %ld.%06ld thread %d lock %u %s access 0x%x shared %d %s"
                 " \"%s\" %s, line %d\n",
                 static_cast<long>(r.timestamp.tv_sec), static_cast<long>(r.timestamp.tv_usec),
                 r.threadid, r.lockid, stateName(r.state), r.type, r.sharedCount,
                 r.unlocked ? "unlocked" : "locked", r.desc.data(), r.func_name.data(), r.line_no);
    }
}
