// The check that a directory and every directory above it are beyond the
// reach of other users. Another user who can rename a parent can put a
// directory of their own in its place and listen on the daemon's socket, or
// plant a FIFO or link at its log's path; so each ancestor is checked, not
// only the directory itself.
#include "util/TrustedDirectory.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool trusted_owner(uid_t uid, uid_t owner) { return uid == 0 || uid == owner; }
bool others_can_write(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

bool refuse(string& reason, const std::string& path, const char* why) {
    reason.sprintf("%s: %s", path.c_str(), why);
    return false;
}

// `/a/b/c` as "/", "/a", "/a/b", "/a/b/c" (empty components dropped).
std::vector<std::string> path_prefixes(const std::string& path) {
    std::vector<std::string> out{"/"};
    std::string at;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        const size_t end = path.find('/', i);
        const std::string part = path.substr(i, end == std::string::npos ? std::string::npos : end - i);
        i = end == std::string::npos ? path.size() : end;
        if (part.empty() || part == ".") continue;
        at += "/" + part;
        out.push_back(at);
    }
    return out;
}

// Checks one absolute path component by component, without following a
// link: links themselves must belong to root or `owner`.
bool trusted_chain(const std::string& dir, uid_t owner, string& reason) {
    const std::vector<std::string> chain = path_prefixes(dir);
    std::vector<struct stat> st(chain.size());
    for (size_t k = 0; k < chain.size(); ++k)
        if (lstat(chain[k].c_str(), &st[k]) != 0) return refuse(reason, chain[k], strerror(errno));
    struct stat self = st.back();
    if (S_ISLNK(self.st_mode) && stat(dir.c_str(), &self) != 0) return refuse(reason, dir, strerror(errno));
    if (!S_ISDIR(self.st_mode)) return refuse(reason, dir, "not a directory");
    if (self.st_uid != owner) return refuse(reason, dir, "the directory belongs to another user");
    if (others_can_write(self)) return refuse(reason, dir, "the directory is writable by other users");
    for (size_t k = 0; k + 1 < chain.size(); ++k) {
        const struct stat& parent = st[k];
        const struct stat& child = st[k + 1];
        if (S_ISLNK(child.st_mode) && !trusted_owner(child.st_uid, owner))
            return refuse(reason, chain[k + 1], "a link that belongs to another user");
        if (S_ISLNK(parent.st_mode)) continue;  // its target is checked as the path resolves
        if (!trusted_owner(parent.st_uid, owner))
            return refuse(reason, chain[k], "a parent directory belongs to another user");
        if (!others_can_write(parent)) continue;
        if (!(parent.st_mode & S_ISVTX))
            return refuse(reason, chain[k], "a parent directory is writable by other users");
        if (!trusted_owner(child.st_uid, owner))
            return refuse(reason, chain[k + 1], "in a sticky parent directory, it belongs to another user");
    }
    return true;
}

}  // namespace

bool trusted_directory(const char* dir, uid_t owner, string& reason) {
    if (!dir || dir[0] != '/') return refuse(reason, dir ? dir : "", "not an absolute path");
    if (!trusted_chain(dir, owner, reason)) return false;
    char resolved[PATH_MAX];
    if (!realpath(dir, resolved)) return refuse(reason, dir, strerror(errno));
    if (std::strcmp(resolved, dir) == 0) return true;
    return trusted_chain(resolved, owner, reason);
}
