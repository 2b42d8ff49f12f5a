#include "OutcomeStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "util/PeerText.h"
#include "util/Printer.h"

namespace {

constexpr const char* kDirectoryName = "outcomes";
constexpr const char* kTemporaryPrefix = ".tmp-";

// The step id as a readable part of a file name: what is not a letter, a
// digit, '.' or '-' (a step id comes from a peer) becomes '_'.
std::string name_part(const std::string& text) {
    std::string out = text.substr(0, 200);
    for (char& c : out)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
    return out;
}

bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool sync_directory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

bool read_file(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && out.size() < (1u << 20)) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

// The three NUL-ended fields, and nothing after them.
bool decode(const std::string& text, OutcomeStore::Outcome& o) {
    std::string* fields[3] = {&o.step_id, &o.origin, &o.line};
    size_t at = 0;
    for (std::string* f : fields) {
        const size_t end = text.find('\0', at);
        if (end == std::string::npos) return false;
        *f = text.substr(at, end - at);
        at = end + 1;
    }
    return at == text.size() && !o.step_id.empty();
}

}  // namespace

std::string OutcomeStore::open(const std::string& execute_directory, uid_t owner, gid_t group) {
    if (execute_directory.empty()) return "no EXECUTE_DIRECTORY is configured";
    const std::string dir = execute_directory + "/" + kDirectoryName;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "cannot make " + dir + ": " + strerror(errno);
    struct stat st{};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return dir + " is not a directory";
    if (st.st_uid != owner && chown(dir.c_str(), owner, group) != 0)
        return "cannot give " + dir + " to uid " + std::to_string(owner) + ": " + strerror(errno);
    dir_ = dir;
    return "";
}

bool OutcomeStore::keep(Outcome& kept, std::string& error) {
    if (dir_.empty()) {
        error = "the outcome directory is not open";
        return false;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%012lld.%09ld-%d-%lu", static_cast<long long>(now.tv_sec), now.tv_nsec,
             static_cast<int>(getpid()), next_++);
    const std::string file = name_part(kept.step_id) + "@" + stamp;
    const std::string temporary = dir_ + "/" + kTemporaryPrefix + file;
    std::string text = kept.step_id;
    text += '\0';
    text += kept.origin;
    text += '\0';
    text += kept.line;
    text += '\0';
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + temporary + ": " + strerror(errno);
        return false;
    }
    const bool written = write_all(fd, text) && fsync(fd) == 0;
    const int saved = errno;
    close(fd);
    if (!written || rename(temporary.c_str(), (dir_ + "/" + file).c_str()) != 0 || !sync_directory(dir_)) {
        error = "cannot write " + dir_ + "/" + file + ": " + strerror(written ? errno : saved);
        unlink(temporary.c_str());
        return false;
    }
    kept.file = file;
    return true;
}

void OutcomeStore::forget(const std::string& file) {
    if (dir_.empty() || file.empty()) return;
    if (unlink((dir_ + "/" + file).c_str()) != 0 && errno != ENOENT)
        dprintfx(D_ALWAYS, "Corv_startd: cannot remove the outcome file %s/%s: %s\n", dir_.c_str(), file.c_str(),
                 strerror(errno));
}

std::vector<OutcomeStore::Outcome> OutcomeStore::load() {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir_.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            if (name.rfind(kTemporaryPrefix, 0) == 0)
                unlink((dir_ + "/" + name).c_str());   // never renamed: its outcome was not kept
            else
                names.push_back(name);
        }
        closedir(d);
    }
    // The stamp after the '@' orders them by when they were kept.
    auto stamp = [](const std::string& name) { return name.substr(name.rfind('@') + 1); };
    std::sort(names.begin(), names.end(),
              [&](const std::string& a, const std::string& b) { return stamp(a) < stamp(b); });
    std::vector<Outcome> out;
    for (const std::string& name : names) {
        std::string text;
        Outcome o;
        if (!read_file(dir_ + "/" + name, text) || !decode(text, o)) {
            dprintfx(D_ALWAYS, "Corv_startd: the outcome file %s/%s cannot be read; it is left.\n", dir_.c_str(),
                     peer_text(name.c_str()).data());
            continue;
        }
        o.file = name;
        out.push_back(o);
    }
    return out;
}
