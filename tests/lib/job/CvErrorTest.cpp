#include <gtest/gtest.h>

#include "job/CvError.h"

namespace {

// A caller prints each severity where it belongs: a quiet command still
// shows the errors, and informational entries never reach standard error.
TEST(CvErrorTest, EachSeverityIsExplainedOnItsOwn) {
    CvError e(string("first error"));
    e.add(CvError::SEVINFO, string("a note\n"));
    e.add(CvError::SEVERROR, string("second error\n"));

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    e.explain(CvError::SEVINFO, 0);
    e.explain(CvError::SEVERROR, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "a note\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "first error\nsecond error\n");
    EXPECT_STREQ(e.text().data(), "first error\na note\nsecond error\n");
}

}  // namespace
