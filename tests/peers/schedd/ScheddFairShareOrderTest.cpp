// The schedd's side of the fair-share order: a restore is kept and reported
// back to the central manager as the schedd's fair-share data, a reset
// empties the history, and a malformed order is dropped without an answer.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "util/FileDesc.h"
#include "sdo/Element.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "fwork/RouteWords.h"
#include "fwork/TransactionHeader.h"
#include "security/DaemonSocket.h"
#include "config/ConfigKeywords.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "job/CvError.h"
#include "job/Job.h"
#include "job/JobManagement.h"
#include "job/JobStep.h"
#include "job/SubmitCall.h"
#include "PeerKit.h"
#include "peers/DaemonFixture.h"
#include "support/Bounds.h"

#include "support/PlainXdr.h"

namespace {

// Runs the schedd as a real process against a PeerKit that listens as the central manager on a
// Unix socket in the test's directory. Orders go in through the schedd's own stream socket,
// encoded field by field; reports come back as transactions that the kit records. The kit listens
// and has its reply set before the schedd starts, so no report can find it absent. What leaves
// neither an answer nor a report is observed through ScheddLog.
constexpr int kNoAnswer = -100;

// A type of 0 is a user and 1 a group. The fields are filled by position, so {"ann", 0, 5000.5}
// depends on their order.
struct Record {
    std::string name;
    int type;
    double cpu;
};

class ScheddFairShareOrderTest : public peer_test::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        schedd = program("peers/schedd/Corv_schedd");
        ASSERT_EQ(access(schedd.c_str(), X_OK), 0) << schedd;
        chmod(dir.c_str(), 0755);
        useConfiguration("MACHINE_UPDATE_INTERVAL = 3600\n");
        cm = std::make_unique<PeerKit>(CV_XactCM);
        ASSERT_EQ(cm->listenUnix(dir + "/Corv_negotiator_stream"), 0);
        cm->onCode(SendFairShareDataCmd, PeerReply::acknowledge(24));
    }
    void TearDown() override {
        cm.reset();
        CvConfig::clear_configuration();
        unsetenv("CORV_CONFIG");
        DaemonFixture::TearDown();
        Machine::clear_machine_table();
    }
    pid_t startSchedd() {
        const pid_t pid = start(schedd, {"Corv_schedd", "-f", "-c", dir});
        // Orders connect straight after this returns, so it waits until the listeners are open.
        // The check is not a fatal one because gtest's ASSERT macros cannot be used in a function
        // that returns a value.
        EXPECT_TRUE(waitForLog(pid, "ScheddLog", "Corv_schedd: started, 2 listeners open.")) << log("ScheddLog");
        return pid;
    }
    // One fair-share order (`kind` 1 restore with `records`, 0 reset, any
    // other value as given); its answer, kNoAnswer when none came.
    int order(int kind, const std::vector<Record>& records) {
        SecuritySettings settings;
        string error;
        const int fd = connect_daemon_socket((dir + "/Corv_schedd_stream").c_str(), settings, error);
        EXPECT_GE(fd, 0) << error.data();
        if (fd < 0) return kNoAnswer;
        FileDesc desc(fd);
        CvStream s(&desc, XDR_ENCODE);
        // Bounds the wait for an answer, so an order that gets none ends in kNoAnswer instead of a
        // hang.
        s.set_timeout(test_support::scaledMs(10000));
        TransactionHeader header;
        header.route = make_route_flag(FairShareOrderCmd, CV_XactCM, 3);
        header.host = official_hostname();
        bool sent = header.encode(s) && s.route(kind);
        // Only a restore carries more than the kind: a table name, a count and that many records.
        // Kinds 0 and 7 send the bare integer.
        if (kind == 1) {
            string table("restored");
            int count = static_cast<int>(records.size());
            sent = sent && s.route(table) && s.route(count);
            for (const Record& r : records) {
                // Copied into locals because route() takes variables it can also decode into, as
                // it does with the ack below, and the records are const.
                string name(r.name.c_str());
                int type = r.type, index = -1;
                double cpu = r.cpu, qzu = 0;
                long stamp = 1700000000;
                sent = sent && s.route(name) && s.route(type) && s.route(index) && s.route(cpu) && s.route(qzu) &&
                       s.route(stamp);
            }
        }
        // The record has to be ended and sent before the stream turns to decoding, or the schedd
        // would still be waiting for the rest.
        if (!sent || !s.endofrecord(TRUE)) return kNoAnswer;
        s.decode();
        int ack = kNoAnswer;
        return s.route(ack) ? ack : kNoAnswer;
    }
    std::unique_ptr<PeerKit> cm;
    std::string schedd;
};

TEST_F(ScheddFairShareOrderTest, ARestoreIsReportedBackAndAResetEmptiesTheHistory) {
    const pid_t pid = startSchedd();
    EXPECT_EQ(order(1, {{"ann", 0, 5000.5}, {"grp", 1, 20.0}}), 1);
    auto data = cm->waitFor(SendFairShareDataCmd, test_support::scaledMs(10000));
    ASSERT_NE(data, nullptr) << log("ScheddLog");
    plain_xdr::Reader r(data->payload.bytes);
    std::string table, name;
    int count = -1, type = -1;
    ASSERT_TRUE(r.text(table) && r.integer(count));
    // Two records went in, so two must come back, with ann's first.
    EXPECT_EQ(count, 2);
    ASSERT_TRUE(r.text(name) && r.integer(type));
    EXPECT_EQ(name, "ann");
    EXPECT_EQ(type, 0);

    EXPECT_EQ(order(0, {}), 1);
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", "Corv_schedd: the fair-share history is reset.")) << log("ScheddLog");
    // kNoAnswer also stands for a failed connection or send, so the log line checked next proves
    // that the order arrived and was dropped.
    EXPECT_EQ(order(7, {}), kNoAnswer);
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", "Corv_schedd: a malformed fair-share order is dropped."));
    // Only the restore was reported.
    size_t reports = 0;
    // Counted after both log lines, when the reset and the malformed order have been handled;
    // received() still includes the report taken by waitFor, hence 1.
    for (auto& t : cm->received()) reports += t->code == SendFairShareDataCmd ? 1 : 0;
    EXPECT_EQ(reports, 1u);
}

}  // namespace
