#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TopDogSearchFixture.h"
#include "scheduling/FitReason.h"
#include "util/VirtualSpaces.h"

namespace {

// One machine of two starters and a step that wants one initiator on it:
// a space of the window leaves room while the machine runs at most one
// task there. The machine's tasks are given per space of a line of five.
class StartersLeaveRoomTest : public TopDogSearchFixture {};

TEST_F(StartersLeaveRoomTest, EverySpaceOfTheWindowMustLeaveRoom) {
    struct Case {
        const char* what;
        std::vector<int> tasks;  // at spaces 0..4
        int current, last;
        bool room;
    };
    const Case cases[] = {
        {"full at the window's first space", {0, 2, 0, 0, 0}, 1, 3, false},
        {"full only between its first and last spaces", {0, 0, 2, 0, 0}, 1, 3, false},
        {"full only at the window's last space", {0, 0, 0, 2, 0}, 1, 3, false},
        {"room over the window, full after it", {0, 1, 1, 1, 2}, 1, 3, true},
        {"room over the window, full before it", {2, 2, 1, 0, 0}, 2, 3, true},
        {"a window of one full space", {0, 0, 2, 0, 0}, 2, 2, false},
        {"a window of one space with room, full after it", {0, 0, 1, 2, 2}, 2, 2, true},
        {"a last space before the current one: the current alone", {0, 0, 2, 1, 1}, 2, 1, false},
    };
    cmMachine* m = machines[0];
    m->max_starters = 2;
    cmStep* s = step("s", 1, 50);
    VirtualSpaces& vs = virtual_spaces();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vs.initialize();
        vs.setNumberVirtualSpaces(static_cast<int>(c.tasks.size()));
        for (int v = 0; v < vs.getNumberVirtualSpaces(); v++) vs.setTimeAtVirtualSpace(v, now + 100 * v);
        m->tasks_running = ResourceAmount<int>(ResourceAmount<int>::USED_CONNOTATION);
        for (int v = 0; v < static_cast<int>(c.tasks.size()); v++) m->tasks_running.increaseVirtual(c.tasks[v], v, v);
        vs.setCurrentVirtualSpace(c.current);
        vs.setLastInterferingVirtualSpace(c.last);
        EXPECT_EQ(scheduling::starters_leave_room(s, m, 1), c.room);
        // The node check's own reading of the starters agrees.
        EXPECT_EQ(m->tasks_running.getVirtual() + 1 <= m->max_starters, c.room);
    }
    vs.setCurrentVirtualSpace(0);
    vs.setLastInterferingVirtualSpace(0);
}

}  // namespace
