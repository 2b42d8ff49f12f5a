#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/BitVector.h"
#include "util/VirtualSpaces.h"
#include "RunPolicyText.h"
#include "TopDogSearchFixture.h"
#include "machines/cmMachine.h"
#include "machines/cmMachineStarterRooms.h"
#include "scheduling/Hard.h"
#include "scheduling/NodeSelectionRules.h"

namespace {

// The index of machines with a starter free, which lets the free-starter
// count read only those, against a plain look at the machines after every
// kind of change the cycle makes to them: its set at each space in use must
// be the plain one, and the probe's answer the plain count's at the edge
// (as many as the step needs, one more).
class MachineStarterRoomsTest : public TopDogSearchFixture {
protected:
    static constexpr int kSpaces = 5;

    // Eight machines: m0..m3 of the fixture, full now, and four more; m5
    // has two starters. The line's spaces stand 100 s apart; the window is
    // space 1 alone. m0 and m1 are full at every space (from now on), m4
    // at spaces 2 and 3.
    void SetUp() override {
        TopDogSearchFixture::SetUp();
        hard->set_number_bits(kBits);
        for (int i = 4; i < 8; ++i)
            addMachine({"m" + std::to_string(i), i == 5 ? "S:2:0 C:batch:2:0:0" : "S:1:0 C:batch:1:0:0"});
        VirtualSpaces& vs = virtual_spaces();
        vs.setNumberVirtualSpaces(kSpaces);
        for (int v = 0; v < kSpaces; ++v) vs.setTimeAtVirtualSpace(v, now + 100 * v);
        machines[2]->tasks_running.decreaseVirtual(1, 1, kSpaces - 1);
        machines[3]->tasks_running.decreaseVirtual(1, 1, kSpaces - 1);
        machines[4]->tasks_running.increaseVirtual(1, 2, 3);
        window(1, 1);
        for (cmMachine* m : machines) wanted.set(m->index_number);
        probe = addStep({"probe", "batch", 1, 1, 1, true});
        probe->stepVars().wallClockLimit.hard(50);
        // The state above was written past the bookings: the index is made
        // from it afresh.
        machine_starter_rooms().forget();
    }

    // The window back at space 0, where the next test's line starts.
    void TearDown() override {
        window(0, 0);
        TopDogSearchFixture::TearDown();
    }

    static void window(int first, int last) {
        virtual_spaces().setCurrentVirtualSpace(first);
        virtual_spaces().setLastInterferingVirtualSpace(last);
    }

    enum class Booking { TAKE, RELEASE, TAKE_REAL };

    // One task of m booked or given back over the window, as a step's
    // collected requirement is, under the machine's write lock.
    static void book(cmMachine* m, Booking how) {
        LOCK_TRACE(lockMachineWrite, m->machine_lock(), m->name.data());
        bookHeld(m, how);
        LOCK_TRACE(unlockMachine, m->machine_lock(), m->name.data());
    }
    // The same for a caller that holds the machine's write lock.
    static void bookHeld(cmMachine* m, Booking how) {
        m->tasks_running.increaseRequirement(1);
        cmMachine::IdleAdjustments idle;
        cmMachine::IslandAdjustments island;
        RunClassRec::Adjustments nodes, inits;
        if (how == Booking::TAKE) m->decreaseVirtualResourcesByRequirements(cmMachine::EXEC_MACHINE, &idle, &island, &nodes, &inits);
        if (how == Booking::RELEASE) m->increaseVirtualResourcesByRequirements(cmMachine::EXEC_MACHINE, &idle, &island, &nodes, &inits);
        if (how == Booking::TAKE_REAL) m->decreaseRealResourcesByRequirements(cmMachine::EXEC_MACHINE, &idle, &island, &nodes, &inits);
        m->tasks_running.decreaseRequirement(1);
    }
    // The bookings in order in one batch of the index, as a step's booking
    // makes them: every machine's write lock held around the batch.
    static void bookInOneBatch(const std::vector<std::pair<cmMachine*, Booking>>& bookings) {
        std::vector<cmMachine*> held;
        for (const auto& [m, how] : bookings)
            if (std::find(held.begin(), held.end(), m) == held.end()) held.push_back(m);
        for (cmMachine* m : held) LOCK_TRACE(lockMachineWrite, m->machine_lock(), m->name.data());
        {
            const MachineStarterRooms::Batch batch(machine_starter_rooms());
            for (const auto& [m, how] : bookings) bookHeld(m, how);
        }
        for (cmMachine* m : held) LOCK_TRACE(unlockMachine, m->machine_lock(), m->name.data());
    }

