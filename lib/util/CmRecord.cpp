// The Corv_CM record: written whole without a line end, read with trailing
// white space stripped, so that a record made by hand (with an editor's
// final newline) still names the host.
#include "util/CmRecord.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>

namespace {

constexpr const char* kCmFileName = "Corv_CM";

// False for a null argument, a file name with a slash, or a path too long for the buffer:
// snprintf() returns the length it needed, so 4096 or more means the path was cut.
bool path_of(const char* dir, const char* file, char (&path)[4096]) {
    return dir && file && !strchr(file, '/') &&
           snprintf(path, sizeof path, "%s/%s", dir, file) < static_cast<int>(sizeof path);
}

FILE* open_record(const char* dir, const char* file, const char* mode) {
    char path[4096];
    if (!path_of(dir, file, path)) return nullptr;
    // The mask matters when fopen() creates the file: 0666 less 022 gives 0644. It belongs to the
    // whole process, so the old one is put back right after the open.
    const mode_t old = umask(022);
    FILE* f = fopen(path, mode);
    umask(old);
    return f;
}

}  // namespace

FILE* open_cm_rec(const char* dir, const char* mode) { return open_record(dir, kCmFileName, mode); }

int write_cm_rec(const char* dir, const char* host) { return write_manager_rec(dir, kCmFileName, host); }
char* read_cm_rec(const char* dir) { return read_manager_rec(dir, kCmFileName); }
void remove_cm_rec(const char* dir) { remove_manager_rec(dir, kCmFileName); }

int write_manager_rec(const char* dir, const char* file, const char* host) {
    if (!host) return -1;
    FILE* f = open_record(dir, file, "wb");
    if (!f) return -1;
    const size_t n = strlen(host);
    const bool ok = fwrite(host, 1, n, f) == n;
    // fclose() comes first in the test so that the stream is closed even after a short write;
    // buffered bytes that fail to go out at the close also make the result -1.
    return fclose(f) == 0 && ok ? 0 : -1;
}

char* read_manager_rec(const char* dir, const char* file) {
    FILE* f = open_record(dir, file, "rb");
    if (!f) return nullptr;
    char buffer[257];
    const size_t n = fread(buffer, 1, 256, f);
    fclose(f);
    // At most 256 bytes were read into 257, so the terminator fits. A zero byte inside the record
    // ends the name there.
    buffer[n] = '\0';
    size_t len = strlen(buffer);
    while (len > 0 && std::isspace(static_cast<unsigned char>(buffer[len - 1]))) buffer[--len] = '\0';
    return len == 0 ? nullptr : strdup(buffer);
}

void remove_manager_rec(const char* dir, const char* file) {
    char path[4096];
    if (path_of(dir, file, path)) unlink(path);
}
