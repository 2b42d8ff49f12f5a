/*
 * Checks the stream's link to a file descriptor, along with the small per-stream and per-thread
 * settings around it. Reads and writes pass through to the descriptor, and a missing descriptor, a
 * closed peer or a silent one must show as a failure rather than a block or a signal. Output is
 * buffered, so a write error may surface only when the record is ended.
 */
#include <gtest/gtest.h>

#include "support/LogCapture.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "lib/fwork/StreamTestSupport.h"
#include "sdo/PeerProtocolVersion.h"
#include "sdo/RouteFlag.h"
#include "sdo/datum.h"
#include "util/Printer.h"

namespace {

// A printer of its own, so the time-out lines can be checked.
class NetRecordStreamTest : public LogCaptureTest {};

TEST_F(NetRecordStreamTest, WithoutDescriptorEverythingFails) {
    CvStream s(nullptr, XDR_ENCODE);
    char buf[4] = {};
    EXPECT_EQ(s.get_fd(), -1);
    EXPECT_EQ(s.read(buf, 4), -1);
    EXPECT_EQ(s.write(buf, 4), -1);
    EXPECT_EQ(s.send(buf, 4), -1);
    EXPECT_EQ(s.recvfrom(buf, 4), -1);
    EXPECT_EQ(s.sendto(buf, 4), -1);
    int v = 1;
    // The result is left unchecked because the value may just go into the buffer; endofrecord has
    // to send it and so has to fail.
    s.route(v);
    EXPECT_FALSE(s.endofrecord(TRUE));
    CvStream memory(XDR_ENCODE);
    EXPECT_EQ(memory.get_fd(), -1);
    EXPECT_EQ(memory.read(buf, 4), -1);
}

TEST_F(NetRecordStreamTest, ForwardsToTheDescriptor) {
    SocketPair sp;
    CvStream s(sp.a.get(), XDR_ENCODE);
    EXPECT_EQ(s.get_fd(), sp.a->fd());
    EXPECT_EQ(s.write("ab", 2), 2);
    EXPECT_EQ(s.send("cd", 2), 2);
    char got[4];
    ASSERT_EQ(sp.b->read(got, 4), 4);
    EXPECT_EQ(memcmp(got, "abcd", 4), 0);
}

TEST_F(NetRecordStreamTest, DatagramFormsUseThePeerAddress) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
    FileDesc a(fds[0]), b(fds[1]);
    CvStream sender(&a, XDR_ENCODE);
    EXPECT_EQ(sender.sendto("ping", 4), 4);  // connected: no address needed
    CvStream receiver(&b, XDR_DECODE);
    char got[8];
    EXPECT_EQ(receiver.recvfrom(got, sizeof got), 4);
    EXPECT_EQ(memcmp(got, "ping", 4), 0);
    EXPECT_LE(receiver.peer_address_length(), sizeof(sockaddr_storage));
}

TEST_F(NetRecordStreamTest, SilentPeerTimesOutOnRead) {
    SocketPair sp;
    CvStream in(sp.b.get(), XDR_DECODE);
    in.set_timeout(50);
    int v = 0;
    // Cleared first, so that the ETIMEDOUT below can only come from this read.
    errno = 0;
    EXPECT_FALSE(in.route(v));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_TRUE(sink.contains("the peer did not send data within 50 ms")) << sink.text();
}

TEST_F(NetRecordStreamTest, ClosedPeerFailsTheRead) {
    SocketPair sp;
    CvStream in(sp.b.get(), XDR_DECODE);
    sp.a->close();
    int v = 0;
    EXPECT_FALSE(in.route(v));
}

// A peer that takes nothing: once the socket buffer is full the write
// fails instead of blocking the thread.
TEST_F(NetRecordStreamTest, PeerThatDoesNotReadTimesOutOnWrite) {
    SocketPair sp;
    CvStream out(sp.a.get(), XDR_ENCODE);
    out.set_timeout(50);
    // The size of 8388608 bytes is under the default stream limit of 16777216, so the length check
    // does not refuse it, yet it is far more than a socket buffer normally holds.
    datum big{static_cast<char*>(calloc(8u << 20, 1)), 8 << 20};
    // Either call may be the one that runs into the time-out, so just their combined result is
    // checked.
    bool ok = out.route(&big) && out.endofrecord(TRUE);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(sink.contains("the peer did not take data within 50 ms")) << sink.text();
    free(big.dptr);
}

TEST_F(NetRecordStreamTest, ClosedPeerFailsTheWrite) {
    SocketPair sp;
    sp.b->close();
    CvStream out(sp.a.get(), XDR_ENCODE);
    int v = 1;
    out.route(v);
    EXPECT_FALSE(out.endofrecord(TRUE));  // and no SIGPIPE ends the test
}

TEST(NetRecordStreamDefaults, NewStreamsTakeTheClassTimeOut) {
    int saved = NetRecordStream::timeout_interval;
    NetRecordStream::timeout_interval = 1234;
    CvStream s(XDR_ENCODE);
    // Restored before the check: the stream took the value when it was built, so it still reports
    // 1234. The setting is shared by the class and would otherwise carry over into later tests.
    NetRecordStream::timeout_interval = saved;
    EXPECT_EQ(s.timeout(), 1234);
    EXPECT_EQ(s.route_flag(), 0u);
    EXPECT_EQ(s.string_limit(), NetStream::DEFAULT_STRING_LIMIT);
    EXPECT_EQ(s.idle_state, 0u);
}

TEST(RouteFlag, FieldsComposeAndSplit) {
    // The version sits in the top 4 bits, the daemon in the next 4 and the code in the low 24.
    // Version 3, daemon 1 and code 31 (0x1f) give 0x3100001f; version 17 keeps 17 & 15 = 1 and
    // gives 0x10000043 with code 67.
    const struct {
        unsigned int code, daemon, version;
        RouteFlag_t flag;
    } cases[] = {
        {31, 1, 3, 0x3100001f},
        {0x12345678, 0, 0, 0x00345678},  // the code keeps its low 24 bits
        {3, 0x12, 3, 0x32000003},        // the daemon its low 4
        {67, 0, 17, 0x10000043},         // and the version its low 4
    };
    for (const auto& c : cases) {
        RouteFlag_t f = make_route_flag(c.code, c.daemon, c.version);
        EXPECT_EQ(f, c.flag) << std::hex << c.flag;
        EXPECT_EQ(route_command(f), c.code & 0xffffffu);
        EXPECT_EQ(route_daemon(f), c.daemon & 0xfu);
        EXPECT_EQ(route_version(f), c.version & 0xfu);
    }
}

TEST(PeerProtocolVersion, IsKeptPerThread) {
    EXPECT_EQ(cv_peer_protocol_version(), CV_NO_PEER_VERSION);
    cv_set_peer_protocol_version(150);
    int seen_elsewhere = 0;
    std::thread other([&] { seen_elsewhere = cv_peer_protocol_version(); });
    other.join();
    EXPECT_EQ(cv_peer_protocol_version(), 150);
    EXPECT_EQ(seen_elsewhere, CV_NO_PEER_VERSION);
    // Resets this thread's value, which later tests on the same thread would see.
    cv_set_peer_protocol_version(CV_NO_PEER_VERSION);
    EXPECT_EQ(cv_peer_protocol_version(), CV_NO_PEER_VERSION);
}

}  // namespace
