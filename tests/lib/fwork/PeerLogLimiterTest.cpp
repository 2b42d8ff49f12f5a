#include "fwork/PeerLogLimiter.h"

#include <gtest/gtest.h>

#include <vector>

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

// Past its size the limiter forgets every peer quiet for a whole interval
// at once, and then the peer whose window started longest ago; a peer
// whose window starts anew counts as new, one that is only counted does not.
TEST_F(PeerLogLimiterTest, ThePeersForgottenAreTheQuietOnesAndThenTheOldestWindow) {
    struct Line {
        int at_s;  // seconds since the first line
        const char* peer;
        bool written;
    };
    struct Case {
        const char* name;
        size_t max_keys;
        std::vector<Line> lines;
    };
    const std::vector<Case> cases = {
        {"the quiet peers go first, all of them",
         3,
         {{0, "a", true},
          {0, "b", true},
          {10, "c", true},
          {20, "a", false},
          {61, "d", true},  // a and b were quiet for an interval: both forgotten, c kept
          {62, "c", false},
          {62, "e", true},  // room for e without forgetting c
          {63, "c", false},
          {63, "a", true}}},  // a forgotten: written afresh, forgets c as the oldest
        {"a window started anew is the newest",
         2,
         {{0, "a", true},
          {30, "b", true},
          {60, "a", true},  // a's window starts anew, after b's
          {61, "c", true},  // forgets b, the oldest window
          {62, "a", false},
          {62, "b", true}}},
        {"a counted line does not renew the window",
         2,
         {{0, "a", true},
          {30, "b", true},
          {40, "a", false},
          {41, "c", true},  // forgets a: its window is still the oldest
          {42, "b", false},
          {42, "a", true}}},
    };
    for (const Case& c : cases) {
        ManualClock local;
        Clock::install(&local);
        PeerLogLimiter limiter(60, c.max_keys);
        int now_s = 0;
        for (const Line& line : c.lines) {
            local.advance(int64_t{line.at_s - now_s} * 1000);
            now_s = line.at_s;
            EXPECT_EQ(limiter.log(string(line.peer), string("line ") + line.peer), line.written)
                << c.name << ": " << line.peer << " at " << line.at_s << " s";
        }
        EXPECT_FALSE(sink.contains("more from")) << c.name << ": a forgotten peer's count was carried\n" << sink.text();
    }
    Clock::install(&clock);
}

}  // namespace
