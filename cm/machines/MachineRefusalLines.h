#ifndef CM_MACHINEREFUSALLINES_H
#define CM_MACHINEREFUSALLINES_H

#include <atomic>

#include "util/SharedLines.h"
#include "util/string.h"

// The refusal texts of the machine check that name the machine and nothing
// else, each kept as one shared line made the first time a step is refused
// so. A cycle that starts many steps refuses the machines they took to every
// later step of the cycle, and each such refusal would otherwise format its
// text and look it up in the shared lines' table again.
//
// A line is made from the machine's name, which is fixed from the machine's
// init on. Safe from any thread: two threads that make the same line at once
// keep the first one published and drop the other.
class MachineRefusalLines {
public:
    enum Kind {
        EXCLUSIVELY_USED,          // another step uses the machine exclusively
        RUNNING_STEPS_EXCLUSIVE,   // steps run on it, and it runs them in exclusive mode
        RUNNING_STEPS_NOT_SHARED,  // steps run on it, and the step asks for not shared nodes
        KIND_COUNT
    };

    MachineRefusalLines() = default;
    ~MachineRefusalLines();
    MachineRefusalLines(const MachineRefusalLines&) = delete;
    MachineRefusalLines& operator=(const MachineRefusalLines&) = delete;

    // The line of `kind` for the machine named `machine`: one segment.
    const SharedLines& line(Kind kind, const char* machine) {
        if (const SharedLines* kept = lines_[kind].load(std::memory_order_acquire)) return *kept;
        return make(kind, machine);
    }

    // The text of `kind` for the machine named `machine`, as the check writes it.
    static string text(Kind kind, const char* machine);

private:
    // The line of `kind` made and published, or the one another thread
    // published first.
    const SharedLines& make(Kind kind, const char* machine);

    std::atomic<const SharedLines*> lines_[KIND_COUNT] = {};
};

#endif
