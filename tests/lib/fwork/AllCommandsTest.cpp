#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fwork/AllCommands.h"
#include "fwork/RouteWords.h"

namespace {

TEST(AllCommandsTest, CodesKeepTheirWireNumbersAndNames) {
    struct Case {
        AllCommands code;
        unsigned int number;
        const char* name;
    } cases[] = {
        {EOCMD, 0, "EOCMD"},
        {JobNewCmd, 7, "JobNewCmd"},
        {QueryClustersCmd, 18, "QueryClustersCmd"},
        {QueryJobsCmd, 31, "QueryJobsCmd"},
        {CMnotifyCmd, 67, "CMnotifyCmd"},
        {ChangeReservationCmd, 124, "ChangeReservationCmd"},
        {QueryJobScheddCmd, 147, "QueryJobScheddCmd"},
        {SendHeartbeatStatusCmd, 206, "SendHeartbeatStatusCmd"},
        {QueryMachineGroupCmd, 230, "QueryMachineGroupCmd"},
        {SpawnSSHDCmd, 241, "SpawnSSHDCmd"},
        {MigrateCompleteJobCmd, 256, "MigrateCompleteJobCmd"},
        {EndOfCommands, 257, "EndOfCommands"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<unsigned int>(c.code), c.number) << c.name;
        EXPECT_STREQ(transaction_name(c.code), c.name);
    }
    EXPECT_EQ(CV_COMMAND_COUNT, 258);
}

TEST(AllCommandsTest, EveryCodeHasItsOwnNameAndOthersAreUnknown) {
    std::set<std::string> names;
    for (unsigned int code = 0; code < static_cast<unsigned int>(CV_COMMAND_COUNT); ++code) {
        std::string name = transaction_name(code);
        EXPECT_NE(name, "UnknownCommand") << code;
        EXPECT_TRUE(names.insert(name).second) << "duplicate " << name;
    }
    EXPECT_STREQ(transaction_name(258u), "UnknownCommand");
    EXPECT_STREQ(transaction_name(0xffffffffu), "UnknownCommand");
    EXPECT_FALSE(is_command_code(-1));
    EXPECT_FALSE(is_command_code(258));
    EXPECT_TRUE(is_command_code(257));
}

TEST(RouteWordsTest, ReceiversSeeOnlyTheLowBits) {
    EXPECT_EQ(route_command(ROUTE_QUERY_MACHINE_GROUP), route_command(0x000000e6u));
    EXPECT_EQ(route_command(ROUTE_QUERY_MACHINE_GROUP), static_cast<unsigned int>(QueryMachineGroupCmd));
    EXPECT_EQ(route_command(ROUTE_QUERY_JOBS), static_cast<unsigned int>(QueryJobsCmd));
    EXPECT_EQ(route_command(ROUTE_QUERY_JOB_SCHEDD), static_cast<unsigned int>(QueryJobScheddCmd));
    EXPECT_EQ(route_command(ROUTE_JOB_QUEUE_SUMMARY_TOTALS), static_cast<unsigned int>(QueryJobQueueSummaryCmd));
    EXPECT_EQ(job_list_route(QueryJobsCmd), ROUTE_QUERY_JOBS);
    EXPECT_EQ(start_order_route(JobStartCmd), 0x32000003u);
    EXPECT_EQ(job_list_route(0xff000005u), 0x31000005u);
    // The configurator's raw buffers: RawCfgCmd from the buffer kind, version 13.
    EXPECT_EQ(make_route_flag(RawCfgCmd, CV_XactBuf, CV_XactConfigurator), 0xDA00004Fu);
    EXPECT_EQ(make_route_flag(JobStartCmd, CV_XactSchedd, 3), 0x32000003u);
}

TEST(RouteWordsTest, StampIsClearedWhenRoutingStopsPartWay) {
    CvStream s(XDR_ENCODE);
    auto route_until_failure = [&](int fail_at) {
        RouteStamp stamp(s, ROUTE_QUERY_CLASSES);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(s.route_flag(), ROUTE_QUERY_CLASSES);
            if (i == fail_at) return false;
        }
        return true;
    };
    EXPECT_FALSE(route_until_failure(1));
    EXPECT_EQ(s.route_flag(), 0u);
    EXPECT_TRUE(route_until_failure(-1));
    EXPECT_EQ(s.route_flag(), 0u);
}

}  // namespace
