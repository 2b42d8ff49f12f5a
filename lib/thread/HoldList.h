#ifndef CV_THREAD_HOLDLIST_H
#define CV_THREAD_HOLDLIST_H

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

// The locks one thread holds, innermost last (thread/LockTrace.cpp): a
// growing array of plain entries whose push and pop are a few inline
// stores, the growth out of line. Every logged take pushes and nearly every
// release pops; a std::vector's push stays a call there, whose frame costs
// more than the entry's stores.
template <class Hold>
class HoldList {
    static_assert(std::is_trivially_copyable_v<Hold> && std::is_trivially_destructible_v<Hold> &&
                  std::is_trivially_default_constructible_v<Hold>);

public:
    template <class... Args>
    Hold& push(const Args&... args) {
        if (size_ == capacity_) grow();
        return *::new (static_cast<void*>(&holds_[size_++])) Hold(args...);
    }
    void pop() { --size_; }
    // Takes out the entry at `i`; the later ones move down one place.
    void erase(size_t i) {
        std::memmove(&holds_[i], &holds_[i + 1], (size_ - i - 1) * sizeof(Hold));
        --size_;
    }

    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    const Hold& operator[](size_t i) const { return holds_[i]; }
    const Hold& back() const { return holds_[size_ - 1]; }
    const Hold* begin() const { return holds_.get(); }
    const Hold* end() const { return holds_.get() + size_; }

private:
    [[gnu::noinline]] void grow() {
        const size_t capacity = capacity_ > 0 ? 2 * capacity_ : 16;
        std::unique_ptr<Hold[]> larger(new Hold[capacity]);
        if (size_ > 0) std::memcpy(static_cast<void*>(larger.get()), holds_.get(), size_ * sizeof(Hold));
        holds_ = std::move(larger);
        capacity_ = capacity;
    }

    std::unique_ptr<Hold[]> holds_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

#endif
