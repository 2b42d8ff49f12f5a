// What the schedd charges for fair share: each machine's part of a step,
// when it ends, charges the job's owner and its group the seconds from the
// step's dispatch; the history goes to the central manager after the
// change, carrying what a restore order gave; nothing is charged or sent
// while fair share is off.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "util/FileDesc.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "fwork/RouteWords.h"
#include "fwork/TransactionHeader.h"
#include "security/DaemonSocket.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "job/JobStep.h"
#include "job/Node.h"
#include "job/SubmitCall.h"
#include "PeerKit.h"
#include "peers/DaemonFixture.h"
#include "support/Bounds.h"
#include "support/PlainXdr.h"

namespace {

// One record of the schedd's fair-share data as the central manager reads it.
struct Usage {
    int type = -1;
    double cpu = -1;
    long stamp = 0;
};
using UsageTable = std::map<std::string, Usage>;   // by "USER_name" / "GROUP_name"

bool read_double(plain_xdr::Reader& in, double& v) {
    int hi = 0, lo = 0;
    if (!in.integer(hi) || !in.integer(lo)) return false;
    const uint64_t bits = (static_cast<uint64_t>(static_cast<uint32_t>(hi)) << 32) | static_cast<uint32_t>(lo);
    std::memcpy(&v, &bits, sizeof v);
    return true;
}

bool read_table(const std::vector<unsigned char>& bytes, UsageTable& table) {
    plain_xdr::Reader in(bytes);
    std::string name;
    int count = -1;
    if (!in.text(name) || !in.integer(count)) return false;
    for (int i = 0; i < count; ++i) {
        Usage u;
        int index = 0, hi = 0, lo = 0;
        double qzu = 0;
        if (!in.text(name) || !in.integer(u.type) || !in.integer(index) || !read_double(in, u.cpu) ||
            !read_double(in, qzu) || !in.integer(hi) || !in.integer(lo))
            return false;
        u.stamp = (static_cast<long>(hi) << 32) | static_cast<uint32_t>(lo);
        table[(u.type == 0 ? "USER_" : "GROUP_") + name] = u;
    }
    return in.left() == 0;
}

class ScheddFairShareTest : public peer_test::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        schedd = program("peers/schedd/Corv_schedd");
        ASSERT_EQ(access(schedd.c_str(), X_OK), 0) << schedd;
        chmod(dir.c_str(), 0755);
    }
    void TearDown() override {
        cm.reset();
        CvConfig::clear_configuration();
        unsetenv("CORV_CONFIG");
        DaemonFixture::TearDown();
        Machine::clear_machine_table();
    }
    void startWith(const std::string& fair_share) {
        useConfiguration("MACHINE_UPDATE_INTERVAL = 3600\n" + fair_share);
        cm = std::make_unique<PeerKit>(CV_XactCM);
        ASSERT_EQ(cm->listenUnix(dir + "/Corv_negotiator_stream"), 0);
        for (unsigned int code : {JobNewCmd, JobStartedCmd, JobCompletedCmd, JobRemovedCmd, JobVacatedCmd})
            cm->onCode(code, PeerReply::acknowledge(1));
        cm->onCode(SendFairShareDataCmd, PeerReply::acknowledge(1));
        pid = start(schedd, {"Corv_schedd", "-f", "-c", dir});
        ASSERT_TRUE(waitForLog(pid, "ScheddLog", "Corv_schedd: started, 2 listeners open.")) << log("ScheddLog");
    }
    int submit(const std::string& keywords) {
        const std::string path = dir + "/job.cmd";
        std::ofstream(path) << "#!/bin/sh\n" << keywords << "#@ executable = /bin/true\n#@ initialdir = " << dir
                            << "\n#@ queue\n";
        const int number = peer_test::submit_job_file(path);
        EXPECT_NE(cm->waitFor(JobNewCmd, test_support::scaledMs(20000)), nullptr) << log("ScheddLog");
        return number;
    }
    static std::string stepId(int job) { return std::string(official_hostname().data()) + "." + std::to_string(job) + ".0"; }

    // One transaction as the central manager or a startd sends it; its int answer.
    int ackOf(unsigned int code, const std::function<bool(CvStream&)>& payload) {
        SecuritySettings settings;
        string error;
        const int fd = connect_daemon_socket((dir + "/Corv_schedd_stream").c_str(), settings, error);
        EXPECT_GE(fd, 0) << error.data();
        if (fd < 0) return -1;
        FileDesc desc(fd);
        CvStream s(&desc, XDR_ENCODE);
        s.set_timeout(test_support::scaledMs(10000));
        TransactionHeader header;
        header.route = make_route_flag(code, CV_XactCM, 3);
        header.host = official_hostname();
        if (!header.encode(s) || !payload(s) || !s.endofrecord(TRUE)) return -1;
        s.decode();
        int ack = -1;
        return s.route(ack) ? ack : -1;
    }
    // The start order of the job's step dispatched at `dispatch` on
    // `machines` (one task each, one node).
    int startOrder(int job, long dispatch, const std::vector<std::string>& machines) {
        return ackOf(JobStartCmd, [&](CvStream& s) {
            auto* step = new JobStep;
            step->id(string(stepId(job).c_str()));
            step->dispatchTime(static_cast<int>(dispatch));
            auto* node = new Node;
            for (const std::string& m : machines) node->addMachine(string(m.c_str()), 1);
            step->addNode(node);
            string id(stepId(job).c_str());
            s.set_route_flag(0x32000000u | JobStartCmd);
            const bool ok = s.route(id) && s.route(static_cast<Element&>(*step));
            discard_new_element(step);
            return ok;
        });
    }
    // A starter's line from `machine`, as its startd passes it on.
    int stepLine(int job, const std::string& machine, const std::string& line) {
        return ackOf(JobStatusCmd, [&](CvStream& s) {
            string step(stepId(job).c_str()), from(machine.c_str()), text(line.c_str());
            return s.route(step) && s.route(from) && s.route(text);
        });
    }
    // The central manager's restore order with one user record.
    int restore(const std::string& user, double cpu, long stamp) {
        return ackOf(FairShareOrderCmd, [&](CvStream& s) {
            int kind = 1, count = 1, type = 0, index = -1;
            double qzu = 0;
            string table("restored"), name(user.c_str());
            return s.route(kind) && s.route(table) && s.route(count) && s.route(name) && s.route(type) &&
                   s.route(index) && s.route(cpu) && s.route(qzu) && s.route(stamp);
        });
    }
    bool nextData(UsageTable& table) {
        auto t = cm->waitFor(SendFairShareDataCmd, test_support::scaledMs(20000));
        table.clear();
        return t && read_table(t->payload.bytes, table);
    }
    int dataSent() {
        int n = 0;
        for (auto& t : cm->received()) n += t->code == SendFairShareDataCmd;
        return n;
    }
    static std::string owner() { return getpwuid(geteuid())->pw_name; }

    std::unique_ptr<PeerKit> cm;
    std::string schedd;
    pid_t pid = -1;
};