    // The probe space moved to time t as the top-dog search moves it, and
    // the window put on it alone; its new number.
    int moveProbeSpace(int space, time_t t) {
        const int moved = hard->slideVirtualSpace(space, t);
        EXPECT_GE(moved, 0);
        window(moved, moved);
        return moved;
    }

    // The plain sets and count: the machines of the path with a starter
    // free at space v or exclusive, by name; and how many the count counts
    // over the window.
    std::vector<std::string> plainMayCountAt(int v) const {
        std::vector<std::string> names;
        for (cmMachine* m : onPath())
            if (m->isExclusive() || m->max_starters - m->tasks_running.getVirtual(v) >= 1) names.emplace_back(m->name.data());
        return names;
    }
    std::vector<std::string> namesIn(const BitVector& set) const {
        std::vector<std::string> names;
        for (cmMachine* m : onPath())
            if (set.test(m->index_number)) names.emplace_back(m->name.data());
        return names;
    }
    int plainCounted() const {
        int counted = 0;
        for (cmMachine* m : onPath())
            if (wanted.test(m->index_number) &&
                (m->isExclusive() || m->tasks_running.getVirtual() + 1 <= m->max_starters))
                ++counted;
        return counted;
    }
    std::vector<cmMachine*> onPath() const {
        std::vector<cmMachine*> on;
        for (cmMachine* m : machines)
            if (m->flagIsSet(cmMachine::ON_SERVERPATH)) on.push_back(m);
        return on;
    }

    // The machine's run policy (one starter, class batch) in exclusive mode.
    void makeExclusive(cmMachine* m) {
        LOCK_TRACE(lockMachineWrite, m->machine_lock(), m->name.data());
        string policy = runPolicy("S:1:0 C:batch:1:0:0");
        const std::string text = std::string("mode exclusive") + (policy.data() + std::string("mode general").size());
        EXPECT_TRUE(m->set_run_policy(string(text.c_str())));
        m->set_initiators();
        LOCK_TRACE(unlockMachine, m->machine_lock(), m->name.data());
    }
    void onServerPath(cmMachine* m, bool on) {
        LOCK_TRACE(lockNamedWrite, &daemon->serverpath.lock, "serverpath");
        if (on)
            daemon->enqueue_serverpath(m);
        else
            daemon->dequeue_serverpath(m);
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
    }

    // The machines of the path that are exclusive or have a starter free at
    // every space first..last; how many of them are wanted.
    std::vector<cmMachine*> plainRoomyMachinesOver(int first, int last) const {
        std::vector<cmMachine*> roomy;
        for (cmMachine* m : onPath()) {
            bool every = true;
            for (int v = first; v <= last; ++v) every = every && m->max_starters - m->tasks_running.getVirtual(v) >= 1;
            if (m->isExclusive() || every) roomy.push_back(m);
        }
        return roomy;
    }
    int plainRoomyOver(int first, int last) const {
        const std::vector<cmMachine*> roomy = plainRoomyMachinesOver(first, last);
        return static_cast<int>(std::count_if(roomy.begin(), roomy.end(),
                                              [this](cmMachine* m) { return wanted.test(m->index_number); }));
    }
    std::vector<std::string> plainMayCountOver(int first, int last) const {
        std::vector<std::string> names;
        for (cmMachine* m : plainRoomyMachinesOver(first, last)) names.emplace_back(m->name.data());
        return names;
    }

    // Every window of the spaces in use, as (first, last).
    static std::vector<std::pair<int, int>> everyWindow() {
        std::vector<std::pair<int, int>> windows;
        const int spaces = virtual_spaces().getNumberVirtualSpaces();
        for (int first = 0; first < spaces; ++first)
            for (int last = first; last < spaces; ++last) windows.emplace_back(first, last);
        return windows;
    }

