/*
 * Filters debug lines by category and writes them to log files, output objects or standard error.
 * A dprintfx call first tests its mask against the union of the live printers' flags; if that
 * passes, the default printer is asked through isSet, and only then is the text formatted and
 * given to write. That method writes the line if the printer's own flags select it, then offers it
 * to the printer behind. g_liveMtx guards the list of live printers and the publishing of their
 * union, while each printer's mtx_ guards its file, size and sink; no code here takes one while
 * holding the other.
 */
#include "util/Printer.h"

#include <cerrno>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "util/Catalog.h"
#include "util/PrinterObj.h"
#include "util/string.h"

namespace {

// Null until setDefPrinter first runs; until then defPrinter answers the built-in printer.
std::atomic<Printer*> g_defPrinter{nullptr};
std::atomic<bool> g_printDisabled{false};
std::mutex g_commandMtx;
std::string g_command = "Corvane";

// The printers alive; the union of their flags with D_ALWAYS is
// Printer::liveFlags_. A mask sharing no category with the union is
// selected by no printer, installed or not, in front or behind. The union
// is republished under the list's lock after each change, so the last one
// published reflects every change made.
std::mutex g_liveMtx;
Printer* g_liveHead = nullptr;

// Log files often live in shared directories: a link planted at the log's
// path is refused rather than followed, and anything but a regular file (a
// FIFO would block the open, or every write, until somebody reads it) is
// refused too. The open does not block; the writes then do, as on any file.
FILE* openLogFile(const char* path, bool truncate) {
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (truncate ? O_TRUNC : 0),
                  0644);
    if (fd < 0) return nullptr;
    // The check is made on the open descriptor, so it judges the very file that was opened,
    // whatever the path names by now.
    struct stat st;
    const bool known = fstat(fd, &st) == 0;
    if (!known || !S_ISREG(st.st_mode)) {
        // errno is saved because close may overwrite it, and openLog promises it to its caller.
        const int err = known ? EINVAL : errno;
        close(fd);
        errno = err;
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return nullptr;
    }
    FILE* f = fdopen(fd, "a");
    if (!f) close(fd);
    return f;
}

Printer* builtinPrinter() {
    static Printer* p = new Printer();   // lives until exit: threads may log late
    return p;
}

struct FlagName {
    const char* name;
    uint64_t bit;
};

// D_FULLDEBUG sets all 64 bits, the D_CATALOG marker included, so selects has to strip that bit
// from a mask before comparing.
const FlagName kFlagNames[] = {
    {"D_ALWAYS", D_ALWAYS},         {"D_QZ_RELAY", D_QZ_RELAY},
    {"D_THREAD", D_THREAD},         {"D_LOCKING", D_LOCKING},
    {"D_STREAM", D_STREAM},         {"D_ROUTE", D_ROUTE},
    {"D_CKPT", D_CKPT},
    {"D_MACHINE", D_MACHINE},       {"D_CM", D_CM},
    {"D_SCHED", D_SCHED},           {"D_DUMP", D_DUMP},
    {"D_CONFIGURATOR", D_CONFIGURATOR},
    {"D_HEARTBEAT", D_HEARTBEAT},   {"D_QUEUE_DUMP", D_QUEUE_DUMP},
    {"D_THREAD_COUNT", D_THREAD_COUNT}, {"D_RESERVATION", D_RESERVATION},
    {"D_REFCOUNT", D_REFCOUNT},     {"D_MULTICLUSTER", D_MULTICLUSTER},
    {"D_FAIRSHARE", D_FAIRSHARE},   {"D_QUAZEL", D_QUAZEL},
    {"D_FUNC_ENTRY", D_FUNC_ENTRY}, {"D_FUNC_EXIT", D_FUNC_EXIT},
    {"D_LOCK_HISTORY", D_LOCK_HISTORY}, {"D_FULLDEBUG", ~uint64_t(0)},
};

