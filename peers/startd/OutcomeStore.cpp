#include "OutcomeStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include "util/PeerText.h"
#include "util/Printer.h"

namespace {

constexpr const char* kDirectoryName = "outcomes";
constexpr const char* kTemporaryPrefix = ".tmp-";
// How many outcome files are synced at once, by as many threads.
constexpr size_t kSyncers = 16;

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

// The temporary file of `kept`, written but not synced yet: its open
// descriptor, or -1 with `error` set (in terms of `final_path`).
int OutcomeStore::writeTemporary(const Outcome& kept, const std::string& temporary, const std::string& final_path,
                                 std::string& error) {
    std::string text = kept.step_id;
    text += '\0';
    text += kept.origin;
    text += '\0';
    text += kept.line;
    text += '\0';
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + temporary + ": " + strerror(errno);
        return -1;
    }
    if (write_all(fd, text)) return fd;
    error = "cannot write " + final_path + ": " + strerror(errno);
    close(fd);
    unlink(temporary.c_str());
    return -1;
}

// Every file is written, synced and renamed before the one sync of the
// directory: an outcome counts as kept only once that sync returned. The
// files are written a group at a time and each group's are synced at once
// (syncTogether), so that a hundred ends cost about one commit of the file
// system's journal, not a hundred.
void OutcomeStore::keepAll(std::vector<Outcome>& kept, std::vector<std::string>& errors) {
    errors.assign(kept.size(), "");
    if (dir_.empty()) {
        errors.assign(kept.size(), "the outcome directory is not open");
        return;
    }
    std::vector<std::string> names(kept.size());
    bool any_renamed = false;
    for (size_t from = 0; from < kept.size(); from += kFilesOpenAtOnce) {
        const size_t to = std::min(kept.size(), from + kFilesOpenAtOnce);
        any_renamed = keepGroup(kept, from, to, names, errors) || any_renamed;
    }
    // A failed sync is a failure whatever errno says after it.
    const bool synced = !any_renamed || syncDirectory();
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

// Outcomes [from, to) of keepAll: each one's temporary file written, all of
// them synced together, then each synced one renamed to its name. True
// when any was renamed.
bool OutcomeStore::keepGroup(const std::vector<Outcome>& kept, size_t from, size_t to,
                             std::vector<std::string>& names, std::vector<std::string>& errors) {
    std::vector<int> fds(to - from, -1);
    for (size_t i = from; i < to; ++i) {
        names[i] = fileName(kept[i].step_id);
        fds[i - from] = writeTemporary(kept[i], temporaryPath(names[i]), dir_ + "/" + names[i], errors[i]);
    }
    const std::vector<int> sync_errors = syncTogether(fds);
    bool any_renamed = false;
    for (size_t i = from; i < to; ++i) {
        const int fd = fds[i - from];
        if (fd < 0) continue;
        close(fd);
        const std::string temporary = temporaryPath(names[i]), path = dir_ + "/" + names[i];
        if (sync_errors[i - from] != 0)
            errors[i] = "cannot write " + path + ": " + strerror(sync_errors[i - from]);
        else if (rename(temporary.c_str(), path.c_str()) != 0)
            errors[i] = "cannot write " + path + ": " + strerror(errno);
        else {
            any_renamed = true;
            continue;
        }
        unlink(temporary.c_str());
    }
    return any_renamed;
}

std::string OutcomeStore::temporaryPath(const std::string& name) const {
    return dir_ + "/" + kTemporaryPrefix + name;
}

// Syncs the files `fds` names (-1: none) and answers each one's errno, 0
// when it was synced. Up to kSyncers of them wait at once, so that the file
// system commits them together: synced one after the other, each sync
// waits for a commit of its own.
std::vector<int> OutcomeStore::syncTogether(const std::vector<int>& fds) const {
    std::vector<int> sync_errors(fds.size(), 0);
    std::atomic<size_t> next{0};
    auto sync_some = [&] {
        for (size_t i = next++; i < fds.size(); i = next++)
            if (fds[i] >= 0 && sync_(fds[i]) != 0) sync_errors[i] = errno != 0 ? errno : EIO;
    };
    const size_t to_sync = static_cast<size_t>(std::count_if(fds.begin(), fds.end(), [](int fd) { return fd >= 0; }));
    std::vector<std::thread> helpers;
    try {
        for (size_t n = 1; n < std::min(to_sync, kSyncers); ++n) helpers.emplace_back(sync_some);
    } catch (const std::system_error&) {
        // No thread more: those started and this one sync the rest.
    }
    sync_some();
    for (std::thread& t : helpers) t.join();
    return sync_errors;
}

bool OutcomeStore::syncDirectory() const {
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = sync_(fd) == 0;
    const int saved = errno;
    close(fd);
    errno = saved;
    return ok;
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
