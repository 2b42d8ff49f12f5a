/*
 * Checks how vectors are written to and read from a CvStream. The encodings are first compared
 * byte for byte; the same kinds of vector then make round trips through memory and over a socket.
 * The remaining tests feed hand-built records to route and check what a vector holds after a good,
 * short or refused decode, how limits and memory use are kept, and which vectors cannot be routed.
 * Messages that a refusal logs are read from the fixture's sink.
 */
#include <gtest/gtest.h>

#include "support/LogCapture.h"

#include <functional>

#include "../fwork/StreamTestSupport.h"
#include "sdo/Context.h"
#include "sdo/IntegerElement.h"
#include "sdo/StringElement.h"
#include "util/Printer.h"
#include "util/Vector.h"

namespace {

// The body of the record that routing `v` writes.
Bytes body(GenericVector& v) {
    return routed_body([&v](CvStream& s) { return v.route(s); });
}

using Reader = RecordReader;

// Fills an empty vector by insertion. The increment is part of the encoding, so the default of 5
// appears as the second word of many expected records.
template <class T>
Vector<T> vec(std::initializer_list<T> items, int incr = 5) {
    Vector<T> v(0, incr);
    for (const auto& x : items) v.insert(x);
    return v;
}

BitArray bits(int size, std::initializer_list<int> set) {
    BitArray b(size, 0);
    for (int i : set) b.set(i);
    return b;
}

class VectorStreamTest : public LogCaptureTest {};

TEST_F(VectorStreamTest, EncodingsAreByteExact) {
    IntegerElement seven(7);
    StringElement x("x");
    Context plain;
    // A vector goes out as its count, its increment and then its elements, so (7, -1) is 2, 5, 7,
    // 0xffffffff. A long takes eight bytes, high word first. A string is its length and its bytes
    // padded with zeros to a multiple of four, and an empty one is the length alone. A bit array
    // is its bit count and 32-bit words: 33 bits take two words, with bits 0 and 32 each the
    // lowest bit of their word.
    const struct {
        const char* what;
        std::function<Bytes()> encode;
        Bytes expected;
    } cases[] = {
        {"empty int, increment 5", [] { Vector<int> v(0, 5); return body(v); }, cat({be32(0), be32(5)})},
        {"int (7, -1)", [] { auto v = vec<int>({7, -1}); return body(v); },
         cat({be32(2), be32(5), be32(7), be32(0xffffffff)})},
        {"unsigned int", [] { auto v = vec<unsigned int>({0xfffffffeu}, 3); return body(v); },
         cat({be32(1), be32(3), be32(0xfffffffe)})},
        {"long -2", [] { auto v = vec<long>({-2}); return body(v); },
         cat({be32(1), be32(5), be32(0xffffffff), be32(0xfffffffe)})},
        {"unsigned long", [] { auto v = vec<unsigned long>({0x0102030405060708ul}); return body(v); },
         cat({be32(1), be32(5), {1, 2, 3, 4, 5, 6, 7, 8}})},
        {"string (abc, empty)", [] { auto v = vec<string>({string("abc"), string("")}, 4); return body(v); },
         cat({be32(2), be32(4), be32(3), {'a', 'b', 'c', 0}, be32(0)})},
        {"bit array of 33 bits, 0 and 32 set", [] { auto v = vec<BitArray>({bits(33, {0, 32})}); return body(v); },
         cat({be32(1), be32(5), be32(33), be32(1), be32(1)})},
        {"empty bit array", [] { auto v = vec<BitArray>({BitArray(0, 0)}); return body(v); },
         cat({be32(1), be32(5), be32(0)})},
        {"pair (ab, 7)",
         [] { auto v = vec<std::pair<string, int>>({{string("ab"), 7}}); return body(v); },
         cat({be32(1), be32(5), be32(2), {'a', 'b', 0, 0}, be32(7)})},
        {"element pointers", [&] { auto v = vec<Element*>({&seven, &x}); return body(v); },
         cat({be32(2), be32(5), be32(29), be32(7), be32(55), be32(1), {'x', 0, 0, 0}})},
        {"context pointers", [&] { auto v = vec<Context*>({&plain}); return body(v); },
         cat({be32(1), be32(5), be32(17), be32(0)})},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(c.encode()), hex(c.expected)) << c.what;
}

// Compares a decoded vector b with the one sent. The capacity of b must equal its size, since a
// decode leaves no spare room. The ASSERT on size returns before the loop could index past the end
// of b.
template <class T>
void expectSame(const Vector<T>& a, const Vector<T>& b) {
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(b.capacity(), b.size());
    EXPECT_EQ(a.growthIncrement(), b.growthIncrement());
    for (int i = 0; i < a.size(); ++i) EXPECT_TRUE(a[i] == b[i]) << "element " << i;
}

// Routes `sent` on `out` and reads it back from `in` into a vector that held
// other data. A memory stream is both `out` and `in`.
template <class T>
void expectRoundTrip(const Vector<T>& sent, CvStream& out, CvStream& in, const T& filler) {
    // A shared memory stream was left decoding by the previous round trip, so it is turned back
    // before writing.
    if (&out == &in) out.encode();
    // route can also overwrite its vector, so a copy is sent and the original is kept for the
    // comparison.
    Vector<T> copy(sent);
    ASSERT_EQ(copy.route(out), 1);
    // Ending the record pushes it out; without this the reader at the other end of a socket would
    // wait for data still in the buffer.
    ASSERT_TRUE(out.endofrecord(TRUE));
    in.decode();
    Vector<T> got(10, 2);
    // Seven old elements in an array of ten, with increment 2: size, capacity, increment and
    // contents must all be replaced by the decode.
    for (int i = 0; i < 7; ++i) got[i] = filler;
    ASSERT_EQ(got.route(in), 1);
    // Finishes the record, so that the next round trip on the same streams starts at its own
    // record.
    in.skiprecord();
    expectSame(sent, got);
}

// Runs the value forms one after another on the same streams, so a form that reads too little or
// too much can upset the next. The values include a long beyond 32 bits, bit arrays ending inside
// and exactly at a word, and empty strings and bit arrays.
void expectEveryFormRoundTrips(CvStream& out, CvStream& in) {
    expectRoundTrip(vec<int>({3, -4, 5}, 7), out, in, 99);
    expectRoundTrip(vec<unsigned int>({0u, 0xffffffffu}), out, in, 1u);
    expectRoundTrip(vec<long>({-5000000000l, 7}), out, in, 1l);
    expectRoundTrip(vec<unsigned long>({0, ~0ul}), out, in, 1ul);
    expectRoundTrip(vec<string>({string("first"), string("a second text, longer than inline")}), out, in,
                    string("old"));
    expectRoundTrip(vec<BitArray>({bits(70, {1, 69}), BitArray(0, 0), bits(32, {31})}), out, in, bits(3, {2}));
    expectRoundTrip(vec<std::pair<string, int>>({{string("a"), 1}, {string(""), -1}}), out, in,
                    std::pair<string, int>(string("z"), 9));
}

TEST_F(VectorStreamTest, ValueVectorsRoundTripInMemory) {
    CvStream mem(XDR_ENCODE);
    expectEveryFormRoundTrips(mem, mem);
}

TEST_F(VectorStreamTest, ValueVectorsRoundTripOverASocket) {
    SocketPair sp;
    CvStream out(sp.a.get(), XDR_ENCODE);
    CvStream in(sp.b.get(), XDR_DECODE);
    expectEveryFormRoundTrips(out, in);
}

TEST_F(VectorStreamTest, DecodingReplacesTheArray) {
    Reader r(cat({be32(3), be32(8), be32(1), be32(2), be32(3)}));
    Vector<int> v(10, 5);
    v[0] = 42;
    ASSERT_EQ(v.route(r.s), 1);
    EXPECT_EQ(v.size(), 3);
    // The old array of ten is not reused: the capacity follows the count received.
    EXPECT_EQ(v.capacity(), 3);
    EXPECT_EQ(v.growthIncrement(), 8);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[2], 3);
}