constexpr const char* kFairShareOn = "FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 1\n";

// Each machine's end charges the seconds since the dispatch: a step that
// held two machines for 100 s is charged 200 s, and its group alike; a
// vacated part is charged as an ended one; a part that ends before its
// dispatch time (clocks apart) charges nothing, not a negative time.
TEST_F(ScheddFairShareTest, EachMachinesEndChargesTheOwnerAndTheGroupTheSecondsSinceTheDispatch) {
    startWith(kFairShareOn);
    ASSERT_FALSE(HasFatalFailure());
    const std::string here = official_hostname().data();
    struct Row {
        const char* what;
        const char* keywords;
        std::vector<std::string> machines;
        long ago;
        const char* end;   // each machine's end line
        double charged;    // seconds added to the user and the group
    };
    const std::vector<Row> rows = {
        {"dispatched in the future", "", {here}, -100, "exited 0", 0},
        {"one machine", "", {here}, 100, "exited 0", 100},
        {"two machines", "#@ job_type = parallel\n#@ node = 2\n", {here, "elsewhere.example"}, 100, "exited 0", 200},
        {"vacated", "", {here}, 50, "vacated", 50},
    };
    const std::string user_key = "USER_" + owner();
    double expected = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const int job = submit(row.keywords);
        const long dispatch = time(nullptr) - row.ago;
        ASSERT_EQ(startOrder(job, dispatch, row.machines), 1) << log("ScheddLog");
        ASSERT_EQ(stepLine(job, row.machines[0], "started 1"), 1);
        for (const std::string& machine : row.machines)
            ASSERT_EQ(stepLine(job, machine, row.end), 1) << log("ScheddLog");
        expected += row.charged;
        if (row.charged == 0) continue;   // the next row's total shows it
        // Ends close together may ride in one report: read them up to the one
        // that carries this row's last charge (a second or two may pass
        // between the dispatch and each end).
        const double slack = 3.0 * static_cast<double>(row.machines.size());
        UsageTable table;
        while (nextData(table) && table[user_key].cpu < expected - slack) {
        }
        ASSERT_TRUE(table.count(user_key)) << log("ScheddLog");
        const Usage user = table[user_key];
        EXPECT_NEAR(user.cpu, expected, slack);
        EXPECT_EQ(user.type, 0);
        EXPECT_GE(user.stamp, dispatch);
        ASSERT_TRUE(table.count("GROUP_No_Group")) << log("ScheddLog");
        EXPECT_EQ(table["GROUP_No_Group"].type, 1);
        EXPECT_NEAR(table["GROUP_No_Group"].cpu, user.cpu, 1e-6);
        expected = user.cpu;
    }
}

