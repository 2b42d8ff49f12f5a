/*
 * Checks number and text elements through the Element interface. Conversions answer 1 or 0 and
 * write through a reference, while arithmetic and comparison hand back an element the caller
 * releases, or null where there is no result. The last test writes two elements to a CvStream and
 * reads them back by kind.
 */
#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "sdo/CvStream.h"
#include "sdo/FloatElement.h"
#include "sdo/Int64Element.h"
#include "sdo/IntegerElement.h"
#include "sdo/StringElement.h"

namespace {

// Elements are given back through deallocate() rather than delete, so unique_ptr needs its own
// deleter.
struct Deallocate {
    void operator()(Element* e) const {
        if (e) e->deallocate();
    }
};
using Owned = std::unique_ptr<Element, Deallocate>;

// Conversion cuts toward zero, so -2.9 gives -2. 3e9 is above INT_MAX (2147483647) and NaN has no
// integer value: both are refused, and v must still read 0.
TEST(NumericElementTest, ConversionsRefuseWhatTheTargetCannotHold) {
    const struct {
        const char* what;
        Element* e;
        int converts_to_int;
        int int_value;
    } cases[] = {
        {"float truncates", new FloatElement(-2.9), 1, -2},
        {"float above int", new FloatElement(3e9), 0, 0},
        {"float nan", new FloatElement(__builtin_nan("")), 0, 0},
        {"int64 in range", new Int64Element(-5), 1, -5},
        {"int64 above int", new Int64Element(1L << 40), 0, 0},
    };
    for (const auto& c : cases) {
        Owned e(c.e);
        int v = 0;
        EXPECT_EQ(e->to_int(v), c.converts_to_int) << c.what;
        EXPECT_EQ(v, c.int_value) << c.what;
    }
    long l = 0;
    // A 64-bit long ends near 9.22e18, so 1e19 is refused while -9.2e18 just fits.
    EXPECT_EQ(FloatElement(1e19).to_int64(l), 0);
    EXPECT_EQ(FloatElement(-9.2e18).to_int64(l), 1);
    EXPECT_EQ(l, -9200000000000000000L);
}

// Integer results take the narrowest kind; overflow and division by zero
// have no result.
TEST(NumericElementTest, IntegerArithmeticIsExactOrUndefined) {
    const struct {
        const char* what;
        long left, right;
        Operator op;
        // When false, the loop stops after the null check and does not read type and value.
        bool defined;
        CV_Type type;
        long value;
    } cases[] = {
        {"int sum", 2, 3, op_PLUS, true, CV_IntegerType, 5},
        {"sum beyond int", INT_MAX, 1, op_PLUS, true, CV_Int64Type, 1L + INT_MAX},
        {"back into int", 1L << 40, 1L << 40, op_MINUS, true, CV_IntegerType, 0},
        {"64-bit overflow", LONG_MAX, 2, op_MULT, false, CV_IntegerType, 0},
        {"truncating division", -7, 2, op_DIV, true, CV_IntegerType, -3},
        {"division by zero", 1, 0, op_DIV, false, CV_IntegerType, 0},
        {"LONG_MIN / -1", LONG_MIN, -1, op_DIV, false, CV_IntegerType, 0},
    };
    for (const auto& c : cases) {
        // Both operands are 64-bit even for small values, so the result's kind must follow its
        // value: 2^40 - 2^40 is 0 and comes back as an int.
        Int64Element left(c.left), right(c.right);
        Owned r(left.arithmetic(&right, c.op));
        ASSERT_EQ(r != nullptr, c.defined) << c.what;
        if (!r) continue;
        EXPECT_EQ(r->type(), c.type) << c.what;
        long v = 0;
        r->to_int64(v);
        EXPECT_EQ(v, c.value) << c.what;
    }
}

TEST(NumericElementTest, MixedKindsAndTexts) {
    IntegerElement two(2);
    FloatElement half(0.5);
    StringElement text("2");
    Owned sum(two.arithmetic(&half, op_PLUS));
    ASSERT_TRUE(sum);
    EXPECT_EQ(sum->type(), CV_FloatType);
    double d = 0;
    sum->to_float(d);
    EXPECT_EQ(d, 2.5);

    Owned less(half.logical(&two, op_LT));
    ASSERT_TRUE(less);
    int v = -1;
    less->to_int(v);
    EXPECT_EQ(v, 1);

    FloatElement nan(__builtin_nan(""));
    // NaN compared with itself has no result at all, which differs from a result of 0. Owned
    // releases an element that comes back unexpectedly.
    EXPECT_FALSE(Owned(nan.logical(&nan, op_EQ)));
    EXPECT_FALSE(Owned(half.arithmetic(&text, op_PLUS)));
    EXPECT_FALSE(Owned(text.logical(&two, op_EQ)));
    EXPECT_FALSE(Owned(two.logical(&text, op_EQ)));
    EXPECT_FALSE(Owned(text.logical(&text, op_LT)));
    EXPECT_FALSE(Owned(text.unary_minus()));

    StringElement same("2"), other("3");
    Owned eq(text.logical(&same, op_EQ)), ne(text.logical(&other, op_NE));
    ASSERT_TRUE(eq && ne);
    eq->to_int(v);
    EXPECT_EQ(v, 1);
    ne->to_int(v);
    EXPECT_EQ(v, 1);

    // -INT_MIN is 2147483648, one above INT_MAX, so the negation has to widen.
    IntegerElement smallest(INT_MIN);
    Owned negated(smallest.unary_minus());
    ASSERT_TRUE(negated);
    EXPECT_EQ(negated->type(), CV_Int64Type);
}

TEST(NumericElementTest, StreamRoundTrip) {
    CvStream s(XDR_ENCODE);
    Int64Element big(-(1L << 50));
    FloatElement real(-1.25);
    // The record is ended before decode() turns the stream to reading; the elements come back in
    // the order written.
    ASSERT_TRUE(s.route(big) && s.route(real) && s.endofrecord(TRUE));
    s.decode();
    Element* a = nullptr;
    Element* b = nullptr;
    ASSERT_EQ(Element::route_decode(s, a), 1);
    ASSERT_EQ(Element::route_decode(s, b), 1);
    Owned ga(a), gb(b);
    ASSERT_EQ(ga->type(), CV_Int64Type);
    ASSERT_EQ(gb->type(), CV_FloatType);
    long l = 0;
    double d = 0;
    ga->to_int64(l);
    gb->to_float(d);
    EXPECT_EQ(l, -(1L << 50));
    EXPECT_EQ(d, -1.25);
}

}  // namespace
