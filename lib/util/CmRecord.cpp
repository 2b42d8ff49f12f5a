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

bool path_of(const char* dir, char (&path)[4096]) {
    return dir && snprintf(path, sizeof path, "%s/%s", dir, kCmFileName) < static_cast<int>(sizeof path);
}

}  // namespace

FILE* open_cm_rec(const char* dir, const char* mode) {
    char path[4096];
    if (!path_of(dir, path)) return nullptr;
    const mode_t old = umask(022);
    FILE* f = fopen(path, mode);
    umask(old);
    return f;
}

int write_cm_rec(const char* dir, const char* host) {
    if (!host) return -1;
    FILE* f = open_cm_rec(dir, "wb");
    if (!f) return -1;
    const size_t n = strlen(host);
    const bool ok = fwrite(host, 1, n, f) == n;
    return fclose(f) == 0 && ok ? 0 : -1;
}

char* read_cm_rec(const char* dir) {
    FILE* f = open_cm_rec(dir, "rb");
    if (!f) return nullptr;
    char buffer[257];
    const size_t n = fread(buffer, 1, 256, f);
    fclose(f);
    buffer[n] = '\0';
    size_t len = strlen(buffer);
    while (len > 0 && std::isspace(static_cast<unsigned char>(buffer[len - 1]))) buffer[--len] = '\0';
    return len == 0 ? nullptr : strdup(buffer);
}

void remove_cm_rec(const char* dir) {
    char path[4096];
    if (path_of(dir, path)) unlink(path);
}
