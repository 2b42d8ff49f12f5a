#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "EncodedStarterOrder.h"
#include "StarterOrder.h"
#include "sdo/CvStream.h"

namespace {

StarterOrder orderOnHosts(int hosts) {
    StarterOrder order;
    order.owner = "alice";
    order.step_id = "submit.example.17.3";
    order.step_number = 3;
    order.grace_seconds = 25;
    order.job.command_file = "/home/alice/wide.cmd";
    order.job.initial_dir = "/home/alice";
    order.job.environment = {string("HOME=/home/alice"), string("PATH=/bin:/usr/bin")};
    order.job.umask = 022;
    for (int i = 0; i < hosts; ++i) order.hosts.push_back(string(("node" + std::to_string(i) + ".example").c_str()));
    order.dispatch = 1798761600;
    order.interactive = 1;
    return order;
}

// The bytes of one record on a memory stream, its marks included, as
// `body` writes them.
template <typename Body>
std::string recordOf(Body body) {
    CvStream out(XDR_ENCODE);
    if (!body(out) || !out.endofrecord(TRUE)) return "(not written)";
    datum d = out.take_bytes();
    std::string bytes(d.dptr ? d.dptr : "", static_cast<size_t>(d.dsize));
    free(d.dptr);
    return bytes;
}

// The shared encoding goes on the wire as the order's own route writes it,
// fragment marks and all: for a record of one fragment and for host lists
// that spread the record over several.
TEST(EncodedStarterOrderTest, WritesTheRecordTheOrderItselfWrites) {
    for (int hosts : {0, 1, 256, 4096}) {
        StarterOrder order = orderOnHosts(hosts);
        const EncodedStarterOrder encoded(order);
        const std::string routed = recordOf([&](CvStream& s) { return order.route(s) != 0; });
        EXPECT_EQ(recordOf([&](CvStream& s) { return encoded.write(s); }), routed) << hosts << " hosts";
        EXPECT_EQ(encoded.stepId(), "submit.example.17.3");
        EXPECT_EQ(encoded.dispatch(), 1798761600);
    }
}

// A record stream cuts a fragment where its buffer is full: an order of any
// length, also one that ends just where a fragment ends, goes out in the
// same fragments as the order's own route cut it (one host name grown a
// word at a time through a whole fragment's length).
TEST(EncodedStarterOrderTest, CutsTheRecordWhereTheOrdersRouteCutsIt) {
    for (size_t extra = 0; extra <= NetRecordStream::DEFAULT_BLOCK_SIZE; extra += 4) {
        StarterOrder order = orderOnHosts(200);
        order.hosts.push_back(string(std::string(extra, 'x').c_str()));
        const EncodedStarterOrder encoded(order);
        const std::string routed = recordOf([&](CvStream& s) { return order.route(s) != 0; });
        ASSERT_EQ(recordOf([&](CvStream& s) { return encoded.write(s); }), routed) << "a last host of " << extra
                                                                                   << " bytes";
    }
}

// One encoding serves every machine of the step: written again and again,
// each record reads back as the order.
TEST(EncodedStarterOrderTest, EachWriteReadsBackAsTheOrder) {
    StarterOrder order = orderOnHosts(256);
    const EncodedStarterOrder encoded(order);
    CvStream out(XDR_ENCODE);
    for (int machine = 0; machine < 3; ++machine) ASSERT_TRUE(encoded.write(out) && out.endofrecord(TRUE));
    datum d = out.take_bytes();
    CvStream in(d.dptr, static_cast<size_t>(d.dsize));
    for (int machine = 0; machine < 3; ++machine) {
        StarterOrder back;
        ASSERT_TRUE(back.route(in)) << "record " << machine;
        EXPECT_EQ(std::string(back.step_id.data()), "submit.example.17.3");
        ASSERT_EQ(back.hosts.size(), 256u);
        EXPECT_EQ(std::string(back.hosts[255].data()), "node255.example");
        EXPECT_EQ(back.dispatch, 1798761600);
        EXPECT_EQ(back.interactive, 1);
        in.skiprecord();
    }
    free(d.dptr);
}

}  // namespace