    using ProbeCheck = bool (Hard::*)(cmStep*, const std::vector<Node*>&, const BitVector&, int, int);
    // The probe's pre-walk check, as a probe that may end early asks it
    // under the server path.
    bool probeRefused(ProbeCheck check, int needed) {
        hard->probes_may_end_early = true;
        LOCK_TRACE(lockNamedRead, &daemon->serverpath.lock, "serverpath");
        const bool refused = ((*hard).*check)(probe, scheduling::step_nodes(probe), wanted, 0, needed);
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
        hard->probes_may_end_early = false;
        return refused;
    }
    bool refusedByWindowRooms(int needed) { return probeRefused(&Hard::probeRefusedByWindowRooms, needed); }
    bool cannotPlace(int needed) { return probeRefused(&Hard::probeCannotPlace, needed); }

    // The probe's answers at the edge, then the index's set at every space
    // in use (a probe before made it afresh if it was stale).
    void expectPlainSets() {
        const int counted = plainCounted();
        EXPECT_FALSE(cannotPlace(counted)) << "as many as count: " << counted;
        EXPECT_TRUE(cannotPlace(counted + 1)) << "one more than count: " << counted;
        const uint64_t stamp = daemon->serverpath.stamp();
        for (int v = 0; v < virtual_spaces().getNumberVirtualSpaces(); ++v) {
            SCOPED_TRACE("space " + std::to_string(v));
            const std::optional<BitVector> may = machine_starter_rooms().mayCountAt(v, stamp);
            ASSERT_TRUE(may.has_value());
            EXPECT_EQ(namesIn(*may), plainMayCountAt(v));
        }
        for (const auto& [first, last] : everyWindow()) {
            SCOPED_TRACE("spaces " + std::to_string(first) + ".." + std::to_string(last));
            std::vector<int> spaces;
            for (int v = first; v <= last; ++v) spaces.push_back(v);
            const std::optional<BitVector> may = machine_starter_rooms().mayCountAtEach(spaces, stamp);
            ASSERT_TRUE(may.has_value());
            EXPECT_EQ(namesIn(*may), plainMayCountOver(first, last));
            const int roomy = plainRoomyOver(first, last);
            // Counted up to a bound: the figure below it, the bound from it on.
            for (int needed : {1, roomy, roomy + 1, std::numeric_limits<int>::max()})
                EXPECT_EQ(machine_starter_rooms().mayCountAtEvery(spaces, stamp, wanted, needed),
                          std::min(roomy, needed))
                    << "counted up to " << needed;
        }
    }

    // A start's load estimates raised on `ms`, each refiled on the path
    // under the path's write lock, as the cycle does after a start.
    void raiseLoadEstimates(const std::vector<cmMachine*>& ms) {
        Vector<cmMachine*> loaded;
        for (cmMachine* m : ms) loaded.insert(m);
        LOCK_TRACE(lockNamedWrite, &daemon->serverpath.lock, "serverpath");
        daemon->adjust_loadavg_machs(&loaded, nullptr);
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
    }

    // The index's sets at every space in use for the path as it is now,
    // every bit of each ("[0,3,5-7]"); none when the index is not kept for
    // it.
    std::optional<std::vector<std::string>> keptSets() const {
        std::vector<std::string> sets;
        const uint64_t stamp = daemon->serverpath.stamp();
        for (int v = 0; v < virtual_spaces().getNumberVirtualSpaces(); ++v) {
            const std::optional<BitVector> may = machine_starter_rooms().mayCountAt(v, stamp);
            if (!may) return std::nullopt;
            sets.emplace_back(may->output_short_vector().data());
        }
        return sets;
    }

    // The sets a making afresh gives (a probe makes it).
    std::vector<std::string> remadeSets() {
        machine_starter_rooms().forget();
        cannotPlace(1);
        const std::optional<std::vector<std::string>> sets = keptSets();
        EXPECT_TRUE(sets.has_value());
        return sets.value_or(std::vector<std::string>{});
    }