TEST_F(VectorStreamTest, ACountOfZeroFreesTheOldArray) {
    Reader r(cat({be32(0), be32(6)}));
    Vector<string> v = vec<string>({string("a"), string("b")});
    ASSERT_EQ(v.route(r.s), 1);
    EXPECT_EQ(v.size(), 0);
    EXPECT_EQ(v.capacity(), 0);
    EXPECT_EQ(v.growthIncrement(), 6);
}

// Every failed decode leaves an empty vector whose old array is freed (the
// sanitizer build sees a leak or a double free), never a negative count.
TEST_F(VectorStreamTest, FailedDecodesLeaveAnEmptyVector) {
    const struct {
        const char* what;
        Bytes bytes;
        const char* logged;
    } cases[] = {
        {"negative count", cat({be32(0xffffffff), be32(5)}), "vector count of -1 is negative"},
        {"huge count", cat({be32(0x7fffffff), be32(5)}),
         "vector of 2147483647 elements exceeds the stream limit of 1048576"},
        {"no count", {}, nullptr},
        {"no increment", be32(2), nullptr},
        {"elements missing", cat({be32(3), be32(5), be32(1), {'a', 0, 0, 0}}), nullptr},
    };
    for (const auto& c : cases) {
        // Drops the messages of earlier cases, which could otherwise satisfy the check below.
        sink.clear();
        Reader r(c.bytes);
        Vector<string> v = vec<string>({string("old one"), string("an old text past the inline buffer")}, 9);
        EXPECT_EQ(v.route(r.s), 0) << c.what;
        EXPECT_EQ(v.size(), 0) << c.what;
        EXPECT_EQ(v.capacity(), 0) << c.what;
        // The increment stays at the vector's own 9 even where a 5 was read before the decode
        // failed.
        EXPECT_EQ(v.growthIncrement(), 9) << c.what;
        if (c.logged) {
            EXPECT_TRUE(sink.contains(c.logged)) << c.what << ": " << sink.text();
        }
    }
}

