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

std::string OutcomeStore::fileName(const std::string& step_id) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%012lld.%09ld-%d-%lu", static_cast<long long>(now.tv_sec), now.tv_nsec,
             static_cast<int>(getpid()), next_++);
    return name_part(step_id) + "@" + stamp;
}

// The temporary file of `kept` (for `final_path`), written and synced; ""
// or why not.
std::string OutcomeStore::writeTemporary(const Outcome& kept, const std::string& temporary,
                                         const std::string& final_path) {
    std::string text = kept.step_id;
    text += '\0';
    text += kept.origin;
    text += '\0';
    text += kept.line;
    text += '\0';
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return "cannot create " + temporary + ": " + strerror(errno);
    const bool written = write_all(fd, text) && fsync(fd) == 0;
    const int saved = errno;
    close(fd);
    if (written) return "";
    unlink(temporary.c_str());
    return "cannot write " + final_path + ": " + strerror(saved);
}

// Every file is synced and renamed before the one sync of the directory:
// an outcome counts as kept only once that sync returned.
void OutcomeStore::keepAll(std::vector<Outcome>& kept, std::vector<std::string>& errors) {
    errors.assign(kept.size(), "");
    if (dir_.empty()) {
        errors.assign(kept.size(), "the outcome directory is not open");
        return;
    }
    std::vector<std::string> names(kept.size());
    bool any_renamed = false;
    for (size_t i = 0; i < kept.size(); ++i) {
        names[i] = fileName(kept[i].step_id);
        const std::string temporary = dir_ + "/" + kTemporaryPrefix + names[i];
        const std::string path = dir_ + "/" + names[i];
        errors[i] = writeTemporary(kept[i], temporary, path);
        if (!errors[i].empty()) continue;
        if (rename(temporary.c_str(), path.c_str()) != 0) {
            errors[i] = "cannot write " + path + ": " + strerror(errno);
            unlink(temporary.c_str());
            continue;
        }
        any_renamed = true;
    }
    // A failed sync is a failure whatever errno says after it.
    const bool synced = !any_renamed || sync_directory(dir_);
    const int sync_error = errno;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (!errors[i].empty()) continue;
        if (synced) {
            kept[i].file = names[i];
            continue;
        }
        errors[i] = "cannot write " + dir_ + "/" + names[i] + ": " + strerror(sync_error);
    }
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
