#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "FairShareFixture.h"

namespace {

class cmFairShareConcurrencyTest : public FairShareFixture {
protected:
    void SetUp() override {
        FairShareFixture::SetUp();
        printer.setFlags(0);   // the lines are not the point; the locks are
    }
};

// The decay of reconfiguration, saves of the fair-share order, merges from
// two schedds and the SYSPRIO reading meet on one table. Each save is a
// whole file, and at the end every record still is the sum of its
// schedds' latest contributions.
TEST_F(cmFairShareConcurrencyTest, DecaySaveAndMergesMeetOnOneTable) {
    cmFairShareHashtable table("globalCMFairShareHashtable");
    constexpr int kRounds = 150;
    std::atomic<int> failed_saves{0};
    std::atomic<int> bad_files{0};

    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            advanceSeconds(60);
            table.update_ALL("void cm::reconfig()");
        }
    });
    for (const char* schedd : {"s1", "s2"}) {
        threads.emplace_back([&, schedd] {
            for (int i = 0; i < kRounds; ++i)
                send(table, schedd, {{"ann", 0, 100.0 + i, 1.0 * i, now()}, {"grp", 1, 10.0 * i, 0, now()}});
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            FILE* f = tmpfile();
            if (table.saveToFile(f) != 0) ++failed_saves;
            // The time line and at most one line per record.
            rewind(f);
            char line[1024];
            int lines = 0;
            while (fgets(line, sizeof line, f)) ++lines;
            if (lines < 1 || lines > 3) ++bad_files;
            fclose(f);
        }
    });
    threads.emplace_back([&] {
        int qz = 0;
        for (int i = 0; i < kRounds; ++i) {
            table.get_used_shares("USER_ann", qz);
            table.get_used_shares("GROUP_grp", qz);
        }
    });
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(failed_saves.load(), 0);
    EXPECT_EQ(bad_files.load(), 0);
    for (const char* key : {"USER_ann", "GROUP_grp"}) {
        cmFairShareData* r = record(table, key);
        ASSERT_NE(r, nullptr) << key;
        EXPECT_EQ(r->contributions().count(), 2) << key;
        double sum = 0;
        r->contributions().do_for_each([&](const string&, FairShareData* c) {
            sum += c->getCpu() * FairShare::decayFactor(r->getTimeStamp() - c->getTimeStamp(), 24);
        });
        EXPECT_NEAR(r->getCpu(), sum, 1e-6 * (1 + sum)) << key;
    }

    // The last state saves and restores whole.
    FILE* f = tmpfile();
    ASSERT_EQ(table.saveToFile(f), 0);
    advanceSeconds(1);
    rewind(f);
    std::unique_ptr<FairShareHashtable> restored = cmFairShareHashtable::restoreFromFile(f, "restored");
    fclose(f);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->count(), 2);
    EXPECT_EQ(restored->do_find("USER_ann")->getCpu(), table.do_find("USER_ann")->getCpu());
}

}  // namespace

namespace {

// Startd reports on several pool threads each add their machine's
// processors: none is lost, and the divisor follows the final count.
TEST_F(cmFairShareConcurrencyTest, ProcessorsAddedFromSeveralThreadsAreAllCounted) {
    cmFairShare::number_of_processors = 0;
    constexpr int kThreads = 4, kMachines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < kMachines; ++i) cmFairShare::addProcessors(2, string("m"), "startdInfo");
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(cmFairShare::number_of_processors, kThreads * kMachines * 2);
    EXPECT_DOUBLE_EQ(cmFairShare::cpu_per_share, kThreads * kMachines * 2 * 24 * 1200.0 / 100);
}

}  // namespace
