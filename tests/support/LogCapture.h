#ifndef CORV_TESTS_SUPPORT_LOGCAPTURE_H
#define CORV_TESTS_SUPPORT_LOGCAPTURE_H

#include <gtest/gtest.h>

#include "util/Printer.h"

// A fixture whose tests log into `sink` through a printer of their own,
// which replaces the process's default printer for the test's duration.
template <class Sink>
class BasicLogCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        printer.setSink(&sink);
        old = Printer::setDefPrinter(&printer);
    }
    void TearDown() override { Printer::setDefPrinter(old); }

    Printer printer;
    Sink sink;
    Printer* old = nullptr;
};

using LogCaptureTest = BasicLogCaptureTest<CaptureSink>;

#endif
