/*
 * Checks how elements are written to a stream and rebuilt from it, down to the exact bytes. An
 * element travels as its type code followed by its value; a context's value is a list of field id
 * and element pairs closed by a zero. PointContext supplies the hooks for this: encode names the
 * fields, fetch yields a field's value for writing, and do_insert takes it back when reading.
 * Element::route_decode either makes a new element, which for a context needs a maker registered
 * in the context factory, or fills the one it is given. The fixture registers that maker and
 * captures the log, since failures are judged by their messages as well.
 */
#include <gtest/gtest.h>

#include "support/LogCapture.h"

#include <functional>
#include <memory>

#include "../fwork/StreamTestSupport.h"
#include "sdo/Context.h"
#include "sdo/ContextFactory.h"
#include "sdo/IntegerElement.h"
#include "sdo/StringElement.h"
#include "util/Printer.h"

namespace {

// Borrows an existing type code for the test context, so 85 is the number to look for in the
// expected bytes below.
constexpr CV_Type kPointType = CV_FeskStatType;  // 85
constexpr auto kCountField = static_cast<CV_Specification>(9001);
constexpr auto kLabelField = static_cast<CV_Specification>(9002);

// A context with two fields, an integer and a text, routed the standard way.
class PointContext : public Context {
public:
    CV_Type sub_type() const override { return kPointType; }
    // Routes the fields alone; the type code ahead of them and the zero after them are not written
    // here. The && stops at the first field that fails and makes the whole result 0.
    int encode(CvStream& s) override { return route_variable(s, kCountField) && route_variable(s, kLabelField); }
    // Returns a newly allocated element holding a copy of the field. A null return for an unknown
    // id is what makes route_variable fail, as tested with CV_VarContextListOwner.
    Element* fetch(CV_Specification id) override {
        if (id == kCountField) return Element::allocate_int(count);
        if (id == kLabelField) return Element::allocate_string(label);
        return nullptr;
    }
    // Storing a field must report 1 and an unknown id 0, because a 0 here fails the decoding of
    // the whole context. to_string returns the text and not a status, hence the explicit 1.
    int do_insert(CV_Specification id, Element* e) override {
        if (id == kCountField) return e->to_int(count);
        if (id == kLabelField) {
            e->to_string(label);
            return 1;
        }
        return 0;
    }
    static Context* createNew() { return new PointContext; }

