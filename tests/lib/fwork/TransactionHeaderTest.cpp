/*
 * Checks the wire form of a transaction header by encoding it to bytes, decoding it back and
 * feeding hand-built records to the decoder. Round trips use one stream that is switched from
 * encoding to decoding. Raw bodies go through the fixture, which wraps them in a record and keeps
 * the stream so that a test can look at its route flag and limits afterwards. The fixture also
 * captures what the default printer writes, which is how the malformed cases see the decoder's
 * message.
 */
#include <gtest/gtest.h>

#include "StreamTestSupport.h"
#include "fwork/AllCommands.h"
#include "fwork/TransactionHeader.h"
#include "util/Printer.h"

namespace {

class TransactionHeaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        printer.setSink(&sink);
        old = Printer::setDefPrinter(&printer);
    }
    // Puts the previous default printer back before the members are destroyed, so the global
    // pointer never refers to a dead printer.
    void TearDown() override { Printer::setDefPrinter(old); }

    // Decodes a header from the record holding `body`.
    int decode_body(const Bytes& body, TransactionHeader& h) {
        // The bytes are a member because the stream is built over their address and is still
        // inspected after this returns.
        bytes = record(body);
        in = std::make_unique<CvStream>(bytes.data(), bytes.size());
        in->decode();
        return h.decode(*in);
    }

    Printer printer;
    CaptureSink sink;
    Printer* old = nullptr;
    Bytes bytes;
    std::unique_ptr<CvStream> in;
};

TEST_F(TransactionHeaderTest, FirstRecordIsHeaderThenPayload) {
    TransactionHeader h;
    h.route = 0x3100001fu;
    h.protocol_version = 231;
    h.host = "abc";
    h.credential = "xy";
    CvStream out(XDR_ENCODE);
    ASSERT_TRUE(h.encode(out));
    int payload = 7;
    ASSERT_TRUE(out.route(payload));
    ASSERT_TRUE(out.endofrecord(TRUE));
    // XDR pads each field to four bytes: "abc" takes one zero and "xy" two. The payload 7 follows
    // in the same record, since encoding the header does not end it.
    EXPECT_EQ(hex(written(out)), hex(record({0x31, 0, 0, 0x1f, 0, 0, 0, 0xe7, 0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 0,
                                             2, 'x', 'y', 0, 0, 0, 0, 0, 7})));

    out.decode();
    TransactionHeader got;
    ASSERT_TRUE(got.decode(out));
    EXPECT_EQ(got.route, h.route);
    EXPECT_EQ(got.protocol_version, 231);
    EXPECT_STREQ(got.host.data(), "abc");
    EXPECT_EQ(got.credential, "xy");
    EXPECT_EQ(out.route_flag(), 0x3100001fu);
    int read = 0;
    ASSERT_TRUE(out.route(read));
    EXPECT_EQ(read, 7);
}

TEST_F(TransactionHeaderTest, CredentialIsOpaqueAndMayBeEmpty) {
    // The second value holds a zero byte, so a credential handled as a C string would come back as
    // "a" and fail the comparison.
    for (std::string cred : {std::string(), std::string("a\0b", 3)}) {
        TransactionHeader h;
        h.route = QueryMachinesCmd;
        h.host = "node1.example";
        h.credential = cred;
        CvStream s(XDR_ENCODE);
        ASSERT_TRUE(h.encode(s));
        ASSERT_TRUE(s.endofrecord(TRUE));
        s.decode();
        TransactionHeader got;
        ASSERT_TRUE(got.decode(s));
        EXPECT_EQ(got.credential, cred);
    }
}

TEST_F(TransactionHeaderTest, OversizedFieldsAreRefusedBeforeTheyAreSent) {
    TransactionHeader h;
    h.host = string(std::string(TransactionHeader::HOST_NAME_LIMIT + 1, 'h').c_str());
    CvStream s(XDR_ENCODE);
    EXPECT_FALSE(h.encode(s));
    h.host = "ok";
    h.credential.assign(TransactionHeader::CREDENTIAL_LIMIT + 1, 'c');
    EXPECT_FALSE(h.encode(s));
    h.credential.assign(TransactionHeader::CREDENTIAL_LIMIT, 'c');
    EXPECT_TRUE(h.encode(s));
    // Neither the refusals nor the success leave the header's own limits behind on the stream.
    EXPECT_EQ(s.string_limit(), NetStream::DEFAULT_STRING_LIMIT);
}

TEST_F(TransactionHeaderTest, MalformedHeadersFailAndKeepTheRouteWord) {
    // Route word 0x20 and version 1. The tails add a host length of 0x100, one over the 255
    // allowed, or an empty host and a credential length of 0x1001, one over 4096.
    const Bytes head = {0, 0, 0, 0x20, 0, 0, 0, 1};
    auto with = [&](Bytes tail) {
        Bytes b = head;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    struct Case {
        const char* what;
        Bytes body;
    } cases[] = {
        {"host over the limit", with({0, 0, 1, 0})},
        {"host length of 4 GiB", with({0xff, 0xff, 0xff, 0xff})},
        {"credential over the limit", with({0, 0, 0, 0, 0, 0, 0x10, 0x01})},
        {"short host", with({0, 0, 0, 8, 'a', 'b'})},
        {"no credential", with({0, 0, 0, 1, 'a', 0, 0, 0})},
        {"route word only", {0, 0, 0, 0x20}},
        {"empty record", {}},
    };
    for (const Case& c : cases) {
        // Without this, the message from an earlier case would satisfy the check for a later one.
        sink.clear();
        TransactionHeader h;
        EXPECT_FALSE(decode_body(c.body, h)) << c.what;
        // The stream's route flag stays 0 although most of these bodies carry 0x20 as their route
        // word.
        EXPECT_EQ(in->route_flag(), 0u) << c.what;
        EXPECT_TRUE(sink.contains("malformed transaction header")) << c.what;
        EXPECT_EQ(in->string_limit(), NetStream::DEFAULT_STRING_LIMIT) << c.what;
        EXPECT_EQ(in->opaque_limit(), NetStream::DEFAULT_OPAQUE_LIMIT) << c.what;
    }
}

TEST_F(TransactionHeaderTest, LimitsAreExactlyTheAdvertisedOnes) {
    Bytes body = {0, 0, 0, 0x20, 0, 0, 0, 1, 0, 0, 0, 0xff};
    body.insert(body.end(), 255, 'h');
    body.push_back(0);  // padding to 256
    // 0x1000 is 4096, a multiple of four, so the credential needs no padding.
    body.insert(body.end(), {0, 0, 0x10, 0});
    body.insert(body.end(), 4096, 'c');
    TransactionHeader h;
    ASSERT_TRUE(decode_body(body, h)) << sink.text();
    EXPECT_EQ(h.host.length(), 255);
    EXPECT_EQ(h.credential.size(), 4096u);
    EXPECT_EQ(in->route_flag(), 0x20u);
}

}  // namespace
