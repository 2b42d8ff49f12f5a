#include <gtest/gtest.h>

#include <sys/socket.h>

#include "StreamTestSupport.h"
#include "fwork/Acknowledgement.h"
#include "util/Printer.h"

namespace {

// What the peer of `fd` has been sent so far (at most 64 bytes).
Bytes received(FileDesc& fd) {
    unsigned char buf[64];
    ssize_t n = recv(fd.fd(), buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? Bytes(buf, buf + n) : Bytes();
}

void send_raw(FileDesc& fd, const Bytes& b) { ASSERT_EQ(write(fd.fd(), b.data(), b.size()), (ssize_t)b.size()); }

TEST(AcknowledgementTest, IntegerAnswersAreOneIntInOneRecord) {
    for (int ack : {1, 0, -1}) {
        CvStream s(XDR_ENCODE);
        EXPECT_GT(cv_send_ack(s, ack), 0);
        auto v = static_cast<unsigned int>(ack);
        EXPECT_EQ(hex(written(s)),
                  hex(record({(unsigned char)(v >> 24), (unsigned char)(v >> 16), (unsigned char)(v >> 8),
                              (unsigned char)v})))
            << ack;
    }
}

TEST(AcknowledgementTest, AckTurnsARequestStreamRoundAndReportsALostPeer) {
    SocketPair sp;
    send_raw(*sp.b, record({0, 0, 0, 9}));
    CvStream server(sp.a.get(), XDR_DECODE);
    int request = 0;
    ASSERT_TRUE(server.route(request));
    EXPECT_EQ(request, 9);
    EXPECT_GT(cv_send_ack(server, 1), 0);
    EXPECT_EQ(hex(received(*sp.b)), "80 00 00 04 00 00 00 01 ");

    CvStream orphan(nullptr, XDR_ENCODE);
    EXPECT_EQ(cv_send_ack(orphan, 1), 0);
}

TEST(AcknowledgementTest, EndingIntegerIsAnIntegerElement) {
    for (int value : {0, 1}) {
        CvStream s(XDR_ENCODE);
        EXPECT_EQ(cv_send_ending_integer(s, value), 1);
        EXPECT_EQ(hex(written(s)), hex(record({0, 0, 0, 0x1d, 0, 0, 0, (unsigned char)value})));
    }
}

TEST(AcknowledgementTest, FailedEndingIntegerIsLogged) {
    Printer p;
    CaptureSink sink;
    p.setSink(&sink);
    Printer* old = Printer::setDefPrinter(&p);
    CvStream orphan(nullptr, XDR_ENCODE);
    EXPECT_EQ(cv_send_ending_integer(orphan, 1), 0);
    Printer::setDefPrinter(old);
    EXPECT_TRUE(sink.contains("Cannot send end of record")) << sink.text();
}

TEST(AcknowledgementTest, NoticeIsAnEmptyRecord) {
    CvStream s(XDR_ENCODE);
    EXPECT_TRUE(cv_send_notice(s));
    EXPECT_EQ(hex(written(s)), "80 00 00 00 ");
}

// An outbound order succeeds only when its record went out and the peer
// answered 1; the status word records the failure otherwise.
TEST(AcknowledgementTest, OrderSucceedsOnlyOnAnAnswerOfOne) {
    struct Case {
        Bytes answer;  // what the peer has sent before the order reads
        bool close_peer;
        int expect_ok;
        int expect_ack;
    } cases[] = {
        {record({0, 0, 0, 1}), false, 1, 1},
        {record({0, 0, 0, 0}), false, 0, 0},
        {record({0xff, 0xff, 0xff, 0xff}), false, 0, -1},
        {record({0, 0, 0, 1, 0, 0, 0, 7}), false, 1, 1},  // the rest of the record is skipped
        {record({}), true, 0, -1},                          // empty record, then the peer goes
        {Bytes{}, true, 0, -1},                             // no answer at all
    };
    for (const Case& c : cases) {
        SocketPair sp;
        if (!c.answer.empty()) send_raw(*sp.b, c.answer);
        if (c.close_peer) shutdown(sp.b->fd(), SHUT_WR);
        CvStream order(sp.a.get(), XDR_ENCODE);
        order.set_timeout(5000);
        TransactionStatus status;
        int payload = 5;
        status.note(order.route(payload));
        int ack = 99;
        status.note(cv_finish_order(order, ack));
        EXPECT_EQ(status.word(), c.expect_ok) << hex(c.answer);
        EXPECT_EQ(ack, c.expect_ack) << hex(c.answer);
        EXPECT_EQ(hex(received(*sp.b)), "80 00 00 04 00 00 00 05 ");
    }
}

TEST(AcknowledgementTest, StatusWordStartsAtOneAndOnlyFailureClearsIt) {
    TransactionStatus status;
    EXPECT_EQ(status.word(), 1);
    EXPECT_EQ(status.note(7), 7);
    EXPECT_EQ(status.word(), 1);
    status.note(0);
    EXPECT_TRUE(status.failed());
    status.note(1);
    EXPECT_EQ(status.word(), 0);
}

}  // namespace
