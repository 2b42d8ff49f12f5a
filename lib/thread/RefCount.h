#ifndef CV_THREAD_REFCOUNT_H
#define CV_THREAD_REFCOUNT_H

#include <atomic>
#include <cstdint>

#include "thread/Semaphore.h"
#include "util/Printer.h"
#include "util/string.h"

// A reference count. Each change is one atomic read-modify-write (a lock of
// its own per counted object would cost more memory than most objects);
// value() is a snapshot for diagnostics.
class RefCount {
public:
    RefCount() = default;
    RefCount(const RefCount&) = delete;
    RefCount& operator=(const RefCount&) = delete;

    // Adds one reference; answers the new count.
    int increment();
    // Gives one reference back; answers the new count, or -1 when no
    // reference was held (the count stays 0).
    int decrement();
    int value() const { return count.load(std::memory_order_relaxed); }

private:
    std::atomic<int> count{0};
};

// How one kind of object logs its reference changes:
// "+REF(<kind>): <name>: count incremented to <n>, label <label>.\n".
struct RefTrace {
    const char* kind;
    uint64_t enable;        // categories that must all be enabled
    uint64_t mask;          // category the line is written with
    bool address_suffix;    // the name is followed by "(<address>)"

    // Every category of `enable` set. The off case, the usual one, is one
    // read of the flags word inline: no call for each reference change.
    bool enabled() const { return Printer::allMaySelect(enable) && everyCategorySet(); }
    bool everyCategorySet() const;
    void incremented(const char* name, const void* address, int count, const char* label) const;
    void decremented(const char* name, const void* address, int count, const char* label) const;
};

inline constexpr RefTrace STEP_REFS{"STEP", D_REFCOUNT, D_REFCOUNT, false};
inline constexpr RefTrace MACHINE_REFS{"MACHINE", D_REFCOUNT | D_MACHINE, D_ALWAYS, false};
inline constexpr RefTrace RES_REFS{"RES", D_REFCOUNT, D_REFCOUNT, false};
inline constexpr RefTrace JOB_REFS{"JOB", D_REFCOUNT, D_REFCOUNT, true};
inline constexpr RefTrace FAIRSHARE_REFS{"FAIRSHARE", D_REFCOUNT, D_REFCOUNT, false};
inline constexpr RefTrace WORKITEM_REFS{"WorkItem", D_REFCOUNT, D_REFCOUNT, false};
inline constexpr RefTrace RESULTITEM_REFS{"ResultItem", D_REFCOUNT, D_REFCOUNT, false};

// A release with no reference held: the caller's bookkeeping is broken and
// going on would free the object twice.
[[noreturn]] void ref_released_unheld(const char* kind, const char* name, const void* address,
                                      const char* label);

// The reference operations of a kind that logs under a name. `name` is what
// the lines show (for JOB_REFS followed by the address). The last release
// deletes the object, so its name is copied before the count changes and the
// line is written from the copy afterwards.
template <class T>
int named_get_ref(T* obj, RefCount& refs, const RefTrace& trace, const char* name, const char* label) {
    int n = refs.increment();
    if (trace.enabled()) trace.incremented(name, obj, n, label);
    return n;
}

template <class T>
int named_rel_ref(T* obj, RefCount& refs, const RefTrace& trace, const char* name, const char* label) {
    bool logged = trace.enabled();
    string copy;
    if (logged) copy = name;
    const void* address = obj;
    int n = refs.decrement();
    if (n < 0) ref_released_unheld(trace.kind, name, address, label);
    if (n == 0) delete obj;
    if (logged) trace.decremented(copy.data(), address, n, label);
    return n;
}

// The reference operations of a kind that logs under its address; the last
// line is written before the object is deleted.
template <class T>
int addressed_get_ref(T* obj, RefCount& refs, const RefTrace& trace, const char* label) {
    int n = refs.increment();
    if (trace.enabled()) trace.incremented(nullptr, obj, n, label);
    return n;
}

template <class T>
int addressed_rel_ref(T* obj, RefCount& refs, const RefTrace& trace, const char* label) {
    int n = refs.decrement();
    if (n < 0) ref_released_unheld(trace.kind, nullptr, obj, label);
    if (trace.enabled()) trace.decremented(nullptr, obj, n, label);
    if (n == 0) delete obj;
    return n;
}

// The release of a kind that counts without logging; `kind` names it in the
// report of a release with no reference held.
template <class T>
int silent_rel_ref(T* obj, RefCount& refs, const char* kind, const char* label) {
    int n = refs.decrement();
    if (n < 0) ref_released_unheld(kind, nullptr, obj, label);
    if (n == 0) delete obj;
    return n;
}

#endif
