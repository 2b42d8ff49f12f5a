/*
 * Checks cluster records that are shared through a process-wide list and counted by reference. A
 * record is entered under its name, found again by key or by name with a reference for the finder,
 * and removed by name. Cluster lists sent over a stream are decoded into the records the process
 * already knows, in the standard and in the fast form. Reference counts are compared after the
 * steps, since they show who still holds a record.
 */
#include <gtest/gtest.h>

#include "../fwork/StreamTestSupport.h"
#include "config/CvMCluster.h"
#include "sdo/ContextList.h"
#include "util/Printer.h"

namespace {

// Captures log output for the test and empties the process-wide cluster list after it. The
// previous default printer has to come back before the fixture goes, because the capturing printer
// is a member and dies with it.
class CvMClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        printer.setSink(&sink);
        old = Printer::setDefPrinter(&printer);
    }
    void TearDown() override {
        CvMCluster::clearClusters();
        Printer::setDefPrinter(old);
    }

    // A record the process-wide list holds, with a reference for the test.
    CvMCluster* known(const char* name) {
        auto* c = new CvMCluster(name);
        c->get_ref("test");
        CvMCluster::enterCluster(c);
        return c;
    }

    Printer printer;
    CaptureSink sink;
    Printer* old = nullptr;
};

TEST_F(CvMClusterTest, FlagsUnderTheClusterLock) {
    CvMCluster c("east");
    EXPECT_EQ(c.sub_type(), CV_MClusterType);
    // Lock messages are printed just under D_LOCKING, and the checks at the end of the test look
    // for them in the captured text.
    printer.setFlags(D_ALWAYS | D_LOCKING);
    // setFlag and clearFlag answer whether they changed something: 1 on the first call, 0 when the
    // flag already stood that way. Clearing one flag must leave the others set.
    EXPECT_EQ(c.setFlag(CvMCluster::CLUSTER_UP), 1);
    EXPECT_EQ(c.setFlag(CvMCluster::CLUSTER_UP), 0);
    EXPECT_EQ(c.setFlag(CvMCluster::MAIN_SCALE_ACROSS_CLUSTER), 1);
    EXPECT_TRUE(c.flagIsSet(CvMCluster::CLUSTER_UP));
    EXPECT_TRUE(c.get_main_scale_across_cluster());
    EXPECT_FALSE(c.get_allow_scale_across_jobs());
    EXPECT_FALSE(c.flagIsSet(CvMCluster::CM_CONTACTED));
    EXPECT_EQ(c.clearFlag(CvMCluster::CLUSTER_UP), 1);
    EXPECT_EQ(c.clearFlag(CvMCluster::CLUSTER_UP), 0);
    EXPECT_FALSE(c.flagIsSet(CvMCluster::CLUSTER_UP));
    EXPECT_TRUE(c.flagIsSet(CvMCluster::MAIN_SCALE_ACROSS_CLUSTER));
    EXPECT_GE(sink.count("cluster_cm_lock"), 1);
    EXPECT_TRUE(sink.contains("int CvMCluster::flagIsSet(int)"));
    EXPECT_TRUE(sink.contains("int CvMCluster::setFlag(int)"));
}

TEST_F(CvMClusterTest, LocateAnswersAKnownRecordWithAReference) {
    CvMCluster* east = known("east");
    EXPECT_EQ(east->display_ref(), 2);

    // The key is an element made for the caller, who must deallocate it, and not before matches
    // has read it.
    Element* key = east->key();
    CvMCluster* found = CvMCluster::locate(*key);
    EXPECT_EQ(found, east);
    EXPECT_EQ(east->display_ref(), 3);
    EXPECT_TRUE(east->matches(key));
    key->deallocate();
    found->rel_ref("test");
    EXPECT_EQ(east->display_ref(), 2);

    Element* other = Element::allocate_string("west");
    // A miss returns null and takes no reference, so the count of east stays at 2 below.
    EXPECT_EQ(CvMCluster::locate(*other), nullptr);
    EXPECT_FALSE(east->matches(other));
    other->deallocate();
    EXPECT_EQ(east->display_ref(), 2);
    east->rel_ref("test");
}

