/*
 * Checks the stream form of a CPU usage list and what a decode leaves in it. Usages built from bit
 * sets are written through route and read back through the same method on a reading stream, so the
 * exact words, the decoded sets and the reference counts can be compared. Decoding replaces the
 * list's former members, and a refused stream leaves the list empty.
 */
#include <gtest/gtest.h>

#include "support/LogCapture.h"

#include <vector>

#include "../fwork/StreamTestSupport.h"
#include "config/CpuUsage.h"

namespace {

using Reader = RecordReader;

BitArray cpus(int size, std::initializer_list<int> set) {
    BitArray b(size, 0);
    for (int i : set) b.set(i);
    return b;
}

// A usage the list holds one reference on.
CpuUsage* held(const BitArray& b) {
    auto* u = new CpuUsage(b);
    u->get_ref();
    return u;
}

Bytes encoded(CpuUsageList& list) {
    return routed_body([&list](CvStream& s) { return list.route(s); });
}

class CpuUsageListTest : public LogCaptureTest {};

TEST_F(CpuUsageListTest, EncodesTheCountThenEachCpuSet) {
    CpuUsageList list;
    list.push_back(held(cpus(33, {0, 32})));
    list.push_back(held(BitArray(0, 0)));
    // The words in order: 2 usages; 33 bits, which take two words, with bit 0 in the first and bit
    // 32 as the lowest bit of the second; then a size of 0 with no words after it.
    EXPECT_EQ(hex(encoded(list)), hex(cat({be32(2), be32(33), be32(1), be32(1), be32(0)})));
}

TEST_F(CpuUsageListTest, RoundTripsAndReplacesWhatTheListHeld) {
    CpuUsageList sent;
    sent.push_back(held(cpus(8, {0, 3})));
    sent.push_back(held(cpus(70, {5, 6, 7, 69})));
    Reader r(encoded(sent));

    CpuUsageList got;
    CpuUsage* old = held(cpus(4, {1}));
    old->get_ref();  // ours, to see the list give its own back
    got.push_back(old);
    ASSERT_EQ(got.route(r.s), 1);
    // Two references stood on the old usage, the list's and the test's. Decoding gave up the
    // list's, so this release leaves 0.
    EXPECT_EQ(old->rel_ref(), 0);
    ASSERT_EQ(got.size(), 2u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i]->cpuBArray == sent[i]->cpuBArray) << "usage " << i;
}

TEST_F(CpuUsageListTest, ContainersWithoutAFormAndMalformedStreamsAreRefused) {
    RoutableContainerBase<std::vector<int>, int> plain;
    plain.push_back(1);
    CvStream out(XDR_ENCODE);
    EXPECT_EQ(plain.route(out), 0);
    EXPECT_EQ(out.memory_size(), 0u);

    CpuUsageList withNull;
    withNull.push_back(nullptr);
    CvStream nullOut(XDR_ENCODE);
    EXPECT_EQ(withNull.route(nullOut), 0);

    // 0xffffffff reads as the signed count -1. In the last row the first usage is complete, 8 bits
    // with the word 9 (CPUs 0 and 3), and the stream ends where the second should begin.
    const struct {
        const char* what;
        Bytes bytes;
        const char* logged;
    } cases[] = {
        {"negative count", be32(0xffffffff), "container count of -1 is negative"},
        {"count past the stream limit", be32(0x7fffffff), "exceeds the stream limit"},
        {"no count", {}, nullptr},
        {"second usage missing", cat({be32(2), be32(8), be32(9)}), nullptr},
    };
    for (const auto& c : cases) {
        sink.clear();
        Reader r(c.bytes);
        CpuUsageList list;
        // A member held beforehand shows that a refused stream drops the old contents too, not
        // just what it had decoded so far.
        list.push_back(held(cpus(2, {0})));
        EXPECT_EQ(list.route(r.s), 0) << c.what;
        EXPECT_TRUE(list.empty()) << c.what;
        if (c.logged) {
            EXPECT_TRUE(sink.contains(c.logged)) << c.what << ": " << sink.text();
        }
    }
}

}  // namespace
