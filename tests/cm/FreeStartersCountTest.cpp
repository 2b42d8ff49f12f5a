#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "util/BitVector.h"
#include "util/VirtualSpaces.h"
#include "TopDogSearchFixture.h"
#include "machines/cmMachine.h"
#include "machines/cmMachineStarterRooms.h"
#include "scheduling/FullStarters.h"
#include "scheduling/Hard.h"
#include "scheduling/NodeSelectionRules.h"

namespace {

// The count of free starters in front of a probe's walk, over a path of a
// few machines and over a long one, against what the test knows of every
// machine: its tasks per space of a line of four and its starters. The
// count must find what the full test of each machine finds, and the same
// after any change between two counts: nothing it read before may stand in
// for a read.
class FreeStartersCountTest : public TopDogSearchFixture {
protected:
    static constexpr int kSpaces = 4;
    static constexpr int kBits = 2048;
    // The machines a count reaches when it is not stopped by `needed`.
    static constexpr int kAll = kBits;

    // What the test keeps of a machine: its tasks at spaces 0..n-1 and its
    // starters.
    struct Model {
        std::vector<int> tasks;
        int starters = 1;
        bool exclusive = false;
    };

    void grow(int machine_count) {
        hard->set_number_bits(kBits);
        for (int i = static_cast<int>(machines.size()); i < machine_count; ++i)
            addMachine({"m" + std::to_string(i), "S:1:0 C:batch:1:0:0"});
        path = machines;
        position.assign(kBits, 0);
        for (size_t k = 0; k < machines.size(); ++k) position[machines[k]->index_number] = k;
    }

