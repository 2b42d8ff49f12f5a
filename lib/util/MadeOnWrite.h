#ifndef CV_UTIL_MADEONWRITE_H
#define CV_UTIL_MADEONWRITE_H

#include <memory>

// A part of an object that most objects never set, made on its first write.
// Until then readers get one shared default-made T, the same for every
// holder, which nobody may write to; the first write() makes the holder's
// own T, kept until the holder goes. The holder's lock guards the part as
// it guarded the members it replaces: read() and write() take no lock.
// The shared default is made on first use (a function-local static), so
// it is safe from any thread and in static initialisation.
template <class T>
class MadeOnWrite {
public:
    MadeOnWrite() = default;
    MadeOnWrite(const MadeOnWrite&) = delete;
    MadeOnWrite& operator=(const MadeOnWrite&) = delete;

    // The holder's part, or the shared default while none is made.
    const T& read() const { return made_ ? *made_ : sharedDefault(); }
    // The holder's part, made now when it has none.
    T& write() {
        if (!made_) made_ = std::make_unique<T>();
        return *made_;
    }
    // Gives the holder's part up: readers get the shared default again.
    void reset() { made_.reset(); }
    // Whether the holder's part is made; `->` and `*` reach only a made one.
    explicit operator bool() const { return made_ != nullptr; }
    T* operator->() const { return made_.get(); }
    T& operator*() const { return *made_; }

    // The default every holder without a part reads.
    static const T& sharedDefault() {
        static const T none;
        return none;
    }

private:
    std::unique_ptr<T> made_;
};

#endif
