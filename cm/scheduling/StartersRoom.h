#ifndef CM_STARTERSROOM_H
#define CM_STARTERSROOM_H

#include "util/ResourceAmount.h"
#include "util/VirtualSpaces.h"
#include "machines/cmMachine.h"
#include "steps/cmStep.h"

namespace scheduling {

// Whether a machine's starters leave room for `inits` more tasks of a step
// over the current window of the time line (scheduling::starters_leave_room).
// What the test reads of the step and of the line is read once, at the
// making: a loop over many machines with the window standing still (the
// free-starter count) makes it once and asks it per machine.
class StartersRoom {
public:
    StartersRoom(const cmStep* step, int inits)
        : dstg_(step->isDstgStep()), inits_(inits), current_(virtual_spaces().getCurrentVirtualSpace()),
          window_(virtual_spaces().getLastInterferingVirtualSpace() > current_) {}

    // The tasks over the window are the most of its spaces (a machine's
    // task counts are used amounts from their making on, and nothing in
    // the tree gives an amount another connotation), never fewer than its
    // first space's: most machines the free-starter counts find full are
    // full there already, which one read of that space tells without the
    // fold over the window. A window of one space is that read.
    bool leavesRoom(const cmMachine* m) const {
        const ResourceAmount<int>& tasks = dstg_ ? m->dstg_tasks_running : m->tasks_running;
        const int max = startersOf(dstg_, m);
        const int first = tasks.getVirtual(current_);
        if (first + inits_ > max) return false;
        if (!window_) return true;
        return tasks.getVirtual() + inits_ <= max;
    }

    // The starters a machine has for steps of the kind (a staging step's
    // own, or the machine's).
    static int startersOf(bool dstg, const cmMachine* m) { return dstg ? m->dstg_max_starters : m->max_starters; }

private:
    const bool dstg_;
    const int inits_;
    const int current_;
    // Whether the window holds spaces after the current one.
    const bool window_;
};

}  // namespace scheduling

#endif
