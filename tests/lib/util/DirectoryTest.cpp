/*
 * Checks on a real temporary tree that make_directories creates missing parent levels, returns 0
 * when the path already exists, and returns -1 for an empty path or when a file blocks the way.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "util/Directory.h"

namespace {

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(DirectoryTest, MakesEveryMissingLevelAndAcceptsOneThatExists) {
    // mkdtemp overwrites the X characters in place, so this must be a writable array.
    char dir[] = "/tmp/corv-dir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string deep = std::string(dir) + "/a/b/c";
    EXPECT_EQ(make_directories(deep.c_str(), 0755), 0);
    EXPECT_TRUE(isDirectory(deep));
    EXPECT_EQ(make_directories(deep.c_str(), 0755), 0);          // already there
    EXPECT_EQ(make_directories((deep + "/").c_str(), 0755), 0);  // trailing slash

    const std::string file = std::string(dir) + "/a/file";
    std::ofstream(file) << "x";
    errno = 0;
    EXPECT_EQ(make_directories((file + "/d").c_str(), 0755), -1);  // a file stands in the way
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(make_directories("", 0755), -1);

    // rmdir removes only empty directories, so the file goes first, then the levels from the
    // deepest up.
    unlink(file.c_str());
    rmdir(deep.c_str());
    rmdir((std::string(dir) + "/a/b").c_str());
    rmdir((std::string(dir) + "/a").c_str());
    rmdir(dir);
}

}  // namespace
