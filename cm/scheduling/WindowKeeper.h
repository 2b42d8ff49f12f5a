#ifndef CM_WINDOWKEEPER_H
#define CM_WINDOWKEEPER_H

#include "util/VirtualSpaces.h"

// Gives the time line's current and last interfering spaces the values
// given (by default those of the moment it is made) when it goes out of
// scope.
class WindowKeeper {
public:
    explicit WindowKeeper(VirtualSpaces& vs = virtual_spaces())
        : WindowKeeper(vs, vs.getCurrentVirtualSpace(), vs.getLastInterferingVirtualSpace()) {}
    WindowKeeper(VirtualSpaces& vs, int current, int last) : vs_(vs), current_(current), last_(last) {}
    ~WindowKeeper() {
        vs_.setCurrentVirtualSpace(current_);
        vs_.setLastInterferingVirtualSpace(last_);
    }
    WindowKeeper(const WindowKeeper&) = delete;
    WindowKeeper& operator=(const WindowKeeper&) = delete;

private:
    VirtualSpaces& vs_;
    int current_;
    int last_;
};

#endif