    int count = 0;
    string label;
};

// Returns the whole record with its header, so results are compared with record(body) and not with
// the bare body.
Bytes encoded(Element& e) {
    CvStream s(XDR_ENCODE);
    EXPECT_EQ(e.route(s), 1);
    EXPECT_TRUE(s.endofrecord(TRUE));
    return written(s);
}

// Frees what route_decode hands over, contexts included.
struct Discard {
    // A plain deallocate would not do here, since it leaves a context alive.
    void operator()(Element* e) const { discard_new_element(e); }
};
using Owned = std::unique_ptr<Element, Discard>;

Owned decoded(CvStream& s) {
    // Starting from null asks route_decode to make the element, which the caller then owns.
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return nullptr;
    return Owned(e);
}

class ElementStreamTest : public LogCaptureTest {
protected:
    void SetUp() override {
        // Without a maker for type 85 the points in these streams could not be created on
        // decoding. Repeating the registration for each test just sets the same maker again.
        context_factory()->add_context_allocator(kPointType, &PointContext::createNew);
        // This name is the prefix of the log lines, which the tests match as "elemtest: ".
        set_dprintf_command("elemtest");
        LogCaptureTest::SetUp();
    }
};

TEST_F(ElementStreamTest, EncodingsAreByteExact) {
    PointContext point;
    point.count = 3;
    point.label = "ab";
    const struct {
        const char* what;
        std::function<Owned()> make;
        Bytes body;
    } cases[] = {
        {"integer 7", [] { return Owned(new IntegerElement(7)); }, cat({be32(29), be32(7)})},
        {"integer -2", [] { return Owned(new IntegerElement(-2)); }, {0, 0, 0, 0x1d, 0xff, 0xff, 0xff, 0xfe}},
        {"string abc", [] { return Owned(new StringElement("abc")); },
         {0, 0, 0, 0x37, 0, 0, 0, 3, 'a', 'b', 'c', 0}},
        {"string abcd", [] { return Owned(new StringElement("abcd")); },
         {0, 0, 0, 0x37, 0, 0, 0, 4, 'a', 'b', 'c', 'd'}},
        {"empty string", [] { return Owned(new StringElement("")); }, cat({be32(55), be32(0)})},
        {"context without fields", [] { return Owned(new Context); }, cat({be32(17), be32(0)})},
    };
    for (const auto& c : cases) {
        Owned e = c.make();
        EXPECT_EQ(hex(encoded(*e)), hex(record(c.body))) << c.what;
    }
    // type, then (field id, element)... and the end marker
    const Bytes pointBody = cat({be32(85), be32(9001), be32(29), be32(3), be32(9002), be32(55), be32(2),
                                 {'a', 'b', 0, 0}, be32(0)});
    EXPECT_EQ(hex(encoded(point)), hex(record(pointBody)));
}

// Writes every kind on `out`, reads them back from `in` and compares.
void expectRoundTrip(CvStream& out, CvStream& in) {
    IntegerElement i(-123456);
    StringElement str("a text longer than the inline buffer of a string");
    PointContext point;
    point.count = 42;
    point.label = "north";
    Context plain;
    ASSERT_TRUE(out.route(i) && out.route(str) && out.route(point) && out.route(plain));
    ASSERT_TRUE(out.endofrecord(TRUE));

    in.decode();
    Owned gi = decoded(in), gs = decoded(in), gp = decoded(in);
    // The three must exist before they are dereferenced below; a failed decode arrives here as a
    // null owner.
    ASSERT_TRUE(gi && gs && gp);
    int v = 0;
    ASSERT_EQ(gi->type(), CV_IntegerType);
    EXPECT_TRUE(gi->to_int(v));
    EXPECT_EQ(v, -123456);
    string text;
    ASSERT_EQ(gs->type(), CV_StringType);
    EXPECT_STREQ(gs->to_string(text).data(), "a text longer than the inline buffer of a string");
    auto* p = dynamic_cast<PointContext*>(gp.get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->count, 42);
    EXPECT_STREQ(p->label.data(), "north");
    // No maker is registered for a plain context: it can only be read into one.
    Context into;
    Element* target = &into;
    EXPECT_EQ(Element::route_decode(in, target), 1);
    EXPECT_EQ(target, &into);
}

TEST_F(ElementStreamTest, EveryKindRoundTripsInMemory) {
    CvStream s(XDR_ENCODE);
    expectRoundTrip(s, s);
}

TEST_F(ElementStreamTest, EveryKindRoundTripsOverASocket) {
    SocketPair sp;
    CvStream out(sp.a.get(), XDR_ENCODE);
    CvStream in(sp.b.get(), XDR_DECODE);
    expectRoundTrip(out, in);
}

TEST_F(ElementStreamTest, DecodesIntoAGivenElementOfTheSameType) {
    CvStream s(XDR_ENCODE);
    IntegerElement seven(7);
    PointContext sent;
    sent.count = 5;
    sent.label = "x";
    ASSERT_TRUE(s.route(seven) && s.route(sent) && s.endofrecord(TRUE));
    s.decode();
    IntegerElement target(0);
    PointContext into;
    // A pointer that is not null means "fill this one": the values land in the caller's objects
    // and the pointers stay as they were.
    Element* e = &target;
    Element* c = &into;
    ASSERT_EQ(Element::route_decode(s, e), 1);
    ASSERT_EQ(Element::route_decode(s, c), 1);
    EXPECT_EQ(e, &target);
    EXPECT_EQ(target.get(), 7);
    EXPECT_EQ(into.count, 5);
    EXPECT_STREQ(into.label.data(), "x");
}

// Bytes that must not decode: each fails with 0, leaves the argument alone,
// frees anything it made (the sanitizer build checks) and logs.
TEST_F(ElementStreamTest, BadInputFailsCleanly) {
    // A null logged means that no message is checked for that case. Type 99 has a name but still
    // cannot be made, while 100000 does not even have a name. The truncated string announces 8
    // bytes and brings 2.
    const struct {
        const char* what;
        Bytes body;
        const char* logged;
    } cases[] = {
        {"unknown type", cat({be32(99), be32(1)}), "unknown type AsymmetricStripedAdapter (99)"},
        {"code beyond every type", cat({be32(100000), be32(1)}), "unknown type UNKNOWN (100000)"},
        {"unknown field", cat({be32(85), be32(9001), be32(29), be32(1), be32(4242), be32(29), be32(1), be32(0)}),
         "does not recognize field 4242(4242)"},
        {"truncated string", cat({be32(55), be32(8), {'a', 'b'}}), nullptr},
        {"context without end marker", cat({be32(85), be32(9001), be32(29), be32(1)}), nullptr},
        {"field value of an unknown type", cat({be32(85), be32(9002), be32(7777), be32(0)}), "(7777)"},
    };
    for (const auto& c : cases) {
        // Messages of the previous case must not satisfy this one.
        sink.clear();
        const Bytes rec = record(c.body);
        CvStream in(rec.data(), rec.size());
        in.decode();
        Element* e = nullptr;
        EXPECT_EQ(Element::route_decode(in, e), 0) << c.what;
        EXPECT_EQ(e, nullptr) << c.what;
        if (c.logged) {
            EXPECT_TRUE(sink.contains(c.logged)) << c.what << ": " << sink.text();
        }
    }
}

TEST_F(ElementStreamTest, TypeMismatchLeavesTheGivenElement) {
    // A well-formed string "z", so the mismatch with the integer target is the one reason to fail.
    const Bytes rec = record(cat({be32(55), be32(1), {'z', 0, 0, 0}}));
    CvStream in(rec.data(), rec.size());
    in.decode();
    IntegerElement target(9);
    Element* e = &target;
    EXPECT_EQ(Element::route_decode(in, e), 0);
    EXPECT_EQ(e, &target);
    EXPECT_EQ(target.get(), 9);
    EXPECT_TRUE(sink.contains("type String (55) where Integer (29) was expected"));
}

TEST_F(ElementStreamTest, DeepNestingIsRefused) {
    // A point whose label field holds a point whose label field holds ...
    Bytes body;
    // Goes 20 levels past the limit. Each level opens with 85 and 9002, the innermost value is an
    // empty string, and one closing 0 per level follows, so the bytes are complete and depth alone
    // can be the cause of the refusal.
    const int depth = Element::MAX_DECODE_DEPTH + 20;
    for (int i = 0; i < depth; ++i) body = cat({body, be32(85), be32(9002)});
    body = cat({body, be32(55), be32(0)});
    for (int i = 0; i < depth; ++i) body = cat({body, be32(0)});
    const Bytes rec = record(body);
    CvStream in(rec.data(), rec.size());
    in.decode();
    Element* e = nullptr;
    EXPECT_EQ(Element::route_decode(in, e), 0);
    EXPECT_EQ(e, nullptr);
    EXPECT_TRUE(sink.contains("nested more than 100 deep"));
}

TEST_F(ElementStreamTest, RouteDecodeReadsOnlyFromDecodingStreams) {
    CvStream s(XDR_ENCODE);
    Element* e = nullptr;
    EXPECT_EQ(Element::route_decode(s, e), 0);
    // The refusal comes before anything is put on the stream.
    EXPECT_EQ(s.memory_size(), 0u);
}

TEST_F(ElementStreamTest, RouteVariableLogsEachWrite) {
    // Successful writes are logged only under this category; failures are logged even with the
    // flags at 0, as the second half shows.
    printer.setFlags(D_ROUTE);
    PointContext point;
    CvStream s(XDR_ENCODE);
    EXPECT_EQ(point.encode(s), 1);
    // The message names the function that called route_variable, in the compiler's own spelling.
    // Renaming encode, the class or this test changes the expected text.
    EXPECT_TRUE(sink.contains("elemtest: Routed 9001 (9001) in virtual int {anonymous}::PointContext::encode(CvStream&)"))
        << sink.text();
    EXPECT_EQ(sink.count("elemtest: Routed "), 2);

    sink.clear();
    printer.setFlags(0);
    EXPECT_EQ(point.route_variable(s, CV_VarContextListOwner), 0);  // PointContext has no such field
    EXPECT_TRUE(sink.contains("elemtest: Failed to route CV_VarContextListOwner (5003) in virtual void "
                              "{anonymous}::ElementStreamTest_RouteVariableLogsEachWrite_Test::TestBody()"))
        << sink.text();
}

TEST_F(ElementStreamTest, RouteVariableFailsWhenTheValueCannotBeWritten) {
    PointContext point;
    point.label = "too long";
    CvStream s(XDR_ENCODE);
    // The label has 8 characters, so with a limit of 4 the field is found but its value cannot be
    // written.
    s.set_string_limit(4);
    EXPECT_EQ(point.route_variable(s, kLabelField), 0);
    EXPECT_TRUE(sink.contains("Failed to route 9002 (9002)"));
    sink.clear();
    s.decode();
    EXPECT_EQ(point.route_variable(s, kCountField), 0);  // a reading stream writes nothing
    EXPECT_TRUE(sink.contains("Failed to route 9001 (9001)"));
}

TEST(ContextFactoryTest, MakesRegisteredTypesOnly) {
    ContextFactory f;
    EXPECT_EQ(f.allocate(kPointType), nullptr);
    EXPECT_EQ(f.add_context_allocator(kPointType, &PointContext::createNew), 1);
    std::unique_ptr<Context> c(f.allocate(kPointType));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->sub_type(), kPointType);
    // CV_MaxType is itself outside the accepted range, as is a negative type; both are refused
    // with 0.
    EXPECT_EQ(f.add_context_allocator(CV_MaxType, &PointContext::createNew), 0);
    EXPECT_EQ(f.add_context_allocator(static_cast<CV_Type>(-1), &PointContext::createNew), 0);
    EXPECT_EQ(f.allocate(CV_MaxType), nullptr);
    // Registering null is accepted and takes the maker away, so the type can no longer be
    // allocated.
    EXPECT_EQ(f.add_context_allocator(kPointType, nullptr), 1);
    EXPECT_EQ(f.allocate(kPointType), nullptr);
}

}  // namespace
