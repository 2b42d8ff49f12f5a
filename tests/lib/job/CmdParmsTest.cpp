/*
 * Checks who owns the remote parameters attached to a command record, and what freshly built query
 * parameters and cluster information contain. Ownership is observed through an element that counts
 * its own deletions.
 */
#include <gtest/gtest.h>

#include "job/ClusterInfo.h"
#include "job/CmdParms.h"
#include "job/QueryParms.h"
#include "sdo/IntegerElement.h"

namespace {

class Owned : public IntegerElement {
public:
    // The counter belongs to the test and must outlive the element, whose destructor writes to it.
    explicit Owned(int* deletions) : deletions(deletions) {}
    ~Owned() override { ++*deletions; }

private:
    int* deletions;
};

TEST(CmdParmsTest, OwnedParametersAreFreedOnceWithTheRecord) {
    int deletions = 0;
    {
        CmdParms parms(CMD_FROM_CM);
        EXPECT_EQ(parms.cmdType(), CMD_FROM_CM);
        EXPECT_EQ(parms.getRemoteCmdParms(), nullptr);
        parms.setRemoteCmdParms(new Owned(&deletions));
        // A setter that freed the old pointer without comparing would leave the record holding a
        // deleted object.
        parms.setRemoteCmdParms(parms.getRemoteCmdParms());   // same object: kept
        EXPECT_EQ(deletions, 0);
        parms.setRemoteCmdParms(new Owned(&deletions));       // replaces: the old one goes
        EXPECT_EQ(deletions, 1);
    }
    // One deletion came from the replacement, the second from the record's destructor at the end
    // of the scope.
    EXPECT_EQ(deletions, 2);
}

TEST(CmdParmsTest, QueryParmsStartEmpty) {
    QueryParms q(CMD_FROM_USER);
    EXPECT_EQ(q.cmdType(), CMD_FROM_USER);
    EXPECT_EQ(q.getFlag(), 0);
    // The filter's unset value is -1, unlike the flag, which starts at 0.
    EXPECT_EQ(q.getDataFilter(), -1);
    EXPECT_EQ(q.getOptions(), NO_OPTIONS);
    EXPECT_TRUE(q.getName().empty());
    const Vector<string>* lists[] = {&q.class_list, &q.group_list, &q.host_list, &q.job_list,
                                     &q.step_list, &q.user_list, &q.proc_list, &q.reservation_list,
                                     &q.block_list, &q.midplane_list, &q.etag_list};
    for (const auto* l : lists) EXPECT_EQ(l->size(), 0);
    EXPECT_EQ(q.field_list.size(), 0);
    EXPECT_EQ(q.type(), CV_ContextType);
}

TEST(CmdParmsTest, ClusterInfoStartsLocalAndEmpty) {
    ClusterInfo info;
    EXPECT_EQ(info.isRemote(), 0);
    EXPECT_TRUE(info.schedulingCluster().empty());
    EXPECT_TRUE(info.submittingUser().empty());
    EXPECT_EQ(info.requestedClusters().size(), 0);
    EXPECT_EQ(info.scheddHistory().size(), 0);
}

}  // namespace
