#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "OutcomeStore.h"

namespace {

class OutcomeStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/corv-outcomes.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        ASSERT_EQ(store.open(dir, geteuid(), getegid()), "");
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    std::string dir;
    OutcomeStore store;
};

// Ends kept together each get a file of their own with their own fields,
// are all there after a restart (a new store on the same directory), and
// go one by one as their schedd takes them.
TEST_F(OutcomeStoreTest, OutcomesKeptTogetherAreEachKeptAndForgottenAlone) {
    std::vector<OutcomeStore::Outcome> kept = {
        {"vm.1.0", "emu0001", "exited 0", ""},
        {"vm.2.0", "emu0002", "signalled 15", ""},
        {"vm.1.0", "emu0003", "exited 0", ""},
    };
    std::vector<std::string> errors;
    store.keepAll(kept, errors);
    ASSERT_EQ(errors, std::vector<std::string>(3, ""));
    for (const OutcomeStore::Outcome& o : kept) EXPECT_FALSE(o.file.empty()) << o.step_id << " on " << o.origin;
    EXPECT_NE(kept[0].file, kept[2].file) << "one step on two machines keeps two files";

    OutcomeStore again;
    ASSERT_EQ(again.open(dir, geteuid(), getegid()), "");
    std::vector<OutcomeStore::Outcome> loaded = again.load();
    ASSERT_EQ(loaded.size(), 3u);
    for (size_t i = 0; i < kept.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(loaded[i].step_id, kept[i].step_id);
        EXPECT_EQ(loaded[i].origin, kept[i].origin);
        EXPECT_EQ(loaded[i].line, kept[i].line);
        EXPECT_EQ(loaded[i].file, kept[i].file);
    }

    again.forget(kept[1].file);
    loaded = again.load();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].file, kept[0].file);
    EXPECT_EQ(loaded[1].file, kept[2].file);
}

}  // namespace
