#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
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

// What a store's syncs saw: each synced path with how many times, and the
// outcome files that had their name when the directory was synced. The
// sync of a file whose name holds `fail_mark`, or of the directory when
// `fail_mark` is the directory, fails with EIO.
struct SyncWitness {
    std::string dir;
    std::string fail_mark;
    std::mutex mtx;
    std::map<std::string, int> synced;
    std::vector<std::set<std::string>> named_at_directory_sync;

    int sync(int fd) {
        char target[PATH_MAX] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (readlink(link.c_str(), target, sizeof target - 1) < 0) return -1;
        const std::string path = target;
        std::lock_guard<std::mutex> hold(mtx);
        ++synced[path];
        if (path == dir) named_at_directory_sync.push_back(names());
        const bool fails = path == dir ? fail_mark == dir
                                       : !fail_mark.empty() && path.find("/.tmp-" + fail_mark) != std::string::npos;
        if (fails) {
            errno = EIO;
            return -1;
        }
        return 0;   // what is durable is not what this test sees

    }
    std::set<std::string> names() const {
        std::set<std::string> out;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') out.insert(e->d_name);
            closedir(d);
        }
        return out;
    }
};

int open_descriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// More ends than are written at a time (several groups): each file is synced
// once while it is still temporary, the directory once after every rename;
// a file or directory whose sync fails keeps nothing it covers, and no
// temporary file or descriptor is left. What a restart loads is exactly what was kept.
TEST(OutcomeStoreSyncTest, AnEndCountsAsKeptOnlyOnceItsFileAndTheDirectoryWereSynced) {
    const struct {
        const char* name;
        int ends;
        const char* fail_mark;   // the step id whose sync fails, "dir" the directory's, "" none
        std::set<int> not_kept;  // -1: every one
    } cases[] = {
        {"one end", 1, "", {}},
        {"three groups", 300, "", {}},
        {"a file of the first group fails", 300, "vm.7.0@", {7}},
        {"a file of the last group fails", 300, "vm.299.0@", {299}},
        {"the directory fails", 300, "dir", {-1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char pattern[] = "/tmp/corv-outcomes.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const std::string root = pattern;
        SyncWitness witness;
        witness.dir = root + "/outcomes";
        witness.fail_mark = std::string(c.fail_mark) == "dir" ? witness.dir : c.fail_mark;
        OutcomeStore store([&witness](int fd) { return witness.sync(fd); });
        ASSERT_EQ(store.open(root, geteuid(), getegid()), "");
        std::vector<OutcomeStore::Outcome> kept;
        for (int i = 0; i < c.ends; ++i)
            kept.push_back({"vm." + std::to_string(i) + ".0", "emu" + std::to_string(i), "exited 0", ""});
        std::vector<std::string> errors;
        const int descriptors = open_descriptors();
        store.keepAll(kept, errors);
        EXPECT_EQ(open_descriptors(), descriptors);

        const bool every_one_fails = c.not_kept.count(-1) != 0;
        std::set<std::string> kept_files;
        for (int i = 0; i < c.ends; ++i) {
            const bool fails = every_one_fails || c.not_kept.count(i) != 0;
            EXPECT_EQ(errors[i].empty(), !fails) << i << ": " << errors[i];
            EXPECT_EQ(kept[i].file.empty(), fails) << i;
            if (fails) continue;
            kept_files.insert(kept[i].file);
            EXPECT_EQ(witness.synced[witness.dir + "/.tmp-" + kept[i].file], 1) << "synced once before its rename: " << i;
        }
        EXPECT_EQ(static_cast<int>(kept_files.size()), every_one_fails ? 0 : c.ends - static_cast<int>(c.not_kept.size()));
        for (const auto& [path, count] : witness.synced)
            EXPECT_TRUE(path == witness.dir || path.find("/.tmp-") != std::string::npos) << "synced under its name: " << path;
        ASSERT_EQ(witness.named_at_directory_sync.size(), 1u) << "one sync of the directory";
        // Failed ones never get their name; with the directory failing, all
        // were renamed but none counts.
        const std::set<std::string> renamed = witness.named_at_directory_sync.front();
        if (every_one_fails) {
            EXPECT_EQ(static_cast<int>(renamed.size()), c.ends);
        } else {
            EXPECT_EQ(renamed, kept_files) << "every rename before the directory's sync";
        }
        for (const std::string& name : witness.names()) EXPECT_EQ(name.rfind(".tmp-", 0), std::string::npos) << name;

        OutcomeStore again;
        ASSERT_EQ(again.open(root, geteuid(), getegid()), "");
        std::set<std::string> loaded;
        for (const OutcomeStore::Outcome& o : again.load()) {
            loaded.insert(o.file);
            const size_t dot = o.step_id.find('.');
            EXPECT_EQ(o.origin, "emu" + o.step_id.substr(dot + 1, o.step_id.rfind('.') - dot - 1)) << o.file;
        }
        if (!every_one_fails) {
            EXPECT_EQ(loaded, kept_files);
        }
        std::system(("rm -rf " + root).c_str());
    }
}

}  // namespace
