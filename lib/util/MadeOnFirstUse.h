#ifndef CV_UTIL_MADEONFIRSTUSE_H
#define CV_UTIL_MADEONFIRSTUSE_H

#include <atomic>

// A part of an object that most objects never use, made by its first use
// from whichever thread comes first. Unlike MadeOnWrite, no lock of the
// holder guards the making: threads that race to make the part all get the
// one that won, the others' made parts are dropped unused. That suits a
// part that is itself a lock, or holds the lock that guards the rest of it.
// The part is kept until the holder goes.
template <class T>
class MadeOnFirstUse {
public:
    MadeOnFirstUse() = default;
    MadeOnFirstUse(const MadeOnFirstUse&) = delete;
    MadeOnFirstUse& operator=(const MadeOnFirstUse&) = delete;
    ~MadeOnFirstUse() { delete made_.load(std::memory_order_acquire); }

    // The holder's part, made now when it has none.
    T& get() {
        T* made = made_.load(std::memory_order_acquire);
        if (made) return *made;
        T* fresh = new T;
        if (made_.compare_exchange_strong(made, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
            return *fresh;
        // Another thread made it first; `made` is its part now.
        delete fresh;
        return *made;
    }
    // Whether the part is made.
    bool made() const { return made_.load(std::memory_order_acquire) != nullptr; }

private:
    std::atomic<T*> made_{nullptr};
};

#endif
