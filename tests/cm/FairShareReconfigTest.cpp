#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "FairShare/FairShareData.h"
#include "RecordsFixture.h"
#include "cmFairShare.h"
#include "thread/Clock.h"

namespace {

class FairShareReconfigTest : public RecordsFixture {
protected:
    void TearDown() override {
        Clock::install(nullptr);
        cmFairShare::cpu_per_share = std::numeric_limits<double>::max();
        cmFairShare::cnode_seconds_per_share = std::numeric_limits<double>::max();
        RecordsFixture::TearDown();
    }
};

// The reconfiguration decays every usage record and every contribution to
// now before it reads the configuration again; with fair share off it
// leaves them alone.
TEST_F(FairShareReconfigTest, ReconfigurationDecaysTheUsageTable) {
    for (const bool on : {true, false}) {
        TearDown();
        SetUp();
        ManualClock clock(1000000000);
        Clock::install(&clock);
        const std::string config = std::string("MAX_CM_CYCLE_DELAY = 0\nFAIR_SHARE_INTERVAL = 24\n") +
                                   (on ? "FAIR_SHARE_TOTAL_SHARES = 100\n" : "");
        startWith(config);
        cmFairShareHashtable* table = daemon->globalCMFairShareHashtable;
        auto* sent = new FairShareHashtable("sent");
        const int64_t then = clock.now().tv_sec;
        sent->do_insert(new FairShareData("ann", 1000, then, 0, 0, 10), "test");
        table->receiveNewData("s1", sent, "test");
        delete sent;
        clock.advance(28800 * 1000);   // one time constant of a 24-hour interval

        daemon->handleSighup();
        auto* ann = dynamic_cast<cmFairShareData*>(table->do_find("USER_ann"));
        ASSERT_NE(ann, nullptr);
        const double left = on ? std::exp(-1.0) : 1.0;
        EXPECT_NEAR(ann->getCpu(), 1000 * left, 1e-9) << on;
        EXPECT_NEAR(ann->getQzu(), 10 * left, 1e-9) << on;
        EXPECT_EQ(ann->getTimeStamp(), on ? clock.now().tv_sec : then) << on;
        EXPECT_EQ(ann->contributions().do_find("s1")->getTimeStamp(), on ? clock.now().tv_sec : then) << on;
        Clock::install(nullptr);
    }
}

}  // namespace