    static constexpr int kBits = 64;
    BitVector wanted{kBits, 0};
    cmStep* probe = nullptr;
};

TEST_F(MachineStarterRoomsTest, TheIndexKeepsThePlainSetsThroughEveryChange) {
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"nothing changed", [] {}},
        {"a booking takes a free machine's starter", [&] { book(machines[6], Booking::TAKE); }},
        {"a booking takes one of two starters", [&] { book(machines[5], Booking::TAKE); }},
        {"a release gives a full machine's starter back", [&] { book(machines[0], Booking::RELEASE); }},
        {"a booking and its release", [&] {
             book(machines[7], Booking::TAKE);
             book(machines[7], Booking::RELEASE);
         }},
        {"a real booking takes a starter now and at every space to the window's end", [&] {
             window(1, 3);
             book(machines[6], Booking::TAKE_REAL);
             window(1, 1);
         }},
        {"a booking over a window of several spaces", [&] {
             window(1, 3);
             book(machines[7], Booking::TAKE);
             book(machines[3], Booking::TAKE);
         }},
        {"a release over a window of several spaces", [&] {
             window(2, 4);
             book(machines[1], Booking::RELEASE);
         }},
        {"a replay forward: the probe space moved past two spaces, an end given back there", [&] {
             const int moved = moveProbeSpace(1, now + 350);
             book(machines[0], Booking::RELEASE);
             book(machines[2], Booking::TAKE);
             EXPECT_GT(moved, 1);
         }},
        {"a replay back: the probe space moved before two spaces, a future booked there", [&] {
             const int moved = moveProbeSpace(4, now + 150);
             book(machines[4], Booking::TAKE);
             book(machines[0], Booking::RELEASE);
             EXPECT_LT(moved, 4);
         }},
        {"a space added inside the window reads its predecessor", [&] {
             virtual_spaces().insertSpace(2);
             virtual_spaces().setTimeAtVirtualSpace(2, now + 150);
             window(1, 3);
             book(machines[7], Booking::TAKE);
         }},
        {"a machine added to the path", [&] { addMachine({"m8", "S:1:0 C:batch:1:0:0"}); }},
        {"a machine taken off the path", [&] { onServerPath(machines[6], false); }},
        {"a full machine given its starter back while off the path, then put back", [&] {
             cmMachine* m = machines[3];
             onServerPath(m, false);
             book(m, Booking::RELEASE);
             onServerPath(m, true);
         }},
        {"a full machine's policy made exclusive", [&] {
             makeExclusive(machines[1]);
             EXPECT_TRUE(machines[1]->isExclusive());
         }},
        {"a full machine's starters raised", [&] {
             cmMachine* m = machines[0];
             LOCK_TRACE(lockMachineWrite, m->machine_lock(), m->name.data());
             EXPECT_TRUE(m->set_run_policy(runPolicy("S:2:0 C:batch:2:0:0")));
             m->set_initiators();
             LOCK_TRACE(unlockMachine, m->machine_lock(), m->name.data());
             EXPECT_EQ(m->max_starters, 2);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made afresh before each change (as the cycle's first probe makes
        // it), so that a change it misses shows in its own case; the
        // machines keep what the cases before did.
        machine_starter_rooms().forget();
        expectPlainSets();
        c.change();
        expectPlainSets();
    }
}

// A probe is refused from the index's sets before the count reads a
// machine exactly when fewer wanted machines than it needs have a starter
// free at every space of its window (or are exclusive), and never when the
// count would place it: at every window of the line, for every number
// needed, after changes that make a machine full at one space only (the
// window's last, the space just past it), move the probe space onto a top
// dog's end, or make a full machine exclusive.
TEST_F(MachineStarterRoomsTest, APrewalkRefusalFromTheIndexIsTheCountsRefusal) {
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"the fixture's machines", [] {}},
        {"a free machine full at space 3 alone", [&] {
             window(3, 3);
             book(machines[6], Booking::TAKE);
         }},
        {"a machine with two starters full at spaces 2 and 4", [&] {
             for (int v : {2, 4}) {
                 window(v, v);
                 book(machines[5], Booking::TAKE);
                 book(machines[5], Booking::TAKE);
             }
         }},
        {"the probe space moved onto an end that gives a full machine back", [&] {
             moveProbeSpace(1, now + 250);
             book(machines[0], Booking::RELEASE);
         }},
        {"a future booked from a moved probe space to the line's end", [&] {
             const int moved = moveProbeSpace(4, now + 150);
             window(moved, virtual_spaces().getNumberVirtualSpaces() - 1);
             book(machines[7], Booking::TAKE);
         }},
        {"a full machine made exclusive", [&] { makeExclusive(machines[1]); }},
        // Space 2's set holds m7 alone, fewer machines than the map has
        // words: a window that holds it is counted from that one machine,
        // which counts only where the window's other spaces hold it too.
        {"every machine but m7 full at space 2, m7 full at space 4", [&] {
             window(2, 2);
             for (cmMachine* m : machines)
                 while (m != machines[7] && m->max_starters - m->tasks_running.getVirtual(2) >= 1) book(m, Booking::TAKE);
             window(4, 4);
             book(machines[7], Booking::TAKE);
         }},
        // No machine has a starter free at space 2: only the exclusive one
        // counts in a window that holds it, though its set there is empty.
        {"every machine full at space 2, a full machine made exclusive", [&] {
             window(2, 2);
             for (cmMachine* m : machines)
                 while (m->max_starters - m->tasks_running.getVirtual(2) >= 1) book(m, Booking::TAKE);
             makeExclusive(machines[1]);
         }},
        {"a line of seven spaces, free machines full at the fourth and at the last alone", [&] {
             VirtualSpaces& vs = virtual_spaces();
             vs.insertSpace(2);
             vs.insertSpace(3);
             for (int v = 0; v < vs.getNumberVirtualSpaces(); ++v) vs.setTimeAtVirtualSpace(v, now + 50 * v);
             window(3, 3);
             book(machines[7], Booking::TAKE);
             window(6, 6);
             book(machines[6], Booking::TAKE);
         }},
    };
    // A window of more spaces than the refusal reads is bounded by those
    // it reads: a refusal there is still the count's, but a machine full
    // only at a space it passes over may leave the probe to the count.
    constexpr int kSpacesReadWhole = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        c.change();
        cannotPlace(1);  // a count makes the index afresh after the changes written past it
        const int machine_count = static_cast<int>(onPath().size());
        for (const auto& [first, last] : everyWindow()) {
            SCOPED_TRACE("window " + std::to_string(first) + ".." + std::to_string(last));
            window(first, last);
            const int roomy = plainRoomyOver(first, last);
            for (int needed = 1; needed <= machine_count + 1; ++needed) {
                SCOPED_TRACE(needed);
                const bool refused = refusedByWindowRooms(needed);
                if (last - first + 1 <= kSpacesReadWhole) {
                    EXPECT_EQ(refused, roomy < needed);
                }
                if (refused) {
                    EXPECT_TRUE(cannotPlace(needed));
                }
                EXPECT_EQ(cannotPlace(needed), plainCounted() < needed);
            }
        }
        window(1, 1);
    }
}

