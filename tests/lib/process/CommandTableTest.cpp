/*
 * Runs test transactions through CommandDriver over a real socket pair and checks what a run
 * leaves behind: its answer, the acknowledgement at the client, the machine's counters and the
 * thread's control. The fixture sends a request from the client end and decodes the header at the
 * server end before the driver takes over the stream. Other tests dispatch by code through
 * CommandTable and add up two counters.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/fwork/StreamTestSupport.h"
#include "lib/fwork/TransactionTestSupport.h"
#include "config/CvMachine.h"
#include "process/CommandTable.h"
#include "fwork/ConnectionStream.h"
#include "fwork/TransActionCounter.h"
#include "sdo/RouteFlag.h"
#include "support/LogCapture.h"
#include "thread/Thread.h"

namespace {

class CommandDriverTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        printer.setFlags(D_REFCOUNT);
        // The probe is shared by the test transactions, so without the reset the counts of an
        // earlier test would leak into this one.
        probe().reset();
        machine = new CvMachine;
        // Held until TearDown, so that the machine and its counters outlive the transactions run
        // against it.
        machine->get_ref(nullptr);
        client = std::make_unique<TestClient>(dup(pair.a->fd()));
        server = std::make_unique<ConnectionStream>(pair.b.get());
    }
    void TearDown() override {
        machine->rel_ref(nullptr);
        LogCaptureTest::TearDown();
    }
    // Sends one transaction and has the driver of `CMD` run it on the
    // server's end, as the connection server does after the header.
    template <class CMD>
    int runOne(unsigned int route, int payload) {
        // EXPECT and not ASSERT, because a fatal assertion can return only from a void function.
        EXPECT_TRUE(client->send(route, payload));
        server->decode();
        TransactionHeader h;
        EXPECT_TRUE(h.decode(*server));
        return CommandDriver<CMD>::run(*server, machine, &payload);
    }
    long count(TransActionCounter::countType t) { return machine->transactionCounter().getData(t); }

    SocketPair pair;
    Machine* machine = nullptr;
    std::unique_ptr<TestClient> client;
    std::unique_ptr<ConnectionStream> server;
};

TEST_F(CommandDriverTest, ASuccessfulTransactionIsCountedAnsweredAndReleased) {
    // The acknowledgement is the payload plus one, so 42 for 41 proves that the body was read and
    // not merely that something answered.
    EXPECT_EQ(runOne<AckTransaction>(make_route_flag(JobStartedCmd, 2, 3), 41), 1);
    EXPECT_EQ(client->ack(), 42);
    EXPECT_EQ(probe().ran, 1);
    EXPECT_EQ(probe().destroyed, 1);
    EXPECT_EQ(probe().last_route, make_route_flag(JobStartedCmd, 2, 3));   // as received
    EXPECT_EQ(count(TransActionCounter::TOTAL_IN_TRANSACTIONS), 1);
    EXPECT_EQ(count(TransActionCounter::FAILED_IN_TRANSACTIONS), 0);
    // A reference left behind by the run would keep the fall to 0 out of the log.
    EXPECT_EQ(sink.count("reference count incremented to 1"), 1);
    EXPECT_EQ(sink.count("reference count decremented to 0"), 1);
    EXPECT_TRUE(sink.contains("CMD = AckTransaction")) << sink.text();
    // Whatever control the run takes must be given back by the time it returns.
    EXPECT_FALSE(Thread::hasControl());
}

TEST_F(CommandDriverTest, AFailedTransactionIsCountedTwiceAndEndsTheConnection) {
    // Counted twice means once in the total and once among the failures, so both read 1.
    EXPECT_EQ(runOne<FailingTransaction>(JobStartedCmd, 1), 0);
    EXPECT_EQ(count(TransActionCounter::TOTAL_IN_TRANSACTIONS), 1);
    EXPECT_EQ(count(TransActionCounter::FAILED_IN_TRANSACTIONS), 1);
    EXPECT_EQ(probe().destroyed, 1);
}

TEST_F(CommandDriverTest, AFilteredTransactionNeitherRunsNorTouchesTheControl) {
    // Control is taken beforehand so that a run which released it is caught by the check that
    // follows.
    Thread::gainControl();
    EXPECT_EQ(runOne<FilteredTransaction>(JobStartedCmd, 1), 1);
    EXPECT_TRUE(Thread::hasControl());
    Thread::loseControl();
    EXPECT_EQ(probe().ran, 0);
    EXPECT_EQ(probe().destroyed, 1);
    EXPECT_EQ(count(TransActionCounter::FAILED_IN_TRANSACTIONS), 0);
    // The unread request is skipped: the next transaction reads cleanly.
    EXPECT_EQ(runOne<AckTransaction>(JobStartedCmd, 7), 1);
    EXPECT_EQ(client->ack(), 8);
}

TEST_F(CommandDriverTest, ATransactionOnAConnectionThePeerClosedAnswersZero) {
    ASSERT_TRUE(client->send(JobStartedCmd, 5));
    client.reset();   // the peer hangs up after its request
    // The client wrote through a duplicate descriptor, so this end of the socket closes only when
    // the original goes too.
    pair.a.reset();
    server->decode();
    TransactionHeader h;
    ASSERT_TRUE(h.decode(*server));
    // The request was already in the socket, so the transaction still runs. The 0 reports the lost
    // peer and is not counted as a failed transaction.
    EXPECT_EQ(CommandDriver<NoticeTransaction>::run(*server, machine, nullptr), 0);
    EXPECT_EQ(probe().ran, 1);
    EXPECT_EQ(count(TransActionCounter::FAILED_IN_TRANSACTIONS), 0);
}

TEST_F(CommandDriverTest, OneClassServesTwoCodesAndTellsThemApartByTheRouteWord) {
    CommandTable table;
    table.enter(JobStartedCmd, "JobStarted", CommandDriver<AckTransaction>::run);
    table.enter(RemoteJobStartedCmd, "RemoteJobStarted", CommandDriver<AckTransaction>::run);
    // The second word has high bits set beside the code. route_command() must strip them before
    // the lookup, while the transaction still sees the whole word.
    for (unsigned int route : {0x00000009u, 0x310000afu}) {
        ASSERT_TRUE(client->send(route, 1));
        server->decode();
        TransactionHeader h;
        ASSERT_TRUE(h.decode(*server));
        EXPECT_EQ(table.run(route_command(h.route), *server, machine, nullptr), 1);
        EXPECT_EQ(client->ack(), 2);
        EXPECT_EQ(probe().last_route, route);
    }
}

TEST(CommandTableTest, UnknownAndEmptyCodesAreRefusedAndLoggedOncePerCode) {
    Printer printer;
    CaptureSink sink;
    printer.setSink(&sink);
    // The previous default printer must be put back at the end, because the printer and sink
    // installed here are locals of this test.
    Printer* old = Printer::setDefPrinter(&printer);
    CommandTable table;
    table.enter(QueryJobsCmd, "QueryJobs", CommandDriver<AckTransaction>::run);
    CvStream unused(nullptr, XDR_DECODE);
    // With 258 slots the codes run from 0 to 257: 0, 230 and 257 are empty slots, while 258 and
    // 0xfffff lie outside. The repeated 230 must add no second line.
    for (unsigned int code : {0u, 230u, 230u, 257u, 258u, 0xfffffu}) EXPECT_EQ(table.run(code, unused, nullptr, nullptr), 0);
    EXPECT_EQ(sink.count("QueryMachineGroupCmd (230)"), 1);
    EXPECT_EQ(sink.count("EOCMD (0)"), 1);
    // The two codes beyond the table share a single line.
    EXPECT_EQ(sink.count("outside the command table"), 1);
    EXPECT_NE(table.entry(QueryJobsCmd), nullptr);
    EXPECT_EQ(table.entry(QueryJobsCmd)->name, string("QueryJobs"));
    EXPECT_EQ(table.entry(QueryMachinesCmd), nullptr);
    EXPECT_EQ(table.size(), 258);
    Printer::setDefPrinter(old);
}

TEST(TransActionCounterTest, AccumulatesAnotherMachinesCounts) {
    TransActionCounter a, b;
    a.incrData(TransActionCounter::TOTAL_IN_TRANSACTIONS);
    b.incrData(TransActionCounter::TOTAL_IN_TRANSACTIONS);
    b.incrData(TransActionCounter::FAILED_OUT_TRANSACTIONS);
    // Adds b to a slot by slot: 1 + 1 gives 2, 0 + 1 gives 1, and b keeps its own counts.
    a.accumData(b);
    EXPECT_EQ(a.getData(TransActionCounter::TOTAL_IN_TRANSACTIONS), 2);
    EXPECT_EQ(a.getData(TransActionCounter::FAILED_OUT_TRANSACTIONS), 1);
    EXPECT_EQ(b.getData(TransActionCounter::TOTAL_IN_TRANSACTIONS), 1);
}

}  // namespace
