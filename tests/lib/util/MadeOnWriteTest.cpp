/*
 * Checks a holder that reads one shared default until its first write gives it a part of its own.
 * Addresses are compared as well as values, since equal values would not show whether two holders
 * share an object.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/MadeOnWrite.h"

namespace {

struct Part {
    // A default other than zero tells a constructed part from zeroed memory.
    int count = 7;
    std::vector<std::string> names;
};

TEST(MadeOnWriteTest, HoldersWithoutAPartReadOneSharedDefault) {
    MadeOnWrite<Part> a, b;
    EXPECT_FALSE(a);
    EXPECT_EQ(&a.read(), &b.read());
    EXPECT_EQ(&a.read(), &MadeOnWrite<Part>::sharedDefault());
    EXPECT_EQ(a.read().count, 7);
    EXPECT_TRUE(a.read().names.empty());
}

// A first write after reads makes the holder's own part: the shared default
// every other holder reads stays as it was made.
TEST(MadeOnWriteTest, AFirstWriteAfterAReadLeavesTheSharedDefaultAlone) {
    MadeOnWrite<Part> written, other;
    // Taken before the write, this still refers to the shared default, so the address read
    // afterwards must differ.
    const Part& before = written.read();
    written.write().count = 3;
    written.write().names.push_back("s1");
    ASSERT_TRUE(written);
    EXPECT_NE(&written.read(), &before);
    EXPECT_EQ(written.read().count, 3);
    EXPECT_EQ(written.read().names, std::vector<std::string>{"s1"});
    EXPECT_EQ(written->count, 3);
    EXPECT_EQ(other.read().count, 7);
    EXPECT_TRUE(other.read().names.empty());
    EXPECT_EQ(MadeOnWrite<Part>::sharedDefault().count, 7);
    // The reads above made no part for this holder.
    EXPECT_FALSE(other);
}

TEST(MadeOnWriteTest, LaterWritesReachThePartTheFirstMade) {
    MadeOnWrite<Part> holder;
    Part& first = holder.write();
    first.names.push_back("a");
    holder.write().names.push_back("b");
    EXPECT_EQ(&holder.write(), &first);
    EXPECT_EQ(holder.read().names, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
