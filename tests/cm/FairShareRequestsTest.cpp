// The fair-share order and query through the central manager's own
// listener, from child processes running as an administrator (root) or not
// (nobody). The contributing schedds are node2, node3 and node4, whose
// schedd queues lead to one recording peer kit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FairShare/FairShareData.h"
#include "FairShare/FairShareHashtable.h"
#include "fairshare/cmFairShare.h"
#include "job/CvFairShareParms.h"
#include "job/QueryParms.h"
#include "JobControlFixture.h"
#include "support/PlainXdr.h"
#include "thread/LockTrace.h"

namespace {

using job_control::kNoReply;

// The answer of a fair-share query.
struct Answer {
    int entries = kNoReply;
    int total = -1, interval = -1;
    std::vector<std::string> names;
    std::vector<int> types, allocated, used, qz_used;
    int ending = kNoReply;
};

std::string contents(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FairShareFixture : public job_control::JobControlFixture {
protected:
    virtual std::string settings() {
        return "SCHEDULER_TYPE = BACKFILL\nFAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 24\n";
    }
    std::string extraConfig() override {
        return "ADMINISTRATOR_LIST = root\n" + settings() +
               "machine node3 {\n}\nmachine node4 {\n}\nuser ann {\nFAIR_SHARES = 10\n}\n";
    }
    void SetUp() override {
        JobControlFixture::SetUp();
        if (!orders) return;
        orders->onCode(FairShareOrderCmd, PeerReply::acknowledge(0));
        for (const char* name : {"node2", "node3", "node4"}) {
            auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
            ASSERT_NE(m, nullptr);
            schedds.push_back(m);
            setScheddState(m, 0);
            MachineQueue* q = machine_queue(m, MachineQueue::SCHEDD_QUEUE);
            q->setTarget({"127.0.0.1"}, 1, string((dir + "/schedd-orders").c_str()));
            q->setRetryDelay(1);
            q->setTimeout(2000);
        }
    }
    void TearDown() override {
        for (cmMachine* m : schedds) m->rel_ref(nullptr);
        JobControlFixture::TearDown();
    }
    cmFairShareHashtable& table() { return *daemon->globalCMFairShareHashtable; }
    // The number of records, read under the table's lock the daemon's
    // threads change it under.
    int records() {
        table().lockRead("test");
        const int n = table().count();
        table().unlock("test");
        return n;
    }
    // Under the machine's lock, which the daemon reads it under.
    static void setScheddState(cmMachine* m, int state) {
        lockMachineWrite(m->machine_lock(), m->name.data(), "test", __LINE__);
        m->schedd_state = state;
        unlockMachine(m->machine_lock(), m->name.data(), "test", __LINE__);
    }
    // `schedd` sent the usage of ann.
    void contribute(const char* schedd, double cpu) {
        FairShareHashtable sent("sent");
        auto* record = new FairShareData(string("ann"), cpu, time(nullptr) - 10, 0, 1, 0.0);
        sent.do_insert(record, "test");
        table().receiveNewData(string(schedd), &sent, "test");
        sent.do_clear("test");
    }
    int order(const char* user, int operation, const std::string& dir_name, const std::string& file) {
        CvFairShareParms p;
        p.operation = operation;
        p.savedir = dir_name.c_str();
        p.savefile = file.c_str();
        return ask(user, FairShareOrderCmd, p);
    }
    Answer query(const char* user, int flags, std::vector<std::string> users = {}) {
        QueryParms p(CMD_FROM_USER);
        p.setFlag(flags);
        for (auto& u : users) p.user_list.insert(string(u.c_str()));
        const std::string reply = ask_from_child(job_control::uid_of(user), socket_path, QueryFairShareCmd, p, 231,
                                                 relay_one_record);
        Answer a;
        CvStream in(reply.data(), reply.size());
        if (!in.route(a.entries)) return a;
        if (a.entries >= 0) {
            int when = 0;
            if (!in.route(when) || !in.route(a.total) || !in.route(a.interval)) return a;
            if (!readNames(in, a.names) || !readInts(in, a.types) || !readInts(in, a.allocated) ||
                !readInts(in, a.used) || !readInts(in, a.qz_used))
                return a;
        }
        Element* ending = nullptr;
        if (Element::route_decode(in, ending)) ending->to_int(a.ending);
        discard_new_element(ending);
        return a;
    }
    static bool readInts(CvStream& in, std::vector<int>& into) {
        int n = 0;
        if (!in.route(n) || n < 0) return false;
        into.resize(n);
        for (int& v : into)
            if (!in.route(v)) return false;
        return true;
    }
    static bool readNames(CvStream& in, std::vector<std::string>& into) {
        int n = 0;
        if (!in.route(n) || n < 0) return false;
        for (int i = 0; i < n; ++i) {
            string s;
            if (!in.route(s)) return false;
            into.emplace_back(s.data());
        }
        return true;
    }
    // The orders received so far: 1 restore (with its record count), 0 reset.
    std::vector<std::pair<int, int>> received() {
        std::vector<std::pair<int, int>> got;
        for (auto& t : orders->received()) {
            if (t->code != FairShareOrderCmd) continue;
            plain_xdr::Reader r(t->payload.bytes);
            int kind = -1, count = -1;
            std::string name;
            r.integer(kind);
            if (kind == 1 && r.text(name)) r.integer(count);
            got.emplace_back(kind, count);
        }
        return got;
    }
    std::vector<cmMachine*> schedds;
};

class FairShareRequestsTest : public FairShareFixture {};

class FairShareRequestsHoldAndDeferTest : public FairShareFixture {
protected:
    std::string settings() override {
        return "SCHEDULER_TYPE = HOLD_AND_DEFER\nFAIR_SHARE_TOTAL_SHARES = 100\n";
    }
};

class FairShareRequestsOffTest : public FairShareFixture {
protected:
    std::string settings() override { return "SCHEDULER_TYPE = BACKFILL\nFAIR_SHARE_TOTAL_SHARES = 0\n"; }
};

// Who may order what, and what a save, a reset and a restore leave.
TEST_F(FairShareRequestsTest, SaveResetAndRestore) {
    EXPECT_EQ(order("nobody", FAIR_SHARE_RESET, "", ""), -41);
    served("API_NO_PERMISSION: nobody is not a Corvane administrator.");

    // Saves: refused places, then one that is written at mode 0600.
    contribute("node2", 5000);
    const struct {
        const char* what;
        std::string dir_name, file;
        const char* line;
    } refused[] = {
        {"no directory", "", "fs.save", "savedir is not specified."},
        {"no file", dir, "", "savefile is not generated."},
        {"a relative directory", "tmp", "fs.save", "is not a plain file name in an absolute directory."},
        {"a climbing directory", dir + "/../x", "fs.save", "is not a plain file name in an absolute directory."},
        {"a path for a name", dir, "sub/fs.save", "is not a plain file name in an absolute directory."},
        {"a directory without rights", "/proc/1", "fs.save", "Failed to open"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const size_t warnings = sink.count("FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE");
        EXPECT_EQ(order("root", FAIR_SHARE_SAVE, c.dir_name, c.file), -43);
        EXPECT_TRUE(logged(c.line)) << sink.text();
        EXPECT_EQ(sink.count("FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE"), warnings + 1);
    }
    // An existing file or a link at the name is not written through.
    std::ofstream(dir + "/taken.save") << "kept\n";
    ASSERT_EQ(symlink((dir + "/taken.save").c_str(), (dir + "/link.save").c_str()), 0);
    for (const char* name : {"taken.save", "link.save"}) {
        EXPECT_EQ(order("root", FAIR_SHARE_SAVE, dir, name), -43) << name;
        EXPECT_EQ(contents(dir + "/taken.save"), "kept\n");
    }
    ASSERT_EQ(order("root", FAIR_SHARE_SAVE, dir, "fs.save"), 0);
    // A save file is restored only once its time is in the past. The time
    // is the daemon's clock, read here after the save: time() may still
    // give the second before for a few milliseconds after the second turns.
    const int64_t saved = cmFairShare::now();
    struct stat st {};
    ASSERT_EQ(stat((dir + "/fs.save").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(records(), 1);

    // A reset with a contributing schedd down changes nothing.
    contribute("node3", 2000);
    contribute("node4", 1000);
    setScheddState(schedds[2], cmMachine::SCHEDD_STATE_DOWN);
    EXPECT_EQ(order("root", FAIR_SHARE_RESET, "", ""), -38);
    served("1 Schedd machines known to the CM is down.");
    EXPECT_EQ(records(), 1);
    setScheddState(schedds[2], 0);

    // Restores that cannot be read change nothing either (the save file
    // itself could be restored by now).
    ASSERT_TRUE(eventually([&] { return cmFairShare::now() > saved; }));
    const std::string link = dir + "/fs.link";
    ASSERT_EQ(symlink((dir + "/fs.save").c_str(), link.c_str()), 0);
    std::ofstream(dir + "/bad.save") << "not a save file\n";
    for (const std::string& path : {std::string("fs.save"), link, dir + "/none.save", dir + "/bad.save", dir})
        EXPECT_EQ(order("root", FAIR_SHARE_RESET, "", path), -42) << path;
    EXPECT_EQ(records(), 1);
    EXPECT_TRUE(received().empty());

    // A restore: the table empties, one schedd gets the restored table and
    // the two others a reset.
    ASSERT_EQ(order("root", FAIR_SHARE_RESET, "", dir + "/fs.save"), 0) << sink.text();
    EXPECT_EQ(records(), 0);
    ASSERT_TRUE(eventually([&] { return received().size() == 3; })) << sink.text();
    std::vector<std::pair<int, int>> got = received();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{0, -1}, {0, -1}, {1, 1}}));
}

// The query: the refusals, an empty table, names asked for and every
// record.
TEST_F(FairShareRequestsTest, QueryAnswers) {
    Answer refused = query("nobody", QUERY_ALL);
    EXPECT_EQ(refused.entries, -41);
    EXPECT_EQ(refused.ending, 0);

    Answer empty = query("root", QUERY_ALL);
    EXPECT_EQ(empty.entries, 0);
    EXPECT_EQ(empty.total, 100);
    EXPECT_EQ(empty.interval, 24);
    EXPECT_TRUE(empty.names.empty() && empty.types.empty() && empty.allocated.empty() && empty.used.empty() &&
                empty.qz_used.empty());
    EXPECT_EQ(empty.ending, 1);

    Answer unknown = query("root", 0, {"carl"});
    ASSERT_EQ(unknown.entries, 1);
    EXPECT_EQ(unknown.names, std::vector<std::string>{"carl"});
    EXPECT_EQ(unknown.types, std::vector<int>{0});
    EXPECT_EQ(unknown.used, std::vector<int>{0});

    contribute("node2", 5000);
    Answer all = query("root", QUERY_ALL);
    ASSERT_EQ(all.entries, 1);
    EXPECT_EQ(all.names, std::vector<std::string>{"ann"});
    EXPECT_EQ(all.allocated, std::vector<int>{10});
    EXPECT_EQ(all.ending, 1);
}

TEST_F(FairShareRequestsHoldAndDeferTest, RefusedWithoutTheBackfillScheduler) {
    EXPECT_EQ(order("root", FAIR_SHARE_RESET, "", ""), -39);
    served("API_NOT_SUPPORTED: Fair Share Scheduling does not support the");
    EXPECT_EQ(query("root", QUERY_ALL).entries, -39);
    EXPECT_EQ(query("nobody", QUERY_ALL).entries, -41);
}

TEST_F(FairShareRequestsOffTest, RefusedWithFairShareOff) {
    EXPECT_EQ(order("root", FAIR_SHARE_SAVE, dir, "fs.save"), -40);
    served("API_NOT_ENABLED: Fair Share Scheduling is not turned on.");
    EXPECT_EQ(query("root", QUERY_ALL).entries, -40);
}

}  // namespace
