#include "fwork/PeerLogLimiter.h"

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "thread/Clock.h"

namespace {

class PeerLogLimiterTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        Clock::install(&clock);
    }
    void TearDown() override {
        Clock::install(nullptr);
        LogCaptureTest::TearDown();
    }
    ManualClock clock;
};

// One line per peer and interval; the next one written says how many were
// left out.
TEST_F(PeerLogLimiterTest, APeerGetsOneLinePerIntervalAndTheNextCarriesTheCount) {
    PeerLogLimiter limiter(60);
    for (int i = 0; i < 1000; ++i) limiter.log(string("10.0.0.1"), string("refused 10.0.0.1"));
    EXPECT_TRUE(limiter.log(string("10.0.0.2"), string("refused 10.0.0.2")));
    clock.advance(59 * 1000);
    EXPECT_FALSE(limiter.log(string("10.0.0.1"), string("refused 10.0.0.1")));
    EXPECT_EQ(sink.count("refused 10.0.0.1"), 1);
    EXPECT_EQ(sink.count("refused 10.0.0.2"), 1);

    clock.advance(1000);
    EXPECT_TRUE(limiter.log(string("10.0.0.1"), string("refused 10.0.0.1")));
    EXPECT_EQ(sink.count("refused 10.0.0.1"), 2);
    EXPECT_TRUE(sink.contains("refused 10.0.0.1 (1000 more from 10.0.0.1 since the line before were not logged)"))
        << sink.text();
    clock.advance(60 * 1000);
    EXPECT_TRUE(limiter.log(string("10.0.0.1"), string("refused again")));
    EXPECT_TRUE(sink.contains("refused again")) << sink.text();
    EXPECT_FALSE(sink.contains("refused again (")) << sink.text();
}

// A crowd of peers does not grow the limiter without bound: past its size
// the quiet peers are forgotten, and a forgotten peer is logged afresh.
TEST_F(PeerLogLimiterTest, ACrowdOfPeersIsForgottenOldestFirst) {
    PeerLogLimiter limiter(60, 2);
    EXPECT_TRUE(limiter.log(string("a"), string("line a")));
    clock.advance(1000);
    EXPECT_TRUE(limiter.log(string("b"), string("line b")));
    EXPECT_TRUE(limiter.log(string("c"), string("line c")));   // forgets a, the oldest
    EXPECT_FALSE(limiter.log(string("b"), string("line b")));
    EXPECT_TRUE(limiter.log(string("a"), string("line a")));
    EXPECT_EQ(sink.count("line a"), 2);
}

}  // namespace
