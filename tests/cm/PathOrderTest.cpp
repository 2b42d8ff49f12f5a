#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TopDogSearchFixture.h"
#include "machines/cmMachine.h"
#include "scheduling/PathOrder.h"
#include "thread/BTreeManager.h"
#include "util/string.h"

namespace {

using MachinePath = SchedulingServices::MachinePath;

// The machines of a path as a walk of the path itself answers them.
std::vector<cmMachine*> walked(MachinePath& path) {
    std::vector<cmMachine*> machines;
    MachinePath::Cursor_t cursor(0, 5);
    for (cmMachine* m = path.first(cursor); m; m = path.next(cursor)) machines.push_back(m);
    return machines;
}

// A path order of the test's own, unlike the machines' making order:
// descending names (m9 before m39 before m10).
int by_name_descending(void* element, void* key) {
    return -strcmpx(static_cast<cmMachine*>(element)->name.data(), static_cast<cmMachine*>(key)->name.data());
}

std::vector<std::string> names(const std::vector<cmMachine*>& machines) {
    std::vector<std::string> out;
    for (cmMachine* m : machines) out.emplace_back(m->name.data());
    return out;
}

// The fixture's four machines m0..m3 (path order) and more made by a case;
// node selection walks the server path's copy, which must be the path as
// it is at the walk, whatever changed it since the last copy.
class PathOrderTest : public TopDogSearchFixture {
protected:
    void withPathWritten(const std::function<void()>& change) {
        LOCK_TRACE(lockNamedWrite, &daemon->serverpath.lock, "serverpath");
        change();
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
    }

    // A machine put back on the path at a new priority, as the load
    // estimate of a machine that took a step moves it.
    void moveTo(cmMachine* m, float prio) {
        withPathWritten([&] {
            daemon->dequeue_serverpath(m);
            m->machprio = m->new_machprio = prio;
            daemon->enqueue_serverpath(m);
        });
    }

    std::vector<std::string> copied() {
        LOCK_TRACE(lockNamedRead, &daemon->serverpath.lock, "serverpath");
        const scheduling::MachineOrder order = scheduling::path_order(daemon->serverpath);
        std::vector<std::string> out = names(*order);
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
        return out;
    }
};

// Each case reads the copy once, changes the path and reads it again: the
// copy must follow every change, in the path's order.
TEST_F(PathOrderTest, TheCopyIsThePathAfterEveryChange) {
    struct Case {
        const char* what;
        std::function<void()> change;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"nothing changed", [] {}, {"m0", "m1", "m2", "m3"}},
        {"a machine added last", [this] { addMachine({"m4", "S:1:0 C:batch:1:0:0"}); },
         {"m0", "m1", "m2", "m3", "m4"}},
        {"a machine removed", [this] { withPathWritten([&] { daemon->dequeue_serverpath(machines[4]); }); },
         {"m0", "m1", "m2", "m3"}},
        {"the first machine moved last", [this] { moveTo(machines[0], -1.0f); }, {"m1", "m2", "m3", "m0"}},
        {"a machine moved first", [this] { moveTo(machines[2], 1.0f); }, {"m2", "m1", "m3", "m0"}},
        {"the machine put back", [this] { withPathWritten([&] { daemon->enqueue_serverpath(machines[4]); }); },
         {"m2", "m1", "m3", "m4", "m0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        copied();
        c.change();
        EXPECT_EQ(copied(), c.expected);
        EXPECT_EQ(copied(), names(walked(daemon->serverpath)));
    }
}

// A path whose nodes hold four machines at most, in an order of its own,
// filled out of that order and thinned out: the copy follows it over many
// nodes and levels, and is taken again only when the path changed.
TEST_F(PathOrderTest, TheCopyFollowsAPathOfManyNodes) {
    for (int i = 4; i < 40; ++i) addMachine({"m" + std::to_string(i), "S:1:0 C:batch:1:0:0"});
    MachinePath path(by_name_descending, 4);
    // Odd machines first, then even ones, so that inserts land inside
    // nodes and split them.
    for (int parity : {1, 0})
        for (size_t i = static_cast<size_t>(parity); i < machines.size(); i += 2) path.enqueue(machines[i]);
    const auto check = [&](const char* what) {
        SCOPED_TRACE(what);
        const scheduling::MachineOrder first = scheduling::path_order(path);
        EXPECT_EQ(names(*first), names(walked(path)));
        EXPECT_EQ(static_cast<int>(first->size()), path.count());
        // An unchanged path answers the copy it gave before.
        EXPECT_EQ(scheduling::path_order(path), first);
    };
    check("filled");
    for (size_t i = 0; i < machines.size(); i += 3) path.dequeue(machines[i]);
    check("every third removed");
    for (size_t i = 0; i < machines.size(); i += 6) path.enqueue(machines[i]);
    check("some put back");
    path.scan([](cmMachine* m, void*, void*) { m->rel_ref(nullptr); });
    path.destroy();
    check("emptied");
}

// The count of free starters before each walk and the walk read the copy.
// Only m3 frees early (at +100); each case changes the path after the last
// search and searches again: a copy that missed the change would still
// find m3 after it left, or miss it after it came back.
TEST_F(PathOrderTest, SearchesSeeTheMachinesOfThePathAsItIsNow) {
    constexpr time_t kLong = 100000;
    struct Case {
        const char* what;
        std::function<void()> change;
        time_t start;
    };
    const Case cases[] = {
        {"the whole path", [] {}, 100},
        {"m3 left the path", [this] { withPathWritten([&] { daemon->dequeue_serverpath(machines[3]); }); }, kLong},
        {"m3 back on the path", [this] { withPathWritten([&] { daemon->enqueue_serverpath(machines[3]); }); }, 100},
        {"m3 moved first", [this] { moveTo(machines[3], 1.0f); }, 100},
        {"m3 left again", [this] { withPathWritten([&] { daemon->dequeue_serverpath(machines[3]); }); }, kLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        busyUntil({kLong, kLong, kLong, 100});
        EXPECT_EQ(search(step(c.what, 1, 50)), c.start) << sink.text();
        clearSearches();
    }
    withPathWritten([&] { daemon->enqueue_serverpath(machines[3]); });
}

}  // namespace
