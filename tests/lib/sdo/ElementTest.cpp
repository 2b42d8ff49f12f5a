/*
 * Checks what Element offers by default and what integer and string elements make of it.
 * BareElement overrides only what it must, so the calls on it reach the base class: conversions
 * fail without touching their argument, operators give null, and copy gives the element itself.
 * The value kinds are made through the allocate functions and given up with deallocate, after
 * which they must not be used.
 */
#include <gtest/gtest.h>

#include "sdo/Element.h"
#include "sdo/IntegerElement.h"
#include "sdo/StringElement.h"

namespace {

// A kind that overrides nothing beyond what each kind must give.
class BareElement : public Element {
public:
    // The flag is written by the destructor, so it has to outlive the element.
    explicit BareElement(bool* deleted) : deleted(deleted) {}
    ~BareElement() override { *deleted = true; }
    CV_Type type() const override { return CV_StepType; }
    int route(CvStream&) override { return 1; }
    void clear() override {}

private:
    bool* deleted;
};

TEST(ElementTest, DefaultsOfAKindWithoutValues) {
    bool deleted = false;
    BareElement e(&deleted);
    EXPECT_EQ(e.sub_type(), CV_StepType);
    EXPECT_STREQ(e.type_name(), "Step");

    // Starts with old text to show that to_string empties its argument when there is no value.
    string s("old");
    EXPECT_STREQ(e.to_string(s).data(), "");
    int i = 7;
    long l = 8;
    double d = 9.5;
    EXPECT_EQ(e.to_int(i), 0);
    EXPECT_EQ(e.to_int64(l), 0);
    EXPECT_EQ(e.to_float(d), 0);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(l, 8);
    EXPECT_EQ(d, 9.5);

    EXPECT_EQ(e.arithmetic(&e, op_PLUS), nullptr);
    EXPECT_EQ(e.logical(&e, op_AND), nullptr);
    EXPECT_EQ(e.unary_minus(), nullptr);
    // The default copy is the same object, not a second one, so the result does not need a release
    // of its own. Integers and strings differ, see CopiesOfValuesAreIndependent.
    EXPECT_EQ(e.copy(), &e);
}

TEST(ElementTest, DeallocateFreesTheElement) {
    bool deleted = false;
    Element* e = new BareElement(&deleted);
    // The base version deletes the element, so it suits elements made with new and not ones on the
    // stack.
    e->deallocate();
    EXPECT_TRUE(deleted);
}

TEST(ElementTest, IntegerConversions) {
    const int values[] = {0, -1, 42, 2147483647};
    for (int v : values) {
        Element* e = Element::allocate_int(v);
        EXPECT_EQ(e->type(), CV_IntegerType);
        EXPECT_STREQ(e->type_name(), "Integer");
        int i = 0;
        long l = 0;
        double d = 0;
        string s;
        EXPECT_EQ(e->to_int(i), 1);
        EXPECT_EQ(e->to_int64(l), 1);
        EXPECT_EQ(e->to_float(d), 1);
        EXPECT_EQ(i, v);
        EXPECT_EQ(l, v);
        EXPECT_EQ(d, v);
        EXPECT_STREQ(e->to_string(s).data(), std::to_string(v).c_str());
        e->deallocate();
    }
}

TEST(ElementTest, StringConversions) {
    Element* e = Element::allocate_string(".end of context list.");
    EXPECT_EQ(e->type(), CV_StringType);
    string s;
    EXPECT_STREQ(e->to_string(s).data(), ".end of context list.");
    int i = 3;
    EXPECT_EQ(e->to_int(i), 0);   // a text is no number
    EXPECT_EQ(i, 3);
    e->clear();
    EXPECT_STREQ(e->to_string(s).data(), "");
    e->deallocate();
}

// A copy of a value is a separate element: giving both up frees each once.
TEST(ElementTest, CopiesOfValuesAreIndependent) {
    Element* a = Element::allocate_int(5);
    Element* b = a->copy();
    ASSERT_NE(a, b);
    // The original goes first, so reading b afterwards shows that it does not lean on a.
    a->deallocate();
    int v = 0;
    EXPECT_EQ(b->to_int(v), 1);
    EXPECT_EQ(v, 5);
    b->deallocate();

    Element* s = Element::allocate_string("text");
    Element* t = s->copy();
    ASSERT_NE(s, t);
    s->deallocate();
    string out;
    EXPECT_STREQ(t->to_string(out).data(), "text");
    t->deallocate();
}

}  // namespace
