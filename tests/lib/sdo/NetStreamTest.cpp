/*
 * Checks the encoding rules of the stream, its records and its length limits. The same route call
 * writes, reads or frees according to the stream's direction, so one sequence of calls serves both
 * ends as long as the order matches. Values are gathered into records of one or more fragments,
 * each led by a 4-byte header; endofrecord closes a record when writing, and skiprecord moves past
 * the rest of one when reading. The tests run over memory streams, over borrowed bytes and over
 * socket pairs, which are expected to behave alike.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "lib/fwork/StreamTestSupport.h"
#include "sdo/datum.h"
#include "util/Printer.h"
#include "util/string.h"

namespace {

enum Colour { RED = 0, GREEN = 3 };

// Encodes with `fn` on a fresh memory stream and ends the record.
Bytes encode_with(const std::function<int(CvStream&)>& fn) {
    CvStream s(XDR_ENCODE);
    EXPECT_TRUE(fn(s));
    EXPECT_TRUE(s.endofrecord(TRUE));
    return written(s);
}

struct EncodingCase {
    const char* name;
    std::function<int(CvStream&)> route;
    Bytes body;  // the record's bytes after the header
};

TEST(NetStreamEncoding, PrimitivesMatchXdrBytes) {
    // Static, so that the lambdas in the table can use them without capturing anything.
    static char hi[] = "hi";
    static unsigned char five[] = {1, 2, 3, 4, 5};
    // Small types such as char, bool and short are widened to four bytes, with the sign kept for
    // short. Long takes eight bytes, and texts and datums are zero-padded to a multiple of four
    // after their length. route32 squeezes a long into four bytes and clamps it: 5000000000
    // becomes 0x7fffffff.
    const EncodingCase cases[] = {
        {"int 1", [](CvStream& s) { int v = 1; return s.route(v); }, {0, 0, 0, 1}},
        {"int -2", [](CvStream& s) { int v = -2; return s.route(v); }, {0xff, 0xff, 0xff, 0xfe}},
        {"unsigned", [](CvStream& s) { unsigned v = 0xdeadbeef; return s.route(v); }, {0xde, 0xad, 0xbe, 0xef}},
        {"short -1", [](CvStream& s) { short v = -1; return s.route(v); }, {0xff, 0xff, 0xff, 0xff}},
        {"char A", [](CvStream& s) { char v = 'A'; return s.route(v); }, {0, 0, 0, 0x41}},
        {"bool true", [](CvStream& s) { bool v = true; return s.route(v); }, {0, 0, 0, 1}},
        {"bool false", [](CvStream& s) { bool v = false; return s.route(v); }, {0, 0, 0, 0}},
        {"long", [](CvStream& s) { long v = 0x0102030405060708L; return s.route(v); }, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"long -1", [](CvStream& s) { long v = -1; return s.route(v); },
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"unsigned long", [](CvStream& s) { unsigned long v = 0x8000000000000001UL; return s.route(v); },
         {0x80, 0, 0, 0, 0, 0, 0, 1}},
        {"double 1.0", [](CvStream& s) { double v = 1.0; return s.route(v); }, {0x3f, 0xf0, 0, 0, 0, 0, 0, 0}},
        {"float -2.0", [](CvStream& s) { float v = -2.0f; return s.route(v); }, {0xc0, 0, 0, 0}},
        {"enum", [](CvStream& s) { Colour v = GREEN; return s.route(v); }, {0, 0, 0, 3}},
        {"string abc", [](CvStream& s) { string v("abc"); return s.route(v); }, {0, 0, 0, 3, 'a', 'b', 'c', 0}},
        {"string abcd", [](CvStream& s) { string v("abcd"); return s.route(v); },
         {0, 0, 0, 4, 'a', 'b', 'c', 'd'}},
        {"empty string", [](CvStream& s) { string v; return s.route(v); }, {0, 0, 0, 0}},
        {"C text", [](CvStream& s) { char* v = hi; return s.route(v); }, {0, 0, 0, 2, 'h', 'i', 0, 0}},
        {"null C text", [](CvStream& s) { char* v = nullptr; return s.route(v); }, {0, 0, 0, 0}},
        {"datum", [](CvStream& s) { datum d{reinterpret_cast<char*>(five), 5}; return s.route(&d); },
         {0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0}},
        {"route32 small", [](CvStream& s) { long t = 1700000000L; return s.route32(t); }, {0x65, 0x53, 0xf1, 0x00}},
        {"route32 above", [](CvStream& s) { long t = 5000000000L; return s.route32(t); }, {0x7f, 0xff, 0xff, 0xff}},
        {"route32 below", [](CvStream& s) { long t = -5000000000L; return s.route32(t); }, {0x80, 0, 0, 0}},
        {"route32 -1", [](CvStream& s) { long t = -1; return s.route32(t); }, {0xff, 0xff, 0xff, 0xff}},
    };
    for (const auto& c : cases) {
        Bytes got = encode_with(c.route);
        EXPECT_EQ(hex(got), hex(record(c.body))) << c.name;
    }
}

// The acknowledgement record "1" as the peers see it.
TEST(NetStreamEncoding, AckRecord) {
    Bytes got = encode_with([](CvStream& s) { int one = 1; return s.route(one); });
    // The header's top bit marks the last fragment and the other 31 bits give its length, here 4.
    EXPECT_EQ(hex(got), "80 00 00 04 00 00 00 01 ");
}

TEST(NetStreamDecoding, Route32SignExtends) {
    const struct {
        Bytes body;
        long expected;
    } cases[] = {
        {{0xff, 0xff, 0xff, 0xff}, -1},
        {{0x80, 0, 0, 0}, INT32_MIN},
        {{0x7f, 0xff, 0xff, 0xff}, INT32_MAX},
        {{0, 0, 0, 7}, 7},
    };
    for (const auto& c : cases) {
        Bytes in = record(c.body);
        CvStream s(in.data(), in.size());
        // Starts with a value that none of the cases expects, so an untouched or half-written long
        // would show.
        long t = 12345;
        ASSERT_TRUE(s.route32(t));
        EXPECT_EQ(t, c.expected) << hex(c.body);
    }
}

TEST(NetStreamDirection, FreeingTransfersNothing) {
    CvStream s(XDR_ENCODE);
    // In this direction route releases what a pointer owns and sets it to null, while plain values
    // stay as they are.
    s.set_freeing();
    long t = 99;
    EXPECT_TRUE(s.route32(t));
    EXPECT_EQ(t, 99);
    char* text = strdupx("owned");
    EXPECT_TRUE(s.route(text));
    EXPECT_EQ(text, nullptr);
    datum d{static_cast<char*>(malloc(3)), 3};
    EXPECT_TRUE(s.route(&d));
    EXPECT_EQ(d.dptr, nullptr);
    EXPECT_EQ(d.dsize, 0);
    // Back to encoding so that the record can be ended. The header 80 00 00 00 announces a last
    // fragment of length 0, proof that none of the calls above wrote a byte.
    s.encode();
    EXPECT_TRUE(s.endofrecord(TRUE));
    EXPECT_EQ(hex(written(s)), "80 00 00 00 ");
}

// Everything a transaction might route, once.
struct Values {
    int i = 0;
    unsigned int u = 0;
    long l = 0;
    unsigned long ul = 0;
    short sh = 0;
    bool b = false;
    char c = 0;
    double d = 0;
    float f = 0;
    Colour e = RED;
    string small;
    string large;
    // Null before decoding, which makes route allocate the memory that the destructor later frees.
    char* text = nullptr;
    datum bytes{nullptr, 0};
    long time32 = 0;

    ~Values() {
        free(text);
        free(bytes.dptr);
    }

    // Serves for both writing and reading. The stream carries no names or types for these values,
    // so the order here is the format, and the && ends the sequence at the first failure.
    int route(CvStream& s) {
        return s.route(i) && s.route(u) && s.route(l) && s.route(ul) && s.route(sh) && s.route(b) &&
               s.route(c) && s.route(d) && s.route(f) && s.route(e) && s.route(small) && s.route(large) &&
               s.route(text) && s.route(&bytes) && s.route32(time32);
    }
};

void fill(Values& v) {
    v.i = INT_MIN;
    v.u = UINT_MAX;
    v.l = LONG_MIN;
    v.ul = ULONG_MAX;
    v.sh = SHRT_MIN;
    v.b = true;
    v.c = 'z';
    v.d = -1.5e300;
    v.f = 3.25f;
    v.e = GREEN;
    v.small = "step.1.0";
    // Longer than one block and than one read step: crosses fragments.
    std::string big(200000, 'x');
    // Every seventh character is changed, giving a, h, o, v, c and so on, so that lost or swapped
    // pieces would not compare equal as a run of x might.
    for (size_t k = 0; k < big.size(); k += 7) big[k] = static_cast<char>('a' + k % 26);
    v.large = big.c_str();
    v.text = strdupx("a C text");
    v.bytes.dsize = 6;
    v.bytes.dptr = static_cast<char*>(malloc(6));
    // Begins with a zero byte, so the length has to come from dsize and not from a text
    // terminator.
    memcpy(v.bytes.dptr, "\0\1\2\3\4\5", 6);
    // A negative time also tests the sign on its way through 32 bits.
    v.time32 = -86400;
}

void expect_same(const Values& a, const Values& b) {
    EXPECT_EQ(a.i, b.i);
    EXPECT_EQ(a.u, b.u);
    EXPECT_EQ(a.l, b.l);
    EXPECT_EQ(a.ul, b.ul);
    EXPECT_EQ(a.sh, b.sh);
    EXPECT_EQ(a.b, b.b);
    EXPECT_EQ(a.c, b.c);
    EXPECT_EQ(a.d, b.d);
    EXPECT_EQ(a.f, b.f);
    EXPECT_EQ(a.e, b.e);
    EXPECT_STREQ(a.small.data(), b.small.data());
    EXPECT_EQ(a.large.length(), b.large.length());
    EXPECT_TRUE(a.large == b.large);
    EXPECT_STREQ(a.text, b.text);
    // Stops here on a difference, because the memcmp below reads that many bytes from both sides.
    ASSERT_EQ(a.bytes.dsize, b.bytes.dsize);
    EXPECT_EQ(memcmp(a.bytes.dptr, b.bytes.dptr, static_cast<size_t>(a.bytes.dsize)), 0);
    EXPECT_EQ(a.time32, b.time32);
}

TEST(NetStreamRoundTrip, MemoryStreamReadsBackWhatItWrote) {
    Values sent, got;
    fill(sent);
    CvStream s(XDR_ENCODE);
    ASSERT_TRUE(sent.route(s));
    ASSERT_TRUE(s.endofrecord(TRUE));
    s.decode();
    ASSERT_TRUE(got.route(s));
    expect_same(sent, got);
}

TEST(NetStreamRoundTrip, HandedOverBytesDecodeOnANewStream) {
    Values sent, got;
    fill(sent);
    CvStream writer(XDR_ENCODE);
    ASSERT_TRUE(sent.route(writer));
    ASSERT_TRUE(writer.endofrecord(TRUE));
    // Hands the buffer over to the caller, who frees it below; the writer is left empty.
    datum d = writer.take_bytes();
    EXPECT_EQ(writer.memory_size(), 0u);
    {
        // The reader only borrows the bytes, so its scope ends before they are freed.
        CvStream reader(d.dptr, static_cast<size_t>(d.dsize));
        ASSERT_TRUE(got.route(reader));
        expect_same(sent, got);
        reader.encode();
        int x = 1;
        reader.route(x);
        EXPECT_FALSE(reader.endofrecord(TRUE));  // lent bytes are read-only
    }
    free(d.dptr);
}

TEST(NetStreamRoundTrip, Socketpair) {
    SocketPair sp;
    Values sent, got;
    fill(sent);
    // Writing needs a thread of its own: the large text alone is 200000 bytes, which may not fit
    // in the socket buffer, so the writer can depend on the reader taking data meanwhile.
    std::thread writer([&] {
        CvStream out(sp.a.get(), XDR_ENCODE);
        EXPECT_TRUE(sent.route(out));
        EXPECT_TRUE(out.endofrecord(TRUE));
    });
    CvStream in(sp.b.get(), XDR_DECODE);
    // An EXPECT and not an ASSERT, since returning before join would destroy a running thread
    // object and end the program.
    EXPECT_TRUE(got.route(in));
    writer.join();
    expect_same(sent, got);
}

// A record longer than the send block goes out as several fragments; only
// the last carries the last-fragment bit.
TEST(NetStreamRecords, LongRecordIsFragmented) {
    CvStream s(XDR_ENCODE);
    std::string text(5000, 'q');
    string v(text.c_str());
    ASSERT_TRUE(s.route(v));
    ASSERT_TRUE(s.endofrecord(TRUE));
    Bytes b = written(s);
    // Length word and text take 5004 bytes and one header makes 5008, so anything longer means
    // that a second header is present.
    ASSERT_GT(b.size(), 5008u);
    EXPECT_EQ(b[0] & 0x80, 0);
    // Drops the top bit of the first header and joins the rest into the fragment's length; the
    // next header then starts at 4 + first.
    unsigned int first = (b[0] & 0x7fu) << 24 | b[1] << 16 | b[2] << 8 | b[3];
    // Makes sure that the second header lies inside the buffer before it is read.
    ASSERT_LT(first + 8, b.size());
    // The second fragment is already marked as the last, so there are exactly two.
    EXPECT_EQ(b[4 + first] & 0x80, 0x80);
    s.decode();
    string back;
    ASSERT_TRUE(s.route(back));
    EXPECT_TRUE(back == v);
}

// Three records: the reader takes part of each and skips the rest.
void write_records(CvStream& out) {
    int a = 1, b = 2, c = 3;
    string name("second");
    ASSERT_TRUE(out.route(a) && out.route(b) && out.endofrecord(TRUE));
    ASSERT_TRUE(out.route(name) && out.endofrecord(TRUE));
    ASSERT_TRUE(out.route(c) && out.endofrecord(TRUE));
}

// A reader may also skip before its first read: that keeps the first record.
void read_records(CvStream& in, bool skip_first) {
    if (skip_first) { EXPECT_TRUE(in.skiprecord()); }
    int v = 0;
    ASSERT_TRUE(in.route(v));
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(in.skiprecord());  // drops the 2
    string name;
    ASSERT_TRUE(in.route(name));
    EXPECT_STREQ(name.data(), "second");
    EXPECT_FALSE(in.route(v));  // a read never runs into the next record
    // The failed read does not spoil the stream: skipping moves on to the record that holds 3.
    EXPECT_TRUE(in.skiprecord());
    ASSERT_TRUE(in.route(v));
    EXPECT_EQ(v, 3);
    EXPECT_TRUE(in.skiprecord());
}

TEST(NetStreamRecords, SkipRecordOnMemoryStream) {
    for (bool skip_first : {false, true}) {
        SCOPED_TRACE(skip_first);
        CvStream s(XDR_ENCODE);
        write_records(s);
        s.decode();
        read_records(s, skip_first);
    }
}

TEST(NetStreamRecords, SkipRecordOnSocketpair) {
    for (bool skip_first : {false, true}) {
        SCOPED_TRACE(skip_first);
        SocketPair sp;
        CvStream out(sp.a.get(), XDR_ENCODE);
        // Writing finishes before reading starts on the same thread, which works because the three
        // records are small.
        write_records(out);
        CvStream in(sp.b.get(), XDR_DECODE);
        read_records(in, skip_first);
    }
}

// A request, then its reply on the same connection, twice: each side turns
// round between encoding and decoding.
TEST(NetStreamRecords, ConversationTurnsRound) {
    SocketPair sp;
    CvStream client(sp.a.get(), XDR_ENCODE);
    CvStream server(sp.b.get(), XDR_DECODE);
    for (int round = 0; round < 2; ++round) {
        client.encode();
        int request = 10 + round;
        ASSERT_TRUE(client.route(request) && client.endofrecord(TRUE));
        server.decode();
        int got = 0;
        ASSERT_TRUE(server.route(got));
        EXPECT_EQ(got, 10 + round);
        // Finishes the request before the turn to writing, so that the next read on this side
        // starts with a new record.
        ASSERT_TRUE(server.skiprecord());
        server.encode();
        int ack = 1;
        ASSERT_TRUE(server.route(ack) && server.endofrecord(TRUE));
        client.decode();
        // Differs from the expected 1, so a reply that was never stored would be noticed.
        int reply = -1;
        ASSERT_TRUE(client.route(reply));
        EXPECT_EQ(reply, 1);
        ASSERT_TRUE(client.skiprecord());
    }
}

TEST(NetStreamRecords, EndAndSkipAreLogged) {
    Printer printer;
    CaptureSink sink;
    printer.setSink(&sink);
    // The lines for ending and skipping a record belong to this category.
    printer.setFlags(D_STREAM);
    Printer* old = Printer::setDefPrinter(&printer);
    SocketPair sp;
    {
        CvStream out(sp.a.get(), XDR_ENCODE);
        int v = 1;
        out.route(v);
        out.endofrecord(TRUE);
        CvStream in(sp.b.get(), XDR_DECODE);
        in.route(v);
        in.skiprecord();
    }
    // Put back before the checks, so that their own failures cannot leave the default printer
    // pointing at a local.
    Printer::setDefPrinter(old);
    // The expected text holds the function's full signature and the descriptor, so the writing and
    // the reading side can be told apart.
    std::string end = "bool_t NetStream::endofrecord(bool_t), fd = " + std::to_string(sp.a->fd()) + ".";
    std::string skip = "bool_t NetStream::skiprecord(), fd = " + std::to_string(sp.b->fd()) + ".";
    EXPECT_EQ(sink.count(end.c_str()), 1) << sink.text();
    EXPECT_EQ(sink.count(skip.c_str()), 1) << sink.text();
}

// A peer's length prefix beyond the limit fails the decode before anything
// of that size is allocated (the allocator would refuse these sizes).
TEST(NetStreamBounds, OversizedLengthsFailWithoutAllocating) {
    Printer printer;
    CaptureSink sink;
    printer.setSink(&sink);
    Printer* old = Printer::setDefPrinter(&printer);
    // As unsigned numbers these are 4294967295, 2147483632 and 16777217; the last is just one
    // above the limit.
    const Bytes lengths[] = {{0xff, 0xff, 0xff, 0xff}, {0x7f, 0xff, 0xff, 0xf0}, {0x01, 0x00, 0x00, 0x01}};
    for (const auto& len : lengths) {
        Bytes body = len;
        body.insert(body.end(), {'a', 'b', 'c', 'd'});
        Bytes in = record(body);
        {
            CvStream s(in.data(), in.size());
            string v("kept");
            EXPECT_FALSE(s.route(v)) << hex(len);
            // A refused length leaves the old text in place.
            EXPECT_STREQ(v.data(), "kept");
        }
        {
            CvStream s(in.data(), in.size());
            char* text = nullptr;
            EXPECT_FALSE(s.route(text)) << hex(len);
            EXPECT_EQ(text, nullptr);
        }
        {
            CvStream s(in.data(), in.size());
            datum d{nullptr, 0};
            EXPECT_FALSE(s.route(&d)) << hex(len);
            EXPECT_EQ(d.dptr, nullptr);
        }
    }
    Printer::setDefPrinter(old);
    // Three lengths, each tried as a string, a C text and a datum, give 9 messages.
    EXPECT_EQ(sink.count("exceeds the stream limit of 16777216 bytes"), 9) << sink.text();
}

TEST(NetStreamBounds, PerStreamLimitsApplyBothWays) {
    Printer printer;
    Printer* old = Printer::setDefPrinter(&printer);
    // Nine bytes of content and three of padding. The limit counts the content alone, so 9 lets it
    // pass although 12 bytes follow the length.
    const Bytes nine = record({0, 0, 0, 9, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0, 0, 0});
    for (unsigned int limit : {8u, 9u}) {
        CvStream s(nine.data(), nine.size());
        s.set_string_limit(limit);
        string v;
        EXPECT_EQ(s.route(v) != 0, limit >= 9) << limit;
    }
    for (unsigned int limit : {8u, 9u}) {
        CvStream s(nine.data(), nine.size());
        s.set_opaque_limit(limit);
        datum d{nullptr, 0};
        EXPECT_EQ(s.route(&d) != 0, limit >= 9) << limit;
        // Needed for the accepted case; with the limit of 8 the pointer is still null, which free
        // ignores.
        free(d.dptr);
    }
    CvStream out(XDR_ENCODE);
    out.set_string_limit(3);
    string four("abcd"), three("abc");
    EXPECT_FALSE(out.route(four));
    EXPECT_TRUE(out.route(three));
    // A limit above the maximum is cut down to the maximum, not refused.
    out.set_opaque_limit(NetStream::MAX_LIMIT + 1u);
    EXPECT_EQ(out.opaque_limit(), NetStream::MAX_LIMIT);
    Printer::setDefPrinter(old);
}

// A length within the limit but longer than what follows: the read fails at
// the end of the record and nothing leaks.
TEST(NetStreamBounds, TruncatedBodyFails) {
    // Announces 0x00100000 = 1048576 bytes, under the default limit of 16777216, but only 4 follow
    // in the record.
    Bytes in = record({0, 0x10, 0, 0, 'a', 'b', 'c', 'd'});
    CvStream s(in.data(), in.size());
    char* text = nullptr;
    EXPECT_FALSE(s.route(text));
    EXPECT_EQ(text, nullptr);
}

}  // namespace
