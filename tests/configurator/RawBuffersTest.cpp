/*
 * Runs the configurator as a child process and checks the raw buffer form of a configuration in
 * both directions: what `-r` writes for a parent, and what a refresh accepts from a configuration
 * server. The server tests capture the buffers of a `-r` run in their SetUp and replay them, whole
 * or altered, as replies from a PeerKit inside the test process. That capture has to come before
 * the master file is switched from the local configuration to the server, because the buffers are
 * made from the local files.
 */
#include <arpa/inet.h>

#include <memory>

#include "config/ConfigSegmentForm.h"
#include "config/ConfigStringContainer.h"
#include "config/CvConfig.h"
#include "configurator/ConfiguratorFixture.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "PeerKit.h"
#include "util/OfficialHostname.h"

namespace {

using Buffers = std::vector<std::vector<char>>;

// The two records a parent reads from `-r`: the count, then the buffers.
bool readRawRecords(const std::string& bytes, int& count, Buffers& buffers) {
    CvStream in(bytes.data(), bytes.size());
    // The count is a record of its own, so the stream has to step to the next record before the
    // first buffer is read.
    if (!in.route(count) || !in.skiprecord()) return false;
    for (int i = 0; i < count; ++i) {
        // Starting from a null pointer, route allocates the bytes; they are copied into `buffers`
        // and freed here.
        datum d{nullptr, 0};
        if (!in.route(&d)) return false;
        buffers.emplace_back(d.dptr, d.dptr + d.dsize);
        std::free(d.dptr);
    }
    // A count of 0 also ends here with true and no buffers, so a caller that indexes must check
    // the count as well.
    return true;
}

// Names keep the order of raw.stanzas, so the expected lists below follow the admin file (default,
// batch, fast) and are not sorted as the `-D` display is.
std::vector<std::string> stanzaNames(const RawConfig& raw, const char* type) {
    std::vector<std::string> names;
    for (const ConfigStanza& s : raw.stanzas)
        if (s.type == type) names.push_back(s.name.data());
    return names;
}

TEST_F(ConfiguratorFixture, AParentReadsTheEightRawBuffersAlsoWhenTheSegmentIsCurrent) {
    useMultiConfiguration();
    ASSERT_EQ(run({}).code, 0);
    const uint64_t generation = writeGeneration(seedKey(1));
    const RunResult r = run({"-r"});
    ASSERT_EQ(r.code, 0) << r.errors;
    int count = 0;
    Buffers buffers;
    // Only standard output is decoded; r.output would have the standard error text appended to the
    // binary records.
    ASSERT_TRUE(readRawRecords(r.out, count, buffers));
    ASSERT_EQ(count, 8);
    std::vector<std::pair<CV_Type, std::vector<char>>> typed;
    for (int b = 0; b < kConfigBufferCount; ++b) typed.emplace_back(config_buffer_type(b), buffers[b]);
    RawConfig raw;
    string why;
    ASSERT_TRUE(decode_config_buffers(typed, raw, why)) << why.data();
    EXPECT_EQ(stanzaNames(raw, "class"), (std::vector<std::string>{"default", "batch", "fast"}));
    EXPECT_EQ(stanzaNames(raw, "machine_group"), (std::vector<std::string>{"default", "rack1", "rack2"}));
    ConfigStringContainer statements, expressions;
    ASSERT_TRUE(decode_config_strings(buffers[6], statements));
    ASSERT_TRUE(decode_config_strings(buffers[7], expressions));
    // Index 2 is the third statement of kMultiConfig. MACHPRIO, the fourth, is an expression and
    // so arrives in the other container, as its single entry.
    EXPECT_EQ(std::string(statements.statementKeys[2].data()), "SCHEDULER_TYPE");
    ASSERT_EQ(expressions.exprKeys.size(), 1);
    EXPECT_EQ(std::string(expressions.exprValues[0].data()), "0 - (LoadAvg)");
    EXPECT_EQ(writeGeneration(seedKey(1)), generation);
}

// XDR bytes of a server's reply: the ack, and with 0 the count and the
// buffers.
struct ReplyBytes {
    std::vector<unsigned char> bytes;
    ReplyBytes& integer(int v) {
        // XDR integers are four bytes, high byte first: 8 becomes 00 00 00 08 and -1 becomes ff ff
        // ff ff.
        const uint32_t n = htonl(static_cast<uint32_t>(v));
        const auto* p = reinterpret_cast<const unsigned char*>(&n);
        bytes.insert(bytes.end(), p, p + 4);
        return *this;
    }
    // Appends an XDR opaque: length, bytes, then zeros up to a multiple of four. Five bytes of
    // data take 4 + 5 + 3 = 12. Padding by the total size works because each earlier item also
    // ended on such a multiple.
    ReplyBytes& buffer(const std::vector<char>& b) {
        integer(static_cast<int>(b.size()));
        bytes.insert(bytes.end(), b.begin(), b.end());
        while (bytes.size() % 4) bytes.push_back(0);
        return *this;
    }
};

class ConfigServer : public ConfiguratorFixture {
protected:
    void SetUp() override {
        ConfiguratorFixture::SetUp();
        // GTEST_SKIP in the base SetUp returns from that function only; without this check the
        // code below would go on and write to an /etc that is not private.
        if (IsSkipped()) return;
        const char* munge = getenv("CORV_MUNGE_SOCKET");
        if (!munge || !*munge) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set";
        useMultiConfiguration();
        // The buffers a real configuration gives, from the configurator.
        const RunResult r = run({"-r"});
        int count = 0;
        ASSERT_TRUE(r.code == 0 && readRawRecords(r.out, count, served)) << r.errors;
        // Removes the segments, so that each test starts without one and its refresh has to ask
        // the server.
        ASSERT_EQ(run({"-d"}).code, 0);
        port = kit->listenTcp(0);
        ASSERT_GT(port, 0);
        // The server by this host's name, reached on the kit's address.
        const std::string name = official_hostname().data();
        // Put first, so that this address is found before an entry the file may already have for
        // the name. The old text is read before writeText opens and truncates the file.
        writeText("/etc/hosts", "127.0.0.1 " + name + "\n" + readText("/etc/hosts"));
        writeText("/etc/services", readText("/etc/services") + "MasterConfigService " + std::to_string(port) + "/tcp\n");
        writeMaster("CorvConfigServers = " + name + "\n");
    }
    void TearDown() override {
        // The kit goes first, since the base TearDown clears the machine table, which holds the
        // kits' own entries.
        kit.reset();
        ConfiguratorFixture::TearDown();
    }