// A relaxed load is enough: a change made before the caller could expect
// its effect happens before the call, and the union was stored with it.
bool no_printer_selects(uint64_t mask) { return !Printer::anyMaySelect(mask); }

// The union test may have passed because of a printer outside the default one's chain, so isSet
// decides here, before the cost of formatting. The call uses up `ap`.
void emit(uint64_t mask, const char* fmt, va_list ap) {
    Printer* p = Printer::defPrinter();
    if (!p || !p->isSet(mask)) return;
    string text;
    text.vsprintf(fmt, ap);
    p->write(mask, text.data());
}

}  // namespace

void CaptureSink::write(uint64_t, const char* text) {
    std::lock_guard<std::mutex> g(mtx_);
    lines_.emplace_back(text);
}

std::vector<std::string> CaptureSink::lines() const {
    std::lock_guard<std::mutex> g(mtx_);
    return lines_;
}

std::string CaptureSink::text() const {
    std::lock_guard<std::mutex> g(mtx_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
}

bool CaptureSink::contains(const char* fragment) const { return count(fragment) > 0; }

// Counts lines, not matches: a line holding the fragment twice adds 1. contains relies on the lock
// taken here and must not take the non-recursive mtx_ itself.
int CaptureSink::count(const char* fragment) const {
    std::lock_guard<std::mutex> g(mtx_);
    int n = 0;
    for (const auto& l : lines_)
        if (l.find(fragment) != std::string::npos) ++n;
    return n;
}

void CaptureSink::clear() {
    std::lock_guard<std::mutex> g(mtx_);
    lines_.clear();
}

// Constant-initialised: printers built by static constructors publish into it.
std::atomic<uint64_t> Printer::liveFlags_{D_ALWAYS};

// Called with g_liveMtx held.
void Printer::publishLiveFlags() {
    uint64_t all = D_ALWAYS;
    for (const Printer* p = g_liveHead; p; p = p->nextLive_) all |= p->flags_.load(std::memory_order_relaxed);
    liveFlags_.store(all, std::memory_order_relaxed);
}

void Printer::joinLive() {
    std::lock_guard<std::mutex> g(g_liveMtx);
    nextLive_ = g_liveHead;
    if (g_liveHead) g_liveHead->prevLive_ = this;
    g_liveHead = this;
    publishLiveFlags();
}

void Printer::leaveLive() {
    std::lock_guard<std::mutex> g(g_liveMtx);
    if (prevLive_) prevLive_->nextLive_ = nextLive_;
    else g_liveHead = nextLive_;
    if (nextLive_) nextLive_->prevLive_ = prevLive_;
    prevLive_ = nextLive_ = nullptr;
    publishLiveFlags();
}

Printer::Printer() { joinLive(); }

// flags_ is set before joinLive, so the union published there already covers this printer.
Printer::Printer(PrinterObj* out, uint64_t flags) : flags_(flags), out_(out) {
    if (out_) out_->get_ref();
    joinLive();
}

Printer::~Printer() {
    leaveLive();
    closeLog();
    if (out_) out_->rel_ref();
}

// Storing and republishing under one lock keeps a slower thread from overwriting the union with
// one computed before a newer change.
void Printer::setFlags(uint64_t flags) {
    std::lock_guard<std::mutex> g(g_liveMtx);
    flags_.store(flags, std::memory_order_relaxed);
    publishLiveFlags();
}

Printer* Printer::defPrinter() {
    if (g_printDisabled.load(std::memory_order_relaxed)) return nullptr;
    Printer* p = g_defPrinter.load(std::memory_order_acquire);
    return p ? p : builtinPrinter();
}

// Null installs the built-in printer. A null predecessor is answered as the built-in one too, so
// the result is never null and can be passed back later to restore it.
Printer* Printer::setDefPrinter(Printer* p) {
    Printer* old = g_defPrinter.exchange(p ? p : builtinPrinter());
    return old ? old : builtinPrinter();
}

void Printer::disablePrint() { g_printDisabled = true; }

// Looks at this printer's flags alone. A mask of 0xa0 (D_CATALOG with D_LOCKING) is compared as
// 0x20; a bare D_CATALOG has no category left and is not selected even under D_FULLDEBUG.
bool Printer::selects(uint64_t mask) const {
    uint64_t categories = mask & ~uint64_t(D_CATALOG);
    if (categories & D_ALWAYS) return true;
    return (categories & flags_.load(std::memory_order_relaxed)) != 0;
}

// Recurses along the printers behind, so the chain must not loop back on itself. It ignores
// printing_: a switched-off printer still answers true.
bool Printer::isSet(uint64_t mask) const {
    if (selects(mask)) return true;
    const Printer* behind = behind_.load(std::memory_order_acquire);
    return behind && behind->isSet(mask);
}

int Printer::openLog(const char* path, long maxSize, bool truncateOnOpen) {
    // The new file is opened before the old one is closed, so a failed open leaves the current log
    // in use.
    FILE* f = openLogFile(path, truncateOnOpen);
    if (!f) return -1;
    std::lock_guard<std::mutex> g(mtx_);
    if (file_) fclose(file_);
    file_ = f;
    path_ = path;
    maxSize_ = maxSize;
    struct stat st;
    // Text already in an appended file counts towards the size limit.
    size_ = (fstat(fileno(f), &st) == 0) ? static_cast<long>(st.st_size) : 0;
    return 0;
}

void Printer::closeLog() {
    std::lock_guard<std::mutex> g(mtx_);
    if (file_) fclose(file_);
    file_ = nullptr;
    path_.clear();
    size_ = 0;
}

std::string Printer::logPath() const {
    std::lock_guard<std::mutex> g(mtx_);
    return path_;
}

// Sinks are called under mtx_, so once this returns no write of this printer is still inside the
// previous sink. The printer never deletes a sink.
void Printer::setSink(LogSink* sink) {
    std::lock_guard<std::mutex> g(mtx_);
    sink_ = sink;
}

// At the size limit the full log is kept as "<path>.old" (replacing an
// older one) and writing goes on in a new, empty file.
void Printer::rotateIfFull(size_t incoming) {
    // With a limit of 1000 and 990 bytes written, 16 more make 1006 and rotate the log. An empty
    // file is never rotated, so a single message larger than the limit is still written whole.
    if (!file_ || maxSize_ <= 0 || size_ + static_cast<long>(incoming) <= maxSize_ || size_ == 0) return;
    std::string old = path_ + ".old";
    fclose(file_);
    file_ = nullptr;
    rename(path_.c_str(), old.c_str());
    // If this open fails, file_ stays null: lines go to standard error, and no further rotation is
    // tried until openLog succeeds.
    file_ = openLogFile(path_.c_str(), true);
    size_ = 0;
}

// writeOwn has released mtx_ before the line is handed on, so two printers' locks are never held
// together. Switching this printer off does not stop the hand-over.
void Printer::write(uint64_t mask, const char* text) {
    if (selects(mask)) writeOwn(mask, text);
    Printer* behind = behind_.load(std::memory_order_acquire);
    if (behind && behind->isSet(mask)) behind->write(mask, text);
}

void Printer::writeOwn(uint64_t mask, const char* text) {
    if (!printing_.load(std::memory_order_relaxed)) return;
    if (out_) {
        std::lock_guard<std::mutex> g(mtx_);
        // Runs with mtx_ held, so a sink must not log through this same printer.
        if (sink_) sink_->write(mask, text);
        // The output object takes ownership of the new string and deletes it.
        out_->dprintfx(new string(text));
        return;
    }
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%m/%d %H:%M:%S ", &tm);
    size_t n = strlen(text);
    bool needsBreak = n == 0 || text[n - 1] != '\n';

    std::lock_guard<std::mutex> g(mtx_);
    if (sink_) sink_->write(mask, text);
    // The stamp is 15 characters, so a 20-character text asks for 36. The 1 is for the line break
    // and is counted even when the text brings its own.
    rotateIfFull(strlen(stamp) + n + 1);
    FILE* out = file_ ? file_ : stderr;
    int written = fprintf(out, "%s%s%s", stamp, text, needsBreak ? "\n" : "");
    fflush(out);
    if (file_ && written > 0) size_ += written;
}

// For example, "D_LOCKING, 0x10" gives 0x20 | 0x10 = 0x30; the empty word between the comma and
// the blank is skipped. Names match in any case.
uint64_t parseDebugFlags(const char* text, std::vector<std::string>* unknown) {
    uint64_t flags = 0;
    if (!text) return 0;
    std::string all(text);
    size_t i = 0;
    while (i < all.size()) {
        size_t j = all.find_first_of(" \t,\n", i);
        if (j == std::string::npos) j = all.size();
        std::string word = all.substr(i, j - i);
        i = j + 1;
        if (word.empty()) continue;
        char* end = nullptr;
        errno = 0;
        unsigned long long value = strtoull(word.c_str(), &end, 0);
        // strtoull would also accept a sign, so the first character must be a digit: "-1" ends up
        // as an unknown word, as does a number that overflows. Base 0 reads "010" as octal, 8.
        if (errno == 0 && end && *end == '\0' && isdigit(static_cast<unsigned char>(word[0]))) {
            flags |= value;
            continue;
        }
        bool found = false;
        for (const auto& f : kFlagNames)
            if (strcasecmp(f.name, word.c_str()) == 0) {
                flags |= f.bit;
                found = true;
            }
        if (!found && unknown) unknown->push_back(word);
    }
    return flags;
}

// Leaves out the union test, which the inline dprintfx has already made.
void dprintfx_selected(uint64_t mask, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit(mask, fmt, ap);
    va_end(ap);
}

void dprintfx(uint64_t mask, const char* fmt, ...) {
    if (no_printer_selects(mask)) return;
    va_list ap;
    va_start(ap, fmt);
    emit(mask, fmt, ap);
    va_end(ap);
}

void vdprintfx(uint64_t mask, const char* fmt, va_list ap) {
    if (no_printer_selects(mask)) return;
    emit(mask, fmt, ap);
}

// Repeats emit's steps because the text comes from cv_vcatmsg instead of from `fmt` directly.
void dprintfx(uint64_t mask, int set, int number, const char* fmt, ...) {
    if (no_printer_selects(mask)) return;
    Printer* p = Printer::defPrinter();
    if (!p || !p->isSet(mask)) return;
    va_list ap;
    va_start(ap, fmt);
    string text;
    cv_vcatmsg(text, set, number, fmt, ap);
    va_end(ap);
    p->write(mask, text.data());
}

bool dprintf_flag_is_set(uint64_t mask) {
    if (no_printer_selects(mask)) return false;
    Printer* p = Printer::defPrinter();
    return p && p->isSet(mask);
}

const char* dprintf_command() {
    std::lock_guard<std::mutex> g(g_commandMtx);
    return g_command.c_str();   // set once at start-up, before threads run
}

void set_dprintf_command(const char* name) {
    std::lock_guard<std::mutex> g(g_commandMtx);
    g_command = name ? name : "";
}

void cvexcept_at(const char* file, int line, const char* fmt, ...) {
    string text;
    va_list ap;
    va_start(ap, fmt);
    text.vsprintf(fmt, ap);
    va_end(ap);
    string full;
    full.sprintf("%s, %d: %s", file, line, text.data());
    Printer* p = Printer::defPrinter();
    if (p) p->write(D_ALWAYS, full.data());
    // Without a log file the printer's own output has already gone to standard error or its output
    // object, so the copy is made only when a log is open or there is no printer.
    if (!p || !p->logPath().empty()) fprintf(stderr, "%s\n", full.data());
    abort();
}
