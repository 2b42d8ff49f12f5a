#include <gtest/gtest.h>

#include "support/LogCapture.h"

#include <memory>

#include "../fwork/StreamTestSupport.h"
#include "sdo/ArrayElement.h"
#include "util/Printer.h"

namespace {

struct Discard {
    void operator()(Element* e) const { discard_new_element(e); }
};
using Owned = std::unique_ptr<Element, Discard>;

Vector<string> texts(std::initializer_list<const char*> list) {
    Vector<string> v(0, 5);
    for (const char* t : list) v.insert(string(t));
    return v;
}

Owned decodedFrom(const Bytes& body, unsigned int vector_limit = NetStream::DEFAULT_VECTOR_LIMIT) {
    const Bytes rec = record(body);
    CvStream in(rec.data(), rec.size());
    in.set_vector_limit(vector_limit);
    Element* e = nullptr;
    if (!Element::route_decode(in, e)) return nullptr;
    return Owned(e);
}

class ArrayElementTest : public LogCaptureTest {
protected:
    void SetUp() override {
        set_dprintf_command("arraytest");
        LogCaptureTest::SetUp();
    }
};

TEST_F(ArrayElementTest, AStringArrayIsWrittenWithItsTypesAndCountAndReadBack) {
    Owned sent(Element::allocate_array(CV_StringType, texts({"h.1.0", "ab"})));
    ASSERT_NE(sent, nullptr);
    CvStream s(XDR_ENCODE);
    ASSERT_EQ(s.route(*sent), 1);
    ASSERT_TRUE(s.endofrecord(TRUE));
    // array type, element type, count, increment, then each text
    const Bytes body = cat({be32(27), be32(55), be32(2), be32(5), be32(5), {'h', '.', '1', '.', '0', 0, 0, 0},
                            be32(2), {'a', 'b', 0, 0}});
    EXPECT_EQ(hex(written(s)), hex(record(body)));

    Owned got = decodedFrom(body);
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->type(), CV_ArrayType);
    auto* array = static_cast<ArrayElement*>(got.get());
    ASSERT_EQ(array->size(), 2);
    EXPECT_STREQ(array->get()[0].data(), "h.1.0");
    EXPECT_STREQ(array->get()[1].data(), "ab");
    string text;
    EXPECT_STREQ(got->to_string(text).data(), "h.1.0 ab");
    SimpleVector<string> out(0, 5);
    EXPECT_EQ(got->to_vector(out), 1);
    EXPECT_EQ(out.size(), 2);
}

TEST_F(ArrayElementTest, AnEmptyArrayTravelsAndOnlyStringArraysExist) {
    Owned got = decodedFrom(cat({be32(27), be32(55), be32(0), be32(5)}));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(static_cast<ArrayElement*>(got.get())->size(), 0);
    EXPECT_EQ(Element::allocate_array(CV_IntegerType, texts({"1"})), nullptr);
}

// The reply of a refused modify request carries its codes as an integer
// array: written with the integer element type and read back as integers,
// never as texts.
TEST_F(ArrayElementTest, AnIntegerArrayIsWrittenWithItsTypeAndReadBackAsIntegers) {
    Vector<int> codes(0, 5);
    codes.insert(-15);
    codes.insert(7);
    Owned sent(Element::allocate_array(CV_IntegerType, codes));
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(Element::allocate_array(CV_StringType, codes), nullptr);
    CvStream s(XDR_ENCODE);
    ASSERT_EQ(s.route(*sent), 1);
    ASSERT_TRUE(s.endofrecord(TRUE));
    const Bytes body = cat({be32(27), be32(29), be32(2), be32(5), be32(0xfffffff1), be32(7)});
    EXPECT_EQ(hex(written(s)), hex(record(body)));

    Owned got = decodedFrom(body);
    ASSERT_NE(got, nullptr);
    auto* array = static_cast<ArrayElement*>(got.get());
    EXPECT_EQ(array->element_type(), CV_IntegerType);
    ASSERT_EQ(array->size(), 2);
    EXPECT_EQ(array->getInts()[0], -15);
    string text;
    EXPECT_STREQ(got->to_string(text).data(), "-15 7");
    SimpleVector<int> numbers(0, 5);
    EXPECT_EQ(got->to_vector(numbers), 1);
    EXPECT_EQ(numbers[1], 7);
    SimpleVector<string> texts_out(0, 5);
    EXPECT_EQ(got->to_vector(texts_out), 0);
}

TEST_F(ArrayElementTest, MalformedArraysAreRefused) {
    const struct {
        const char* what;
        Bytes body;
        unsigned int vector_limit;
        const char* log;
    } cases[] = {
        {"an array of another element type", cat({be32(27), be32(14), be32(1), be32(5), be32(7)}),
         NetStream::DEFAULT_VECTOR_LIMIT, "where an array of texts or integers was expected"},
        {"a count above the stream's limit, integers", cat({be32(27), be32(29), be32(3), be32(5)}), 2, ""},
        {"fewer integers than the count", cat({be32(27), be32(29), be32(2), be32(5), be32(1)}),
         NetStream::DEFAULT_VECTOR_LIMIT, ""},
        {"a count above the stream's limit", cat({be32(27), be32(55), be32(3), be32(5)}), 2, ""},
        {"a negative count", cat({be32(27), be32(55), be32(0xffffffff), be32(5)}), NetStream::DEFAULT_VECTOR_LIMIT,
         ""},
        {"fewer texts than the count", cat({be32(27), be32(55), be32(2), be32(5), be32(1), {'a', 0, 0, 0}}),
         NetStream::DEFAULT_VECTOR_LIMIT, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodedFrom(c.body, c.vector_limit), nullptr) << c.what;
        if (*c.log) {
            EXPECT_TRUE(sink.contains(c.log)) << c.what;
        }
    }
}

}  // namespace
