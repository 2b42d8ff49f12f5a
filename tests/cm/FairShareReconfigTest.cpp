#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "FairShare/FairShareData.h"
#include "RecordsFixture.h"
#include "fairshare/cmFairShare.h"

namespace {

class FairShareReconfigTest : public RecordsFixture {
protected:
    void TearDown() override {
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
        const std::string config = std::string("MAX_CM_CYCLE_DELAY = 0\nFAIR_SHARE_INTERVAL = 24\n") +
                                   (on ? "FAIR_SHARE_TOTAL_SHARES = 100\n" : "");
        startWith(config);
        cmFairShareHashtable* table = daemon->globalCMFairShareHashtable;
        auto* sent = new FairShareHashtable("sent");
        // An hour-old report, on the real clock the daemon's timers use.
        const int64_t then = cmFairShare::now() - 3600;
        sent->do_insert(new FairShareData("ann", 1000, then, 0, 0, 10), "test");
        table->receiveNewData("s1", sent, "test");
        delete sent;

        daemon->handleSighup();
        auto* ann = dynamic_cast<cmFairShareData*>(table->do_find("USER_ann"));
        ASSERT_NE(ann, nullptr);
        const int64_t stamp = ann->getTimeStamp();
        if (on) {
            EXPECT_GE(stamp, then + 3600);
        } else {
            EXPECT_EQ(stamp, then);
        }
        // 24 hours: a time constant of 28800 seconds.
        const double left = std::exp(-static_cast<double>(stamp - then) / 28800.0);
        EXPECT_NEAR(ann->getCpu(), 1000 * left, 1e-9) << on;
        EXPECT_NEAR(ann->getQzu(), 10 * left, 1e-9) << on;
        EXPECT_EQ(ann->contributions().do_find("s1")->getTimeStamp(), stamp) << on;
    }
}

}  // namespace
