/*
 * Prepares a private directory and the files written into it. Both routines try to create first,
 * then examine what is really at the path, because it may have existed already. Each failed check
 * ends the call before any file content is changed.
 */
#include "DumpFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/Printer.h"

namespace {

// Relies on the strerror_r that returns a char pointer; the text may lie outside `buf`, so only
// the result is used.
const char* reason(int err, char* buf, size_t size) { return strerror_r(err, buf, size); }

}  // namespace

int make_private_directory(const string& path) {
    char buf[128];
    // EEXIST is no failure here: the checks below decide whether the existing entry is accepted.
    if (mkdir(path.data(), 0700) != 0 && errno != EEXIST) {
        dprintfx(D_ALWAYS, "Cannot create the dump directory %s: %s\n", path.data(), reason(errno, buf, sizeof buf));
        return -1;
    }
    struct stat st;
    // lstat examines a link itself, so a link to a directory fails S_ISDIR.
    if (lstat(path.data(), &st) != 0) {
        dprintfx(D_ALWAYS, "Cannot examine the dump directory %s: %s\n", path.data(), reason(errno, buf, sizeof buf));
        return -1;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        dprintfx(D_ALWAYS, "The dump directory %s is not a directory private to this user; no dumps are written.\n",
                 path.data());
        return -1;
    }
    return 0;
}

FILE* open_dump_file(const char* path) {
    char buf[128];
    // O_TRUNC is left out so that a file failing the checks below keeps its content. O_NONBLOCK
    // keeps a FIFO without a reader from blocking the open.
    const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "Cannot open the dump file %s: %s\n", path, reason(errno, buf, sizeof buf));
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        dprintfx(D_ALWAYS, "The dump file %s is not this user's own regular file; it is not written.\n", path);
        close(fd);
        return nullptr;
    }
    if (ftruncate(fd, 0) != 0) {
        dprintfx(D_ALWAYS, "Cannot empty the dump file %s: %s\n", path, reason(errno, buf, sizeof buf));
        close(fd);
        return nullptr;
    }
    FILE* out = fdopen(fd, "w");
    // On success the stream owns `fd`, and fclose closes it.
    if (!out) close(fd);
    return out;
}