TEST_F(CvMClusterTest, RemoteClustersByName) {
    CvMCluster* local = known("local");
    CvMCluster* main = known("main");
    CvMCluster* twin = new CvMCluster("main");
    twin->get_ref("test");
    // The refused twin gets no reference from the list; its count stays 1, and the release below
    // is the last one.
    EXPECT_EQ(CvMCluster::enterCluster(twin), 0);  // a name already known
    EXPECT_EQ(twin->display_ref(), 1);
    twin->rel_ref("test");

    CvMCluster* found = local->getRemoteCluster("main");
    EXPECT_EQ(found, main);
    EXPECT_EQ(main->display_ref(), 3);
    found->rel_ref("test");
    EXPECT_EQ(local->getRemoteCluster("nowhere"), nullptr);

    // Removal gives back the list's reference alone: main drops from 2 to 1 and can still be read
    // through the test's own. A second removal finds no such name and answers 0.
    EXPECT_EQ(CvMCluster::removeCluster("main"), 1);
    EXPECT_EQ(main->display_ref(), 1);
    EXPECT_EQ(local->getRemoteCluster("main"), nullptr);
    EXPECT_EQ(CvMCluster::removeCluster("main"), 0);
    main->rel_ref("test");
    local->rel_ref("test");
}

// A list that looks received members up finds the record the process knows
// and keeps it, with the reference locate handed over given back.
TEST_F(CvMClusterTest, ElementListReceivesTheKnownRecord) {
    CvMCluster* east = known("east");
    CvMCluster sent("east");
    // The record lives on the stack, so this extra reference keeps its count above zero when the
    // outgoing list lets go of it.
    sent.get_ref("test");
    ContextList<CvMCluster> outgoing;
    outgoing.insert_last(&sent);
    CvStream out(XDR_ENCODE);
    out.setRefreshRoute(1);
    out.setRouteListLocate(1);  // the receiver looks members up
    ASSERT_EQ(outgoing.route(out), 1);
    out.endofrecord(TRUE);
    const Bytes bytes = written(out);
    outgoing.clearList();

    ContextList<CvMCluster> incoming;
    CvStream in(bytes.data(), bytes.size());
    // A non-null element is decoded in place, so the members arrive in incoming itself.
    Element* e = &incoming;
    ASSERT_EQ(Element::route_decode(in, e), 1);
    ASSERT_EQ(incoming.list.size(), 1);
    EXPECT_EQ(incoming.list.first(), east);
    EXPECT_EQ(east->display_ref(), 3);  // the list, the process-wide list, the test
    incoming.clearList();
    EXPECT_EQ(east->display_ref(), 2);
    east->rel_ref("test");
}

// Both stream forms of a cluster list: a member the receiving list already
// holds is matched by name and kept once; one it does not hold is the
// record the process knows.
TEST_F(CvMClusterTest, ElementListMatchesHeldMembersAndLocatesTheOthersInBothForms) {
    CvMCluster* east = known("east");
    CvMCluster* west = known("west");
    // Both passes use the same two known records, so each must end with their counts back at 2 for
    // the next one to start from equal numbers.
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast form" : "standard form");
        ContextList<CvMCluster> outgoing;
        CvMCluster sent_east("east"), sent_west("west");
        sent_east.get_ref("test");
        sent_west.get_ref("test");
        outgoing.insert_last(&sent_east);
        outgoing.insert_last(&sent_west);
        CvStream out(XDR_ENCODE);
        // The refresh mode is set on the writing and on the reading stream. With it the receiver
        // updates a member it holds and appends one it doesn't, in place of starting from an empty
        // list.
        out.setRefreshRoute(NetRecordStream::UPDATE_OR_APPEND);
        out.setRouteListLocate(1);
        ASSERT_EQ(fast ? outgoing.routeFastPath(out) : outgoing.route(out), 1);
        out.endofrecord(TRUE);
        const Bytes bytes = written(out);
        outgoing.destroy(outgoing.list.get_cur());

        ContextList<CvMCluster> incoming;
        incoming.insert_last(west);   // already held (the list takes a reference): updated in place
        CvStream in(bytes.data(), bytes.size());
        in.setRefreshRoute(NetRecordStream::UPDATE_OR_APPEND);
        if (fast) {
            ASSERT_EQ(incoming.routeFastPath(in), 1);
        } else {
            Element* e = &incoming;
            ASSERT_EQ(Element::route_decode(in, e), 1);
        }
        ASSERT_EQ(incoming.list.size(), 2);
        // A null cursor starts at the first member. The sender's order was east, west; here west
        // comes first because it was already in the list, and east was appended. A member matched
        // twice would show as a size of 3 or a count of 4.
        ContextList<CvMCluster>::cursor_t c = nullptr;
        EXPECT_EQ(incoming.list.next(c), west);
        EXPECT_EQ(incoming.list.next(c), east);
        EXPECT_EQ(east->display_ref(), 3);   // the list, the process-wide list, the test
        EXPECT_EQ(west->display_ref(), 3);
        incoming.clearList();
        EXPECT_EQ(east->display_ref(), 2);
        EXPECT_EQ(west->display_ref(), 2);
    }
    east->rel_ref("test");
    west->rel_ref("test");
}

}  // namespace
