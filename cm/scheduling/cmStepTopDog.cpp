// What a step keeps of its top dog for queries and the next cycle: the
// top-dog mark, the estimated start time and, for a persistent top dog, the
// top dog itself; and the "TD:" lines that tell how the start time moved.
#include <cstdint>

#include "TopDog.h"
#include "steps/cmStep.h"
#include "util/Printer.h"

namespace {

// The C library's text of the time, line break included.
string time_text(time_t t) {
    char buffer[64];
    if (!ctime_r(&t, buffer)) return string("(no time)\n");
    return string(buffer);
}

}  // namespace

ResourceAmount<int>* cmStep::topDogInstances() const { return top_dog_obj ? &top_dog_obj->instances : nullptr; }

void cmStep::setTopDogData(TopDog* td) {
    topDog(1);
    top_dog_obj = td->_persistent ? td : nullptr;
    estimatedStartTime(td->getStartTime());
}

void cmStep::clearTopDogData() {
    topDog(0);
    top_dog_obj = nullptr;
    estimatedStartTime(0);
}

void cmStep::printTopDogData(TopDog* td) {
    if (!dprintf_flag_is_set(D_SCHED)) return;
    const time_t start = td->getStartTime();
    const string when = time_text(start);
    if (!isTopDogInLastDispatchingCycle()) {
        dprintfx(D_SCHED, "TD: Step %s is a new top dog. Start time is %s", id().data(), when.data());
        return;
    }
    // The move as a signed 32-bit number of seconds; its size is taken in 64
    // bits so that the largest decrease is printed without overflow.
    const int32_t diff = static_cast<int32_t>(static_cast<int64_t>(start) - static_cast<int64_t>(estimatedStartTime()));
    const int64_t size = diff < 0 ? -static_cast<int64_t>(diff) : diff;
    const int shown = size > INT32_MAX ? INT32_MAX : static_cast<int>(size);
    if (diff == 0)
        dprintfx(D_SCHED, "TD: Step %s remains a top dog, no change in start time. Start time is %s", id().data(),
                 when.data());
    else if (diff > 0)
        dprintfx(D_SCHED, "TD: Step %s remains a top dog, start time increased by %d seconds. Start time is %s",
                 id().data(), shown, when.data());
    else
        dprintfx(D_SCHED, "TD: Step %s remains a top dog, start time decreased by %d seconds. Start time is %s",
                 id().data(), shown, when.data());
}
