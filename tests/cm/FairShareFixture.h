/*
 * Gives fair-share tests a fixed configuration and a clock that moves only when told, so that
 * decayed usage can be worked out by hand. A test passes records to send, which builds a table as
 * a schedd would and merges it, moves time with advanceSeconds and reads the result through
 * record. The processor counts, the per-share figures and the installed clock are global, so
 * TearDown puts them back.
 */
#ifndef CORV_TESTS_CM_FAIRSHAREFIXTURE_H
#define CORV_TESTS_CM_FAIRSHAREFIXTURE_H

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "FairShare/FairShareData.h"
#include "fairshare/cmFairShare.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "support/LogCapture.h"
#include "thread/Clock.h"

// Fair share on (100 shares, a 24-hour interval, 16 processors and 16
// compute nodes), a manual clock, and helpers that merge what schedds send.
class FairShareFixture : public LogCaptureTest {
protected:
    static constexpr int64_t kStart = 1000000000;
    // 16 processors x 24 hours x 1200 / 100 shares.
    static constexpr double kCpuPerShare = 4608.0;
    // The decay's time constant: 24 hours x 1200 seconds.
    static constexpr int64_t kTimeConstant = 28800;

    void SetUp() override {
        LogCaptureTest::SetUp();
        printer.setFlags(D_FAIRSHARE);
        Clock::install(&clock);
        CvConfig::clear_configuration();
        configure("FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 24\n"
                  "user default {\nFAIR_SHARES = 3\n}\nuser ann {\nFAIR_SHARES = 10\n}\n"
                  "group grp {\nFAIR_SHARES = 20\n}\n");
        // Set after the configuration is read and before the two calculations, which need the
        // processor and node counts as well as the shares and interval.
        cmFairShare::number_of_processors = 16;
        cmFairShare::number_of_QZ_cnodes = 16;
        cmFairShare::calculateCpuPerShare("test");
        cmFairShare::calculateCnodeSecondsPerShare("test");
    }
    void TearDown() override {
        CvConfig::clear_configuration();
        Machine::clear_machine_table();
        cmFairShare::number_of_processors = 0;
        cmFairShare::number_of_QZ_cnodes = 0;
        // The largest double stands for no computed share value, so no figure from this fixture
        // reaches a later test.
        cmFairShare::cpu_per_share = std::numeric_limits<double>::max();
        cmFairShare::cnode_seconds_per_share = std::numeric_limits<double>::max();
        // The clock is a member of the fixture and must not stay installed once the fixture is
        // gone.
        Clock::install(nullptr);
        LogCaptureTest::TearDown();
    }

    void configure(const char* text) {
        ConfigErrors errors;
        ASSERT_EQ(CvConfig::read_config_text(text, "test", errors), 1) << errors.text().data();
    }

    int64_t now() { return clock.now().tv_sec; }
    // The manual clock advances in milliseconds.
    void advanceSeconds(int64_t seconds) { clock.advance(seconds * 1000); }

    // What a schedd sends: one table of records.
    struct Usage {
        const char* name;
        int type;
        double cpu;
        double qzu;
        int64_t stamp;
    };
    static FairShareHashtable* scheddTable(std::initializer_list<Usage> usages) {
        auto* sent = new FairShareHashtable("sent");
        sent->lock("test");
        // The constructor takes its arguments in another order than Usage lists them: the time
        // stamp comes before the type and qzu comes last.
        for (const Usage& u : usages) sent->do_insert(new FairShareData(u.name, u.cpu, u.stamp, u.type, 0, u.qzu), "test");
        sent->unlock("test");
        return sent;
    }
    // Merges what `schedd` sends, then lets the sent table go as the
    // receiving transaction does.
    void send(cmFairShareHashtable& table, const char* schedd, std::initializer_list<Usage> usages) {
        FairShareHashtable* sent = scheddTable(usages);
        table.receiveNewData(schedd, sent, "SendFairShareDataInboundTransaction");
        delete sent;
    }
    static cmFairShareData* record(FairShareHashtable& table, const char* key) {
        // Null when the key is missing, and also when the entry is not a cmFairShareData.
        return dynamic_cast<cmFairShareData*>(table.do_find(key));
    }

    ManualClock clock{kStart};
};

#endif
