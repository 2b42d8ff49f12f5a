// A peer that trickles a record: the deadline covers the record, and the
// thread that waits inside it keeps no configuration writer out.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <thread>

#include "StreamTestSupport.h"
#include "process/CommandTable.h"
#include "lib/thread/ConfigLockProbe.h"
#include "process/ConnectionServer.h"
#include "support/LogCapture.h"
#include "thread/Clock.h"

namespace {

class RecordDeadlineTest : public LogCaptureTest {
protected:
    CommandTable table;
    SecuritySettings settings;
};

// Bytes the connection's stream has not read yet.
int unread(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

void wait_until_read(int fd) {
    while (unread(fd) != 0) std::this_thread::yield();
}

// One byte every while keeps every single read short of the time-out, but
// not the record: the connection ends once the record's deadline has
// passed on the clock. Meanwhile the serving thread, waiting inside the
// record, keeps no configuration writer out.
TEST_F(RecordDeadlineTest, ATricklingPeerIsCutOffAtTheRecordDeadlineAndKeepsNoWriterOut) {
    probe::ScopedConfigLock installed;
    ManualClock clock;
    Clock::install(&clock);
    ConnectionServer server(table, settings);
    server.set_timeout(1000);
    SocketPair pair;
    const int served_fd = pair.b->fd();
    FileDesc* served = pair.b.release();
    probe::Flag done;
    ASSERT_GE(probe::startOnLibraryThread(
                  [&] {
                      server.serve(served);
                      done.set();
                  },
                  "trickled connection"),
              0);
    const Bytes mark = {0x80, 0, 0, 100};   // a record of 100 bytes, of which few ever come
    ASSERT_EQ(pair.a->write(mark.data(), mark.size()), 4);
    const unsigned char byte = 0;
    ASSERT_EQ(pair.a->write(&byte, 1), 1);
    wait_until_read(served_fd);
    {
        probe::Writer writer(probe::configLock());
        EXPECT_TRUE(writer.waitUntilIn()) << "a writer waits for a peer that trickles";
    }
    for (int i = 0; i < 2 && !done.isSet(); ++i) {
        clock.advance(600);   // less than the time-out since the byte before
        ASSERT_EQ(pair.a->write(&byte, 1), 1);
        if (i == 0) wait_until_read(served_fd);
    }
    EXPECT_TRUE(done.waitSet());
    EXPECT_TRUE(sink.contains("the peer did not send data within 1000 ms")) << sink.text();
    Clock::install(nullptr);
    probe::waitForRunningThreads(0);
}

}  // namespace