// A step's booking notes its machines' changes in one batch of the index:
// the sets it leaves are those the same bookings one by one leave, the
// same machine changed twice, runs of different windows and directions in
// one batch, a batch inside another. Each case starts from the fixture's
// machines; the window is space 1 alone unless the case moves it.
TEST_F(MachineStarterRoomsTest, ABatchOfBookingsLeavesTheSetsOfTheBookingsOneByOne) {
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"two free machines taken and a full one given back", [&] {
             bookInOneBatch({{machines[6], Booking::TAKE}, {machines[7], Booking::TAKE}, {machines[0], Booking::RELEASE}});
         }},
        {"a free machine taken and given back, then another taken", [&] {
             bookInOneBatch({{machines[7], Booking::TAKE}, {machines[7], Booking::RELEASE}, {machines[6], Booking::TAKE}});
         }},
        {"bookings over two windows in one batch", [&] {
             const MachineStarterRooms::Batch outer(machine_starter_rooms());
             window(1, 3);
             book(machines[6], Booking::TAKE);
             window(1, 1);
             book(machines[7], Booking::TAKE);
             window(2, 4);
             book(machines[0], Booking::RELEASE);
             window(1, 1);
         }},
        {"a batch inside a batch", [&] {
             const MachineStarterRooms::Batch outer(machine_starter_rooms());
             bookInOneBatch({{machines[6], Booking::TAKE}});
             book(machines[5], Booking::TAKE);
             bookInOneBatch({{machines[5], Booking::TAKE}, {machines[1], Booking::RELEASE}});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        expectPlainSets();
        c.change();
        expectPlainSets();
    }
}

