// The Quazel status query while this build reads no Quazel machine:
// every request kind is answered with the failure form, an int 0 and an
// empty second record, and no ending integer.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "util/FileDesc.h"
#include "sdo/Element.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "job/QueryParms.h"
#include "RecordsFixture.h"
#include "queries/QueryQuazel.h"

namespace {

class QueryQuazelTest : public RecordsFixture {
protected:
    // Every byte of the answer, record marks included.
    std::vector<unsigned char> ask(int flags) {
        QueryParms parms(CMD_FROM_USER);
        parms.setFlag(flags);
        parms.block_list.insert(string("all"));
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        FileDesc client_fd(fds[0]);
        {
            CvStream client(&client_fd, XDR_ENCODE);
            EXPECT_TRUE(client.route(static_cast<Element&>(parms)));
            EXPECT_TRUE(client.endofrecord(TRUE));
        }
        {
            FileDesc server_fd(fds[1]);
            CvStream server(&server_fd, XDR_DECODE);
            server.set_route_flag(QueryQzCmd);
            QueryQuazel q(server, nullptr);
            q.do_command();
        }
        std::vector<unsigned char> bytes;
        unsigned char buffer[256];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
        return bytes;
    }
};

TEST_F(QueryQuazelTest, EveryRequestKindIsAnsweredAsFailedWithoutQuazel) {
    const struct {
        const char* config;
        const char* what;
        const char* logged;
    } clusters[] = {
        {"", "no Quazel support", "Quazel is not enabled or is not active"},
        // Reading the machine from the Quazel control system is not built:
        // said once, however many requests come.
        {"QZ_SUPPORT = true\n", "Quazel support", "reading the Quazel machine is not available in this build"},
    };
    const struct {
        const char* what;
        int flags;
    } kinds[] = {
        {"the whole machine", QUERY_ALL},
        {"midplanes", QUERY_QZ_MIDPLANE},
        {"blocks", QUERY_QZ_BLOCK},
        {"the drain list", QUERY_QZ_DRAINLIST},
        {"two kinds at once", QUERY_ALL | QUERY_QZ_BLOCK},
        {"no kind", 0},
    };
    for (const auto& cluster : clusters) {
        startWith(cluster.config);
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(cluster.what) + ", " + kind.what);
            // A record of the int 0, then an empty record; no ending integer.
            const std::vector<unsigned char> failed{0x80, 0, 0, 4, 0, 0, 0, 0, 0x80, 0, 0, 0};
            EXPECT_EQ(ask(kind.flags), failed);
        }
        const std::string log = sink.text();
        const size_t first = log.find(cluster.logged);
        EXPECT_NE(first, std::string::npos) << cluster.what;
        if (std::string(cluster.config).empty()) continue;
        EXPECT_EQ(log.find(cluster.logged, first + 1), std::string::npos) << "said twice";
    }
}

}  // namespace
