/*
 * Runs a table of directory layouts through trusted_directory. A row's build function lays out its
 * tree under a numbered base directory and returns the path to check; the row's refusal is null
 * when the path must be accepted, and otherwise a piece of the reason expected. The rows cover
 * permissions, sticky parents, ownership, links and paths that name no directory. Rows that hand
 * files to another user need root and are passed over otherwise.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "util/TrustedDirectory.h"

namespace {

constexpr uid_t kOtherUser = 65534;  // nobody

// Each case builds a path under a private directory of the test (in /tmp,
// sticky, as the default directories are) with chmod and, run as root,
// chown to another user; the check must trust it or name the culprit.
class TrustedDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/corv-trust-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    // The owner's bits go back on first, since rm cannot empty a directory that its owner may not
    // write or enter.
    void TearDown() override { std::system(("chmod -R u+rwx " + root + "; rm -rf " + root).c_str()); }
    std::string root;
};

// The umask filters mkdir's mode, so chmod sets the exact bits, such as 0777 or 01777, afterwards.
// A group of -1 leaves the group alone, and the default owner is the one the directory already
// has. A failed ASSERT returns from this helper only; the build function that called it goes on.
void dir(const std::string& path, mode_t mode, uid_t owner = geteuid()) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

TEST_F(TrustedDirectoryTest, EveryAncestorMustBeBeyondOtherUsers) {
    const struct {
        const char* what;
        bool needs_root;                                       // chown to another user
        std::function<std::string(const std::string&)> build;  // answers the directory to check
        const char* refusal;                                   // null: trusted
    } cases[] = {
        {"ours, under a sticky /tmp", false,
         [](const std::string& r) {
             dir(r + "/a", 0755);
             return r + "/a";
         },
         nullptr},
        {"writable by others itself", false,
         [](const std::string& r) {
             dir(r + "/a", 0777);
             return r + "/a";
         },
         "the directory is writable by other users"},
        {"a parent writable by others", false,
         [](const std::string& r) {
             dir(r + "/p", 0777);
             dir(r + "/p/a", 0755);
             return r + "/p/a";
         },
         "/p: a parent directory is writable by other users"},
        {"a parent writable by its group", false,
         [](const std::string& r) {
             dir(r + "/p", 0775);
             dir(r + "/p/a", 0755);
             return r + "/p/a";
         },
         "/p: a parent directory is writable by other users"},
        {"a sticky parent with our child", false,
         [](const std::string& r) {
             // The sticky bit keeps other users from renaming or removing entries they do not own,
             // so this world-writable parent is accepted while the child is ours.
             dir(r + "/p", 01777);
             dir(r + "/p/a", 0755);
             return r + "/p/a";
         },
         nullptr},
        {"a link of ours to a trusted directory", false,
         [](const std::string& r) {
             dir(r + "/a", 0755);
             EXPECT_EQ(symlink((r + "/a").c_str(), (r + "/l").c_str()), 0);
             return r + "/l";
         },
         nullptr},
        {"a link to a directory under an open parent", false,
         [](const std::string& r) {
             // The link itself sits in a good directory; the refusal must come from /p, which lies
             // on the way to the link's target.
             dir(r + "/p", 0777);
             dir(r + "/p/a", 0755);
             EXPECT_EQ(symlink((r + "/p/a").c_str(), (r + "/l").c_str()), 0);
             return r + "/l";
         },
         "/p: a parent directory is writable by other users"},
        {"not a directory", false,
         [](const std::string& r) {
             // If creat fails, close(-1) returns -1 and the expectation fails too.
             EXPECT_EQ(close(creat((r + "/f").c_str(), 0600)), 0);
             return r + "/f";
         },
         "not a directory"},
        {"missing", false, [](const std::string& r) { return r + "/none"; }, "No such file or directory"},
        {"a relative path", false, [](const std::string&) { return std::string("tmp/x"); }, "not an absolute path"},
        {"itself another user's", true,
         [](const std::string& r) {
             dir(r + "/a", 0755, kOtherUser);
             return r + "/a";
         },
         "the directory belongs to another user"},
        {"a parent another user owns", true,
         [](const std::string& r) {
             dir(r + "/p", 0755, kOtherUser);
             dir(r + "/p/a", 0755);
             return r + "/p/a";
         },
         "/p: a parent directory belongs to another user"},
        {"another user's child in a sticky parent", true,
         [](const std::string& r) {
             dir(r + "/p", 01777);
             // The directory checked is ours and /p is sticky, yet the owner of q can replace what
             // is in it, so the reason must name q.
             dir(r + "/p/q", 0755, kOtherUser);
             dir(r + "/p/q/a", 0755);
             return r + "/p/q/a";
         },
         "/p/q: in a sticky parent directory, it belongs to another user"},
        {"a link another user owns", true,
         [](const std::string& r) {
             dir(r + "/a", 0755);
             EXPECT_EQ(symlink((r + "/a").c_str(), (r + "/l").c_str()), 0);
             // lchown changes the owner of the link itself; chown would follow it and hand over /a
             // instead.
             EXPECT_EQ(lchown((r + "/l").c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
             return r + "/l";
         },
         "/l: a link that belongs to another user"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && geteuid() != 0) continue;
        // A fresh base for each row that runs lets rows reuse names such as /p and /a, which mkdir
        // would otherwise refuse as existing.
        const std::string base = root + "/" + std::to_string(n++);
        dir(base, 0755);
        const std::string path = c.build(base);
        string reason;
        const bool trusted = trusted_directory(path.c_str(), geteuid(), reason);
        EXPECT_EQ(trusted, c.refusal == nullptr) << reason.data();
        if (c.refusal) {
            // The path in a reason holds the random directory name, so the row's text is looked
            // for inside the reason rather than compared whole.
            EXPECT_NE(std::string(reason.data()).find(c.refusal), std::string::npos) << reason.data();
        }
    }
}

}  // namespace
