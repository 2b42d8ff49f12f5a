// cvckpt as a program: its command line (refused before any request), and
// its outcome against a peer kit listening on the schedd's Unix socket,
// which records the request and answers as the test tells it. The
// checkpoint through the real daemons is tests/e2e/CheckpointEndToEndTest.
#include "JobControlProgramFixture.h"

namespace {

using job_control_programs::JobControlProgramTest;
using job_control_programs::Outcome;

const char* const kUsage = "Usage: cvckpt { -? | -H | -v | [-k|-u] [-r] [-q] <jobstep> }\n";

void put_int(std::vector<unsigned char>& b, int v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<unsigned char>(unsigned(v) >> shift));
}
void put_string(std::vector<unsigned char>& b, const std::string& s) {
    put_int(b, static_cast<int>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    while (b.size() % 4) b.push_back(0);
}
// The schedd's first answer: int answer, string text.
PeerReply answer(int value, const std::string& text) {
    std::vector<unsigned char> b;
    put_int(b, value);
    put_string(b, text);
    return PeerReply::rawRecord(b);
}

// The request's words: the step id, the kind and the wait flag.
struct Request {
    std::string step;
    int kind = -1;
    int wait = -1;
};
bool decode_request(const PeerTransaction& t, Request& r) {
    const std::vector<unsigned char>& b = t.payload.bytes;
    size_t at = 0;
    auto word = [&](int& v) {
        if (at + 4 > b.size()) return false;
        v = static_cast<int>((unsigned(b[at]) << 24) | (unsigned(b[at + 1]) << 16) | (unsigned(b[at + 2]) << 8) |
                             b[at + 3]);
        at += 4;
        return true;
    };
    int length = 0;
    if (!word(length) || length < 0 || at + static_cast<size_t>(length) > b.size()) return false;
    r.step.assign(reinterpret_cast<const char*>(b.data() + at), static_cast<size_t>(length));
    at += (static_cast<size_t>(length) + 3) / 4 * 4;
    return word(r.kind) && word(r.wait);
}

class CvckptProgramTest : public JobControlProgramTest {
protected:
    void SetUp() override {
        JobControlProgramTest::SetUp();
        if (IsSkipped()) return;
        // A kit keeps a connection until its time-out: a waiting command
        // that was sent no outcome ends then.
        kit = std::make_unique<PeerKit>(CV_XactSchedd, 3000);
        ASSERT_EQ(kit->listenUnix(dir + "/Corv_schedd_stream"), 0);
    }
    void TearDown() override {
        kit.reset();
        JobControlProgramTest::TearDown();
    }
    Request lastRequest() {
        Request r;
        std::shared_ptr<const PeerTransaction> last;
        for (auto& t : kit->received())
            if (t->code == CheckpointJobCmd) last = t;
        EXPECT_TRUE(last && decode_request(*last, r));
        return r;
    }
    size_t requests() { return kit->received().size(); }
    std::unique_ptr<PeerKit> kit;
};

// Refusals of the command line: nothing is sent, the usage line is printed
// (after 2512-038, which names the later option first) and the status is
// 255; -? anywhere, -H and -v end with 0 before anything else.
TEST_F(CvckptProgramTest, TheCommandLineIsCheckedBeforeAnyRequest) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* first;   // the start of the output
    };
    const Case cases[] = {
        {{"-k", "-u", "5.0"}, 255, "cvckpt: 2512-038 The -u option and the -k option are not compatible.\n"},
        {{"-u", "-k", "5.0"}, 255, "cvckpt: 2512-038 The -k option and the -u option are not compatible.\n"},
        {{}, 255, kUsage},
        {{"-q"}, 255, kUsage},
        {{"5.0", "6.0"}, 255, kUsage},
        {{"-x", "5.0"}, 255, kUsage},
        {{"-k", "5.0", "-?"}, 0, kUsage},
        {{"-?x"}, 0, kUsage},
        {{"-H"}, 0, kUsage},
    };
    for (const Case& c : cases) {
        const Outcome r = command("cvckpt", c.args, other_test_user());
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(r.out.rfind(c.first, 0), 0u) << r.out;
        if (c.status == 255 && std::string(c.first) != kUsage) {
            EXPECT_NE(r.out.find(kUsage), std::string::npos) << r.out;
        }
    }
    EXPECT_NE(command("cvckpt", {"-H"}).out.find("  -u  Puts the job step on user hold"), std::string::npos);
    const Outcome version = command("cvckpt", {"-v"});
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.out.find("cvckpt"), std::string::npos) << version.out;
    EXPECT_EQ(requests(), 0u);
}

