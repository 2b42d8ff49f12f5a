#include <gtest/gtest.h>

#include "support/LogCapture.h"

#include <functional>

#include "../fwork/StreamTestSupport.h"
#include "config/ConfigStringContainer.h"
#include "sdo/StringElement.h"
#include "util/Vector.h"

namespace {

// The body of the record that routing `e` writes.
Bytes body(const std::function<int(CvStream&)>& route) { return routed_body(route); }

using Reader = RecordReader;

ConfigStringContainer texts(std::initializer_list<std::pair<const char*, const char*>> statements,
                            std::initializer_list<std::pair<const char*, const char*>> expressions) {
    ConfigStringContainer c;
    for (const auto& [k, v] : statements) c.addStatement(string(k), string(v));
    for (const auto& [k, v] : expressions) c.addExpression(string(k), string(v));
    return c;
}

Bytes containerBytes(ConfigStringContainer c) {
    return body([&](CvStream& s) { return s.route(c); });
}

class ConfigStringContainerTest : public LogCaptureTest {};

TEST_F(ConfigStringContainerTest, TravelsAsAContextOfFourTextLists) {
    const Bytes b = containerBytes(texts({{"MAX_STARTERS", "4"}}, {}));
    ASSERT_GE(b.size(), 12u);
    EXPECT_EQ(hex(Bytes(b.begin(), b.begin() + 8)), hex(cat({be32(177), be32(146001)})));
    EXPECT_EQ(hex(Bytes(b.end() - 4, b.end())), hex(be32(0)));
}

TEST_F(ConfigStringContainerTest, RoundTripsAloneAndInAVector) {
    const ConfigStringContainer cases[] = {
        texts({}, {}),
        texts({{"MAX_STARTERS", "4"}, {"CLASS", "small large"}}, {}),
        texts({{"A", ""}}, {{"START", "(LoadAvg < 2.0) && (KeyboardIdle > 15)"}, {"SUSPEND", "T_DAY"}}),
    };
    for (const auto& sent : cases) {
        ConfigStringContainer copy(sent);
        Reader r(containerBytes(copy));
        ConfigStringContainer got = texts({{"OLD", "value"}}, {{"OLD", "expr"}});
        Element* target = &got;
        ASSERT_EQ(Element::route_decode(r.s, target), 1);
        EXPECT_TRUE(got == sent) << sent.statementKeys.size() << " statements";
    }

    Vector<ConfigStringContainer> v(0, 3);
    for (const auto& c : cases) v.insert(c);
    Reader r(body([&](CvStream& s) { return v.route(s); }));
    Vector<ConfigStringContainer> got(4, 5);
    got[0] = texts({{"X", "y"}}, {});
    ASSERT_EQ(got.route(r.s), 1);
    ASSERT_EQ(got.size(), 3);
    EXPECT_EQ(got.growthIncrement(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(got[i] == cases[i]) << "element " << i;
}

TEST_F(ConfigStringContainerTest, MalformedStreamsAreRefused) {
    ConfigStringContainer unpaired;
    unpaired.statementKeys.insert(string("MAX_STARTERS"));
    unpaired.statementKeys.insert(string("CLASS"));
    unpaired.statementValues.insert(string("4"));
    const Bytes good = containerBytes(texts({{"K", "v"}}, {{"E", "1"}}));
    StringElement stray("x");
    const struct {
        const char* what;
        Bytes vectorBody;
        const char* logged;
    } cases[] = {
        {"keys without their values", cat({be32(1), be32(5), containerBytes(unpaired)}),
         "2 statement keys for 1 values"},
        {"another type in a container's slot", cat({be32(1), be32(5), be32(17), be32(0)}),
         "where ConfigStringContainer (177) was expected"},
        {"a field the container does not have",
         cat({be32(1), be32(5), be32(177), be32(146005),
              body([&](CvStream& s) { return s.route(static_cast<Element&>(stray)); }), be32(0)}),
         "does not recognize field"},
        {"the end marker missing", cat({be32(1), be32(5), Bytes(good.begin(), good.end() - 4)}), nullptr},
        {"a negative count", cat({be32(0xffffffff), be32(5)}), "count of -1 is negative"},
    };
    for (const auto& c : cases) {
        sink.clear();
        Reader r(c.vectorBody);
        Vector<ConfigStringContainer> v;
        EXPECT_EQ(v.route(r.s), 0) << c.what;
        EXPECT_EQ(v.size(), 0) << c.what;
        if (c.logged) {
            EXPECT_TRUE(sink.contains(c.logged)) << c.what << ": " << sink.text();
        }
    }
}

}  // namespace
