/*
 * Creates a path from the top down, passing each prefix before a slash and then the whole path
 * through one create-and-check step, and stops at the first failure.
 */
#include "util/Directory.h"

#include <cerrno>
#include <sys/stat.h>

#include "util/string.h"

namespace {

int make_one(const char* path, mode_t mode) {
    if (mkdir(path, mode) == 0 || errno == EEXIST) {
        struct stat st;
        // EEXIST does not tell what exists; stat() follows links, so a link to a directory passes.
        if (stat(path, &st) != 0) return -1;
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        return 0;
    }
    return -1;
}

}  // namespace

int make_directories(const char* path, mode_t mode) {
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    string prefix;
    const string all(path);
    // Starting at 1 keeps a leading slash from giving an empty prefix: "/a/b" makes "/a", then
    // "/a/b".
    for (int i = 1; i < all.length(); ++i) {
        if (all[i] != '/') continue;
        prefix = all.substr(0, i);
        if (make_one(prefix.data(), mode) != 0) return -1;
    }
    return make_one(path, mode);
}