// What the request carries: the step with this machine's name for a step
// typed without host (or with the short name), the kind and the wait flag.
TEST_F(CvckptProgramTest, TheRequestNamesTheFullStepTheKindAndTheWait) {
    kit->onCode(CheckpointJobCmd, answer(0, ""));
    const std::string shortName = host.substr(0, host.find('.'));
    struct Case {
        std::vector<std::string> args;
        std::string step;
        int kind;   // CkptType_t
        int wait;
    };
    const Case cases[] = {
        {{"-r", "7.1"}, host + ".7.1", 1, 0},
        {{"-r", "-k", shortName + ".7.1"}, host + ".7.1", 2, 0},
        {{"-r", "-u", "localhost.8.0"}, host + ".8.0", 3, 0},
        {{"-q", host + ".9.2"}, host + ".9.2", 1, 1},
    };
    for (const Case& c : cases) {
        command("cvckpt", c.args, other_test_user());
        const Request r = lastRequest();
        EXPECT_EQ(r.step, c.step);
        EXPECT_EQ(r.kind, c.kind) << c.step;
        EXPECT_EQ(r.wait, c.wait) << c.step;
    }
}

// The outcome table: -r with a taken request exits 0 at once; waiting, a
// schedd that took the request but sent no outcome gives 1 (silent under
// -q); a refusal is 2512-754 waiting, 2512-844 with -r (both also under
// -q), 255; no schedd at all is a failure too.
TEST_F(CvckptProgramTest, TheOutcomeAndTheStatusFollowTheSchedd) {
    const std::string step = host + ".7.0";
    const std::string refusal = "The user x may not checkpoint job step " + step + ".";
    struct Case {
        bool taken;
        std::vector<std::string> args;
        int status;
        std::string text;   // a line the output holds, "" for none
        bool silent;        // nothing else is printed
    };
    const Case cases[] = {
        {true, {"-r", "7.0"}, 0,
         "cvckpt: The cvckpt command will not wait for the checkpoint of job step 7.0 to complete before "
         "returning.\ncvckpt: Sending request for checkpoint of job step 7.0 to the schedd machine.\n",
         false},
        {true, {"-r", "-q", "7.0"}, 0, "", true},
        {true, {"7.0"}, 1,
         "cvckpt: The cvckpt command will wait for the results of the checkpoint operation on job step 7.0 before "
         "returning.\nCheckpoint of job step 7.0 completed. No status information is available.\n",
         false},
        {true, {"-q", "7.0"}, 1, "", true},
        {false, {"7.0"}, 255, "cvckpt: 2512-754 Checkpoint FAILED for job step 7.0, with the following error:\n" + refusal + "\n", false},
        {false, {"-q", "7.0"}, 255, "cvckpt: 2512-754 Checkpoint FAILED for job step 7.0, with the following error:\n" + refusal + "\n", true},
        {false, {"-r", "-q", "7.0"}, 255,
         "cvckpt: 2512-844 Initialization of checkpoint for job step 7.0 has been unsuccessful. \n " + refusal + " \n",
         true},
    };
    for (const Case& c : cases) {
        kit->onCode(CheckpointJobCmd, c.taken ? answer(0, "") : answer(1, refusal));
        const Outcome r = command("cvckpt", c.args, other_test_user());
        EXPECT_EQ(r.status, c.status) << r.out;
        if (c.silent) {
            EXPECT_EQ(r.out, c.text);
        } else {
            EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        }
    }
    kit.reset();
    const Outcome none = command("cvckpt", {"7.0"}, other_test_user());
    EXPECT_EQ(none.status, 255) << none.out;
    EXPECT_NE(none.out.find("2512-754 Checkpoint FAILED for job step 7.0, with the following error:\nThe schedd on " +
                            host + " cannot be reached."),
              std::string::npos)
        << none.out;
    const Outcome bad = command("cvckpt", {"-r", "x.y"}, other_test_user());
    EXPECT_EQ(bad.status, 255) << bad.out;
    EXPECT_NE(bad.out.find("2512-844"), std::string::npos) << bad.out;
}

}  // namespace