// A map of 64 machines, every one full at space 2 but two at or around the
// ends of the sets' words (given a starter back there when full), and the
// second of them full at space 3 too:
// the windows over space 2 read the sets from those two members, a word of
// the others at a time, and must find each where the plain look does.
TEST_F(MachineStarterRoomsTest, TheSparsestSetsMembersAtTheEndsOfWordsAreEachFound) {
    struct Case {
        const char* what;
        int first_member;
        int second_member;
    };
    const Case cases[] = {
        {"the last bit of a word and the first of the next", 31, 32},
        {"the map's first machine (index 1) and its last bit", 1, 63},
        {"the first bit of a word and the map's last", 32, 63},
        {"both in the last word, the second at its end", 40, 63},
        {"both in the first word, the second at its end", 5, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        while (machines.back()->index_number < kBits - 1)
            addMachine({"m" + std::to_string(machines.size()), "S:1:0 C:batch:1:0:0"});
        for (cmMachine* m : machines) wanted.set(m->index_number);
        window(2, 2);
        for (cmMachine* m : machines) {
            const bool member = m->index_number == c.first_member || m->index_number == c.second_member;
            while (member && m->max_starters - m->tasks_running.getVirtual(2) < 1) book(m, Booking::RELEASE);
            while (!member && m->max_starters - m->tasks_running.getVirtual(2) >= 1) book(m, Booking::TAKE);
        }
        window(3, 3);
        for (cmMachine* m : machines)
            if (m->index_number == c.second_member) book(m, Booking::TAKE);
        window(1, 1);
        ASSERT_EQ(plainMayCountAt(2).size(), 2u);
        expectPlainSets();
    }
}

// A start raises its machines' load estimates and refiles them on the
// path: the path's stamp moves, its machines stay. The index is kept
// through it, bit for bit what a making afresh gives, and the bookings
// after it are still followed; a machine that leaves the path on its
// refiling makes it stale.
TEST_F(MachineStarterRoomsTest, RefiledMachinesKeepTheIndexAsAMakingAfreshGivesIt) {
    struct Case {
        const char* what;
        std::function<void()> change;
        bool kept;
    };
    const Case cases[] = {
        {"one machine refiled", [&] { raiseLoadEstimates({machines[5]}); }, true},
        {"a full and a free machine refiled", [&] { raiseLoadEstimates({machines[0], machines[6]}); }, true},
        {"refiled, then a booking takes its starter", [&] {
             raiseLoadEstimates({machines[7]});
             book(machines[7], Booking::TAKE);
         }, true},
        {"refiled, then a booking over several spaces and a release", [&] {
             raiseLoadEstimates({machines[4], machines[1]});
             window(1, 3);
             book(machines[4], Booking::TAKE);
             book(machines[1], Booking::RELEASE);
             window(1, 1);
         }, true},
        {"a machine with a path change pending leaves on its refiling", [&] {
             machines[2]->setFlag(cmMachine::SERVERPATH_CHANGE_PENDING, true);
             raiseLoadEstimates({machines[6], machines[2]});
             EXPECT_FALSE(machines[2]->flagIsSet(cmMachine::ON_SERVERPATH));
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        remadeSets();   // made afresh before the change
        const uint64_t stamp = daemon->serverpath.stamp();
        c.change();
        ASSERT_NE(daemon->serverpath.stamp(), stamp) << "the path was refiled";
        const std::optional<std::vector<std::string>> kept = keptSets();
        EXPECT_EQ(kept.has_value(), c.kept);
        if (kept) {
            EXPECT_EQ(*kept, remadeSets());
        }
        expectPlainSets();
    }
}

}  // namespace