TEST_F(VectorStreamTest, TheCountBoundIsTheStreamsLimit) {
    const Bytes four = cat({be32(4), be32(5), be32(1), be32(2), be32(3), be32(4)});
    const Bytes five = cat({be32(5), be32(5), be32(1), be32(2), be32(3), be32(4), be32(5)});
    Reader ok(four), refused(five);
    // The limit itself is allowed: a count of four passes and five is refused, although all five
    // elements are present.
    ok.s.set_vector_limit(4);
    refused.s.set_vector_limit(4);
    Vector<int> a, b;
    EXPECT_EQ(a.route(ok.s), 1);
    EXPECT_EQ(a.size(), 4);
    EXPECT_EQ(b.route(refused.s), 0);
    EXPECT_EQ(b.size(), 0);
    EXPECT_TRUE(sink.contains("vector of 5 elements exceeds the stream limit of 4 elements"));

    // The sender is refused too, before it writes anything.
    CvStream out(XDR_ENCODE);
    out.set_vector_limit(1);
    Vector<int> two = vec<int>({1, 2});
    EXPECT_EQ(two.route(out), 0);
    // A refused send leaves the sender's vector as it was, unlike a failed decode, which empties
    // it.
    EXPECT_EQ(two.size(), 2);
}

// An element that counts how many of its kind exist at once: what a decode
// allocates, in elements.
struct CountedElement {
    // Default and copy construction both raise live and may raise peak. Assignment creates no
    // object, so it leaves the counts alone.
    CountedElement() { peak = std::max(peak, ++live); }
    CountedElement(const CountedElement& o) : value(o.value) { peak = std::max(peak, ++live); }
    CountedElement& operator=(const CountedElement&) = default;
    ~CountedElement() { --live; }
    int value = 0;
    static inline int live = 0;
    static inline int peak = 0;
};
// Gives the type its stream form, one int per element, so the value sent at position i is read
// back as v[i].value.
int routeVectorElement(CvStream& s, CountedElement& e) { return s.route(e.value); }

// A peer's claimed count is only a claim: memory follows the elements that
// arrive, whether the decode completes or the record ends early.
TEST_F(VectorStreamTest, MemoryFollowsTheElementsReceivedNotTheClaimedCount) {
    const struct {
        const char* what;
        int claimed;
        int sent;
        int result;
    } cases[] = {
        {"the largest count the limit allows, three elements sent", 1 << 20, 3, 0},
        {"a count of 1000, 100 sent", 1000, 100, 0},
        {"a complete vector of 1000", 1000, 1000, 1},
    };
    for (const auto& c : cases) {
        // The header claims c.claimed elements, but only c.sent values follow, each equal to its
        // position.
        Bytes bytes = cat({be32(static_cast<uint32_t>(c.claimed)), be32(5)});
        for (int i = 0; i < c.sent; ++i) bytes = cat({bytes, be32(static_cast<uint32_t>(i))});
        Reader r(bytes);
        // Both counts restart while no element exists. The vector lives in the inner block, so it
        // is gone before live is checked for zero.
        CountedElement::peak = CountedElement::live = 0;
        {
            Vector<CountedElement> v;
            EXPECT_EQ(v.route(r.s), c.result) << c.what;
            if (c.result) {
                EXPECT_EQ(v.size(), c.claimed) << c.what;
                EXPECT_EQ(v.capacity(), c.claimed) << c.what;
                EXPECT_EQ(v[c.sent - 1].value, c.sent - 1) << c.what;
            } else {
                EXPECT_EQ(v.capacity(), 0) << c.what;
            }
        }
        // the array doubles, so old and new array together hold at most
        // three times what arrived
        EXPECT_LE(CountedElement::peak, 3 * c.sent + 8) << c.what;
        EXPECT_EQ(CountedElement::live, 0) << c.what;
    }
}