    // Machine k: free, full at the window's first space, full inside the
    // window only, full after it, or full before it; every seventh has two
    // starters; every eleventh is not wanted by the step.
    void baseState() {
        VirtualSpaces& vs = virtual_spaces();
        vs.initialize();
        vs.setNumberVirtualSpaces(kSpaces);
        for (int v = 0; v < kSpaces; ++v) vs.setTimeAtVirtualSpace(v, now + 100 * v);
        vs.setCurrentVirtualSpace(1);
        vs.setLastInterferingVirtualSpace(2);
        const std::array<std::array<int, kSpaces>, 5> patterns = {
            {{0, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {1, 0, 0, 0}}};
        models.assign(machines.size(), {});
        wanted = BitVector(kBits, 0);
        for (size_t k = 0; k < machines.size(); ++k) {
            cmMachine* m = machines[k];
            Model& model = models[k];
            model.tasks.assign(patterns[k % 5].begin(), patterns[k % 5].end());
            model.starters = k % 7 == 6 ? 2 : 1;
            m->max_starters = model.starters;
            m->getRunPolicy()->machine_mode = "general";
            m->tasks_running = ResourceAmount<int>(ResourceAmount<int>::USED_CONNOTATION);
            for (int v = 0; v < kSpaces; ++v) m->tasks_running.increaseVirtual(model.tasks[v], v, v);
            if (k % 11 != 10) wanted.set(m->index_number);
        }
        writtenPastTheBookings();
    }

    // Tasks and starters written here, past the machines' bookings and
    // initiators, which keep the index of machines with a starter free.
    static void writtenPastTheBookings() { machine_starter_rooms().forget(); }

    // The full test from what the test knows: an exclusive machine, or room
    // for one initiator over the window at every space from the current to
    // the last interfering.
    bool hasRoom(size_t k) const {
        if (models[k].exclusive) return true;
        const VirtualSpaces& vs = virtual_spaces();
        const int first = vs.getCurrentVirtualSpace();
        const int last = std::max(first, vs.getLastInterferingVirtualSpace());
        const std::vector<int>& tasks = models[k].tasks;
        const int most = *std::max_element(tasks.begin() + first, tasks.begin() + last + 1);
        return most + 1 <= models[k].starters;
    }

    struct Found {
        bool cannot_place = false;
        std::vector<std::string> full, counted;
    };

    Found expected(int needed) const {
        Found f;
        int count = 0;
        for (cmMachine* m : path) {
            if (count >= needed) break;
            if (!wanted.test(m->index_number)) continue;
            if (hasRoom(position[m->index_number])) {
                ++count;
                f.counted.emplace_back(m->name.data());
            } else {
                f.full.emplace_back(m->name.data());
            }
        }
        f.cannot_place = count < needed;
        return f;
    }

    Found counted(cmStep* s, int needed) {
        Found f;
        hard->probes_may_end_early = true;
        {
            scheduling::FullStarters found(kBits);
            LOCK_TRACE(lockNamedRead, &daemon->serverpath.lock, "serverpath");
            f.cannot_place = hard->probeCannotPlace(s, scheduling::step_nodes(s), wanted, 0, needed);
            LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
            for (cmMachine* m : machines) {
                if (found.full(m->index_number)) f.full.emplace_back(m->name.data());
                if (found.counted(m->index_number)) f.counted.emplace_back(m->name.data());
            }
        }
        hard->probes_may_end_early = false;
        return f;
    }

    // The step the counts are made for: one node of one initiator.
    cmStep* probeStep(const std::string& id) {
        cmStep* s = addStep({id, "batch", 1, 1, 1, true});
        s->stepVars().wallClockLimit.hard(50);
        return s;
    }

    // The first machine from `from` on that baseState() makes after the
    // pattern `pattern` with one starter, wanted.
    size_t firstOf(size_t from, size_t pattern) const {
        for (size_t k = from; k < machines.size(); ++k)
            if (k % 5 == pattern && k % 7 != 6 && k % 11 != 10) return k;
        return machines.size();
    }

    void writePath(const std::function<void()>& change) {
        LOCK_TRACE(lockNamedWrite, &daemon->serverpath.lock, "serverpath");
        change();
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
    }

    // A space inserted at `position`: it reads its predecessor's amounts.
    void insertSpace(int position) {
        VirtualSpaces& vs = virtual_spaces();
        vs.insertSpace(position);
        for (Model& model : models) {
            const int before = model.tasks[position - 1];
            model.tasks.insert(model.tasks.begin() + position, before);
        }
        for (int v = 0; v < vs.getNumberVirtualSpaces(); ++v) vs.setTimeAtVirtualSpace(v, now + 50 * v);
    }

    void book(size_t k, int amount, int first, int last) {
        if (amount >= 0)
            machines[k]->tasks_running.increaseVirtual(amount, first, last);
        else
            machines[k]->tasks_running.decreaseVirtual(-amount, first, last);
        for (int v = first; v <= last; ++v) models[k].tasks[v] += amount;
        writtenPastTheBookings();
    }

    void makeExclusive(size_t k, bool exclusive) {
        machines[k]->getRunPolicy()->machine_mode = exclusive ? "exclusive" : "general";
        models[k].exclusive = exclusive;
        writtenPastTheBookings();
    }

    void checkEveryChange(int machine_count);

    std::vector<cmMachine*> path;
    std::vector<size_t> position;  // of each machine index in `machines`
    std::vector<Model> models;
    BitVector wanted{kBits, 0};
};

void FreeStartersCountTest::checkEveryChange(int machine_count) {
    grow(machine_count);
    // The machine each change is made to: past the count's first reads
    // ahead, and one whose first space the count reads.
    const size_t x = firstOf(machines.size() > 100 ? machines.size() / 2 : 0, 3);  // full after the window
    const size_t full_x = firstOf(x, 1);                                           // full at its first space
    ASSERT_LT(full_x, machines.size());
    struct Case {
        const char* what;
        std::function<void(cmStep*)> change;
    };
    const Case cases[] = {
        {"nothing changed", [](cmStep*) {}},
        {"a booking takes a machine's last starter at the first space", [&](cmStep*) { book(x, 1, 1, 1); }},
        {"a booking takes a machine's last starter inside the window", [&](cmStep*) { book(x, 1, 2, 2); }},
        {"a replay gives a full machine's starter back", [&](cmStep*) { book(full_x, -1, 1, 1); }},
        {"a space added before the current one moves the window",
         [&](cmStep*) {
             insertSpace(1);
             VirtualSpaces& vs = virtual_spaces();
             vs.setCurrentVirtualSpace(2);
             vs.setLastInterferingVirtualSpace(3);
             book(x, 1, 2, 2);
         }},
        {"a space split off inside the window and booked",
         [&](cmStep*) {
             insertSpace(2);
             virtual_spaces().setLastInterferingVirtualSpace(3);
             book(x, 1, 2, 2);
         }},
        {"the window starts a space later", [&](cmStep*) { virtual_spaces().setCurrentVirtualSpace(2); }},
        {"a machine taken off the path",
         [&](cmStep*) {
             writePath([&] { daemon->dequeue_serverpath(machines[x]); });
             path.erase(std::find(path.begin(), path.end(), machines[x]));
         }},
        {"a machine put back on the path",
         [&](cmStep* s) {
             writePath([&] { daemon->dequeue_serverpath(machines[full_x]); });
             path.erase(std::find(path.begin(), path.end(), machines[full_x]));
             counted(s, kAll);
             book(full_x, -1, 1, 1);
             writePath([&] { daemon->enqueue_serverpath(machines[full_x]); });
             path = machines;
         }},
        {"a machine's starters limit lowered",
         [&](cmStep*) {
             machines[x]->max_starters = 0;
             models[x].starters = 0;
             writtenPastTheBookings();
         }},
        {"a machine's starters limit raised",
         [&](cmStep*) {
             machines[full_x]->max_starters = 2;
             models[full_x].starters = 2;
             writtenPastTheBookings();
         }},
        {"a machine full at the window's first space made exclusive", [&](cmStep*) { makeExclusive(full_x, true); }},
        {"an exclusive machine filled, then made general again",
         [&](cmStep* s) {
             makeExclusive(x, true);
             book(x, 1, 1, 2);
             counted(s, kAll);
             makeExclusive(x, false);
         }},
        {"a machine freed and another filled between two counts of one step",
         [&](cmStep* s) {
             book(full_x, -1, 1, 1);
             counted(s, 5);
             book(x, 1, 2, 2);
         }},
        {"the step wants fewer machines: one full and one with room left out",
         [&](cmStep*) {
             wanted.clear(machines[full_x]->index_number);
             wanted.clear(machines[x]->index_number);
         }},
    };
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        baseState();
        cmStep* s = probeStep("s" + std::to_string(made++));
        for (int needed : {kAll, 5}) {
            SCOPED_TRACE(needed);
            const Found first = counted(s, needed);
            EXPECT_EQ(first.full, expected(needed).full);
            EXPECT_EQ(first.counted, expected(needed).counted);
        }
        c.change(s);
        for (int needed : {kAll, 5, static_cast<int>(x)}) {
            SCOPED_TRACE(needed);
            const Found after = counted(s, needed);
            const Found model = expected(needed);
            EXPECT_EQ(after.cannot_place, model.cannot_place);
            EXPECT_EQ(after.full, model.full);
            EXPECT_EQ(after.counted, model.counted);
        }
        if (std::find(path.begin(), path.end(), machines[x]) == path.end())
            writePath([&] { daemon->enqueue_serverpath(machines[x]); });
        path = machines;
    }
    VirtualSpaces& vs = virtual_spaces();
    vs.initialize();
    vs.setTimeAtVirtualSpace(0, now);
    vs.setCurrentVirtualSpace(0);
    vs.setLastInterferingVirtualSpace(0);
}

TEST_F(FreeStartersCountTest, AFewMachinesCountAsTheFullTestAfterEveryChange) { checkEveryChange(12); }

TEST_F(FreeStartersCountTest, ALongPathCountsAsTheFullTestAfterEveryChange) { checkEveryChange(1100); }

}  // namespace
