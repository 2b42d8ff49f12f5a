#include <gtest/gtest.h>

#include "ListeningDaemonFixture.h"

namespace {

// This host's master (a peer kit of the system's user) tells the daemon
// which of its startd and schedd run here.
class DaemonsRunsHereTest : public ListeningDaemonFixture {
protected:
    void SetUp() override {
        ListeningDaemonFixture::SetUp();
        master = std::make_unique<PeerKit>(CV_XactMaster, kKitTimeoutMs);
        here->machine_lock()->p();
        here->clear_changes();
        here->machine_lock()->v();
    }
    void TearDown() override {
        master.reset();
        ListeningDaemonFixture::TearDown();
    }
    void notice(const PeerElements& fields) {
        master->send(PeerAddress::unixSocket(socket_path), SendDaemonsRunsHereCmd, fields, false);
    }
    struct Seen {
        int startd, schedd;
        bool startd_marked, schedd_marked;
    };
    Seen seen() {
        here->machine_lock()->pr();
        Seen s{here->get_startd_runs_here(), here->get_schedd_runs_here(),
               here->changes().isSet(CV_VarStartdRunning), here->changes().isSet(CV_VarScheddRunning)};
        here->machine_lock()->v();
        return s;
    }
    std::unique_ptr<PeerKit> master;
};

// A changed value is stored and its field marked; an unchanged one is not
// marked; a value whose read failed is never stored (it would be -1).
TEST_F(DaemonsRunsHereTest, ChangedValuesAreStoredAndMarkedAndAFailedReadStoresNothing) {
    ASSERT_EQ(seen().startd, 1);
    ASSERT_EQ(seen().schedd, 1);

    notice({raw(0), raw(1)});
    ASSERT_TRUE(eventually([&] { return seen().startd == 0; })) << sink.text();
    Seen s = seen();
    EXPECT_TRUE(s.startd_marked);
    EXPECT_EQ(s.schedd, 1);
    EXPECT_FALSE(s.schedd_marked);

    notice({raw(1)});
    ASSERT_TRUE(eventually([&] { return seen().startd == 1; })) << sink.text();
    EXPECT_TRUE(loggedEventually("Could not receive schedd_runs_here from"));
    EXPECT_EQ(seen().schedd, 1);
    EXPECT_FALSE(seen().schedd_marked);

    notice({});
    EXPECT_TRUE(loggedEventually("Could not receive startd_runs_here from"));
    notice({raw(1), raw(0)});
    ASSERT_TRUE(eventually([&] { return seen().schedd == 0; })) << sink.text();
    EXPECT_TRUE(seen().schedd_marked);
    EXPECT_EQ(seen().startd, 1);
}

}  // namespace