TEST_F(VectorStreamTest, AReceivedFixedIncrementStillGrows) {
    Reader r(cat({be32(1), be32(0), be32(4)}));
    // The record carries one element and an increment of 0, which must not be taken over: the
    // decoded array is full, and the write to v[1] below needs it to grow.
    Vector<int> v;
    ASSERT_EQ(v.route(r.s), 1);
    EXPECT_EQ(v.growthIncrement(), VECTOR_RECEIVED_FIXED_INCREMENT);
    v[1] = 5;  // would be fatal on a fixed vector
    EXPECT_EQ(v.size(), 2);
}

TEST_F(VectorStreamTest, PointerVectorsAreSentOnly) {
    Reader r(cat({be32(1), be32(5), be32(29), be32(7)}));
    IntegerElement kept(3);
    Vector<Element*> v = vec<Element*>({&kept});
    EXPECT_EQ(v.route(r.s), 0);
    // Unlike a failed decode of values, this refusal leaves the vector and its pointer in place.
    ASSERT_EQ(v.size(), 1);
    EXPECT_EQ(v[0], &kept);
    int first = 0;
    EXPECT_TRUE(r.s.route(first));  // nothing was read
    // The next int read is the record's first word, the count of 1.
    EXPECT_EQ(first, 1);

    CvStream out(XDR_ENCODE);
    Vector<Element*> withNull = vec<Element*>({nullptr});
    // A null pointer has nothing to encode, so the send is refused.
    EXPECT_EQ(withNull.route(out), 0);
}

TEST_F(VectorStreamTest, BitArraysClearStrayBitsAndRespectTheLimit) {
    Reader stray(cat({be32(1), be32(5), be32(4), be32(0xffffffff)}));
    Vector<BitArray> v;
    ASSERT_EQ(v.route(stray.s), 1);
    EXPECT_EQ(v[0].size(), 4);
    // The word received has all 32 bits set but the array has four. The other 28 must be cleared,
    // or they could be counted and upset the comparison with a clean array.
    EXPECT_EQ(v[0].ones(), 4);
    EXPECT_TRUE(v[0] == BitArray(4, 1));

    const struct {
        const char* what;
        Bytes bytes;
    } refused[] = {
        {"negative size", be32(0x80000000)},
        {"over the limit", be32(33)},
        {"words missing", cat({be32(32)})},
    };
    for (const auto& c : refused) {
        Reader r(c.bytes);
        // The limit counts words here, not bits: 33 bits need two words and are refused, while 32
        // bits fit in one, so the last case passes the limit and fails because its word is absent.
        r.s.set_vector_limit(1);
        BitArray b = bits(5, {4});
        EXPECT_EQ(b.route(r.s), 0) << c.what;
        // A failed decode keeps the old bits.
        EXPECT_TRUE(b == bits(5, {4})) << c.what;
    }
}

TEST_F(VectorStreamTest, OnlyVectorsWithAFormRoute) {
    CvStream s(XDR_ENCODE);
    SimpleVector<int> simple(0, 5);
    simple.insert(1);
    GenericVector& g = simple;
    // A SimpleVector reports success without writing, while the vector below fails and logs a
    // message; the empty record at the end shows that neither wrote anything.
    EXPECT_EQ(g.route(s), 1);
    Vector<CV_Specification> noForm;
    noForm.insert(CV_VarContextListItems);
    EXPECT_EQ(noForm.route(s), 0);
    EXPECT_TRUE(sink.contains("have no stream form"));
    EXPECT_TRUE(s.endofrecord(TRUE));
    EXPECT_EQ(hex(written(s)), hex(record({})));

    Vector<int> routable = vec<int>({9});
    // Called through the base class, route must still reach the typed vector's encoding.
    GenericVector& viaBase = routable;
    EXPECT_EQ(hex(body(viaBase)), hex(cat({be32(1), be32(5), be32(9)})));
}

}  // namespace