// A restore replaces the history; a charge after it adds to the restored
// record, decayed to the charge's time.
TEST_F(ScheddFairShareTest, AChargeAfterARestoreAddsToTheRestoredRecord) {
    startWith(kFairShareOn);
    ASSERT_FALSE(HasFatalFailure());
    const long stamp = time(nullptr) - 1200;   // one time constant at an interval of one hour
    ASSERT_EQ(restore(owner(), 1000.0, stamp), 1);
    UsageTable table;
    ASSERT_TRUE(nextData(table)) << log("ScheddLog");
    EXPECT_NEAR(table["USER_" + owner()].cpu, 1000.0, 1e-9);

    const int job = submit("");
    ASSERT_EQ(startOrder(job, time(nullptr) - 10, {official_hostname().data()}), 1);
    ASSERT_EQ(stepLine(job, official_hostname().data(), "exited 0"), 1);
    ASSERT_TRUE(nextData(table)) << log("ScheddLog");
    const Usage u = table["USER_" + owner()];
    const double decayed = 1000.0 * std::exp(-static_cast<double>(u.stamp - stamp) / 1200.0);
    EXPECT_NEAR(u.cpu, decayed + 10, 3.0);
    EXPECT_LT(u.cpu, 1000.0) << "the restored usage fades before the charge is added";
}

// With fair share off an ended step charges nothing: the first data the
// schedd sends is a restore's, which went after the step's end.
TEST_F(ScheddFairShareTest, NothingIsChargedOrSentWhileFairShareIsOff) {
    startWith("");
    ASSERT_FALSE(HasFatalFailure());
    const int job = submit("");
    ASSERT_EQ(startOrder(job, time(nullptr) - 100, {official_hostname().data()}), 1);
    ASSERT_EQ(stepLine(job, official_hostname().data(), "exited 0"), 1);
    ASSERT_NE(cm->waitFor(JobCompletedCmd, test_support::scaledMs(20000)), nullptr) << log("ScheddLog");
    ASSERT_EQ(restore("someone", 5.0, time(nullptr) - 1), 1);
    UsageTable table;
    ASSERT_TRUE(nextData(table)) << log("ScheddLog");
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.count("USER_someone"), 1u);
    EXPECT_EQ(dataSent(), 1);
}

}  // namespace