    Buffers served;
    std::unique_ptr<PeerKit> kit = std::make_unique<PeerKit>(CV_XactMaster);
    int port = 0;
};

TEST_F(ConfigServer, TheConfigurationComesFromTheServersBuffers) {
    // A class buffer that holds only its end element: no class but the default.
    RawConfig classless;
    ConfigErrors errors;
    ASSERT_EQ(read_config_file(config.c_str(), classless, errors), 0);
    std::erase_if(classless.stanzas, [](const ConfigStanza& s) { return s.type == "class"; });
    Buffers six;
    string why;
    ASSERT_TRUE(encode_config_buffers(classless, 0xDA00004F, six, why));
    ReplyBytes reply;
    reply.integer(0).integer(8).buffer(six[0]);
    // Only buffer 0 is replaced; the other seven are the captured ones, so the classes alone
    // differ from the local files.
    for (int b = 1; b < 8; ++b) reply.buffer(served[b]);
    kit->onCode(RawCfgCmd, PeerReply::rawRecord(reply.bytes));
    const RunResult r = run({});
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_NE(kit->waitFor(RawCfgCmd, 5000), nullptr);
    EXPECT_EQ(segments()[seedKey(1)], 0744);
    ConfigErrors load_errors;
    ASSERT_EQ(CvConfig::load_configuration(string(""), load_errors), 1) << load_errors.text().data();
    CvConfig* batch = CvConfig::find_stanza(string("batch"), CV_ClassType);
    // The local admin file does define batch, so its absence shows that the classes came from the
    // server; carol shows that the untouched buffers arrived too.
    EXPECT_EQ(batch, nullptr);
    if (batch) batch->rel_ref("test");
    CvConfig* carol = CvConfig::find_stanza(string("carol"), CV_UserType);
    EXPECT_NE(carol, nullptr);
    if (carol) carol->rel_ref("test");
    CvConfig::clear_configuration();
}

TEST_F(ConfigServer, AServerThatCannotServeFailsTheRead) {
    struct Case {
        const char* what;
        ReplyBytes reply;
        const char* says;
    };
    // Well formed, with a count that matches its contents; only the number of buffers is wrong.
    ReplyBytes seven;
    seven.integer(0).integer(7);
    for (int b = 0; b < 7; ++b) seven.buffer(served[b]);
    const Case cases[] = {
        {"no database behind the server", ReplyBytes().integer(-1),
         "Failed to read configuration data from raw configuration buffers"},
        {"seven buffers", seven, "Failed to read configuration data from raw configuration buffers"},
    };
    for (const Case& c : cases) {
        kit->onCode(RawCfgCmd, PeerReply::rawRecord(c.reply.bytes));
        const RunResult r = run({});
        EXPECT_EQ(r.code, 8) << c.what << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.what << r.output;
        EXPECT_NE(kit->waitFor(RawCfgCmd, 5000), nullptr) << c.what;
        // operator[] gives mode 0 for an absent key, so this passes with no segment as well as
        // with one that lacks the mode of a finished refresh.
        EXPECT_NE(segments()[seedKey(1)], 0744) << c.what;
        EXPECT_TRUE(lockIsFree(seedKey(1))) << c.what;
    }
    writeText("/etc/services", readText("/etc/services") + "# moved\n");
    // The .invalid domain is reserved and never resolves, so this case fails before any server is
    // reached.
    writeMaster("CorvConfigServers = no-such-host.invalid\n");
    const RunResult none = run({});
    EXPECT_EQ(none.code, 8);
    EXPECT_NE(none.output.find("No Corvane daemon is available on the configuration hosts"), std::string::npos)
        << none.output;
}

}  // namespace

namespace {

// -d withdraws the host's registration from the configuration server
// (an empty request) before it removes the segments.
TEST_F(ConfigServer, DeletionDeregistersTheHostFromTheServer) {
    ReplyBytes reply;
    reply.integer(0).integer(8);
    for (int b = 0; b < 8; ++b) reply.buffer(served[b]);
    kit->onCode(RawCfgCmd, PeerReply::rawRecord(reply.bytes));
    // A refresh from the server first, so that the deletion has a segment to remove.
    ASSERT_EQ(run({}).code, 0);
    ASSERT_EQ(segments().size(), 1u);
    const RunResult r = run({"-d"});
    EXPECT_EQ(r.code, 0) << r.output;
    auto sent = kit->waitFor(DeregisterHostCmd, 5000);
    ASSERT_NE(sent, nullptr);
    EXPECT_TRUE(sent->payload.bytes.empty());
    EXPECT_EQ(sent->user, "root");
    EXPECT_TRUE(segments().empty());
}

}  // namespace
