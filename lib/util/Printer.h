#ifndef CV_UTIL_PRINTER_H
#define CV_UTIL_PRINTER_H

#include <cstdarg>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

// Debug categories: one bit each of the 64-bit mask handed to dprintfx.
// D_ALWAYS lines are written whatever the printer's flags say. D_CATALOG is
// not a category: it marks a mask whose message comes from the catalog.
enum : uint64_t {
    D_ALWAYS = 0x1,
    D_QZ_RELAY = 0x2,
    D_THREAD = 0x10,
    D_LOCKING = 0x20,
    D_STREAM = 0x40,
    D_CATALOG = 0x80,
    D_CKPT = 0x200,
    D_ROUTE = 0x400,
    D_MACHINE = 0x10000,
    D_CM = 0x20000,
    D_SCHED = 0x100000,
    D_CONFIGURATOR = 0x80000,
    D_DUMP = 0x400000,
    D_HEARTBEAT = 0x2000000,
    D_QUEUE_DUMP = 0x4000000,
    D_THREAD_COUNT = 0x20000000,
    D_RESERVATION = 0x100000000,
    D_REFCOUNT = 0x200000000,
    D_MULTICLUSTER = 0x800000000,
    D_FAIRSHARE = 0x2000000000,
    D_QUAZEL = 0x10000000000,
    D_FUNC_ENTRY = 0x20000000000,
    D_FUNC_EXIT = 0x40000000000,
    D_LOCK_HISTORY = 0x100000000000,
};

// Receives every line a printer writes, already formatted. Tests attach a
// CaptureSink; production printers write only to their log file.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(uint64_t mask, const char* text) = 0;
};

class CaptureSink : public LogSink {
public:
    void write(uint64_t mask, const char* text) override;
    std::vector<std::string> lines() const;
    std::string text() const;                 // all lines joined
    bool contains(const char* fragment) const;
    int count(const char* fragment) const;    // lines that contain fragment
    void clear();

private:
    mutable std::mutex mtx_;
    std::vector<std::string> lines_;
};

class PrinterObj;

// A printer filters lines by its debug flags and writes them to its log file
// (standard error while none is open) and to an attached sink. A printer
// built over an output object (a command's standard output or error) writes
// each message through that object instead, as it stands, without time
// stamp or added line break. A printer put in front of another hands every
// line on to it, and each of the two writes the lines its own flags select.
class Printer {
public:
    Printer();
    // Holds a reference on `out` until the printer goes.
    Printer(PrinterObj* out, uint64_t flags);
    ~Printer();
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;

    // The process-wide printer behind dprintfx. Never null until
    // disablePrint has switched printing off.
    static Printer* defPrinter();
    // Replaces the default printer (null detaches it: nothing is printed)
    // and answers the one it replaced. The caller owns both.
    static Printer* setDefPrinter(Printer* p);
    // Switches all printing of the default printer off for good.
    static void disablePrint();

    uint64_t flags() const { return flags_; }
    void setFlags(uint64_t flags);
    // True when any category of `mask` is enabled (D_ALWAYS always is), here
    // or in the printer behind this one.
    bool isSet(uint64_t mask) const;
    // False when no printer alive selects a category of `mask`, so that
    // dprintf_flag_is_set(mask) is false too. Inline, for the paths that
    // ask on every call (the lock operations).
    static bool anyMaySelect(uint64_t mask) {
        return (mask & ~uint64_t(D_CATALOG) & liveFlags_.load(std::memory_order_relaxed)) != 0;
    }
    // False when some category of `mask` is selected by no printer alive,
    // so that dprintf_flag_is_set is false for that category alone.
    static bool allMaySelect(uint64_t mask) {
        const uint64_t categories = mask & ~uint64_t(D_CATALOG);
        return (categories & liveFlags_.load(std::memory_order_relaxed)) == categories;
    }

    // Puts this printer in front of `behind` (null: in front of none).
    // `behind` must outlive every use of this printer.
    void setBehind(Printer* behind) { behind_ = behind; }

    // Opens (or reopens) the log file. maxSize <= 0 means no size limit.
    // Answers 0, or -1 with errno set.
    int openLog(const char* path, long maxSize, bool truncateOnOpen);
    void closeLog();
    std::string logPath() const;

    // Switches this printer's output off (0) and on again; a switched-off
    // printer writes nothing, to its file or its sink.
    void enablePrint(int on) { printing_ = on != 0; }
    bool printing() const { return printing_.load(); }

    void setSink(LogSink* sink);
    // Writes one formatted message when this printer's flags select it (the
    // line break the file needs added), and hands it on to the printer
    // behind.
    void write(uint64_t mask, const char* text);

private:
    bool selects(uint64_t mask) const;
    void writeOwn(uint64_t mask, const char* text);
    void rotateIfFull(size_t incoming);
    void joinLive();
    void leaveLive();
    static void publishLiveFlags();

    // The union of the live printers' flags with D_ALWAYS.
    static std::atomic<uint64_t> liveFlags_;

    std::atomic<uint64_t> flags_{0};
    std::atomic<bool> printing_{true};
    mutable std::mutex mtx_;
    FILE* file_ = nullptr;
    std::string path_;
    long maxSize_ = 0;
    long size_ = 0;
    LogSink* sink_ = nullptr;
    PrinterObj* out_ = nullptr;
    std::atomic<Printer*> behind_{nullptr};
    Printer* prevLive_ = nullptr;   // the list of printers alive, under its own lock
    Printer* nextLive_ = nullptr;
};

// Parses a debug-flag text: names (D_LOCKING) and numbers (0x20, 32),
// separated by blanks or commas, ORed together. Unknown words are
// returned in `unknown` and otherwise ignored.
uint64_t parseDebugFlags(const char* text, std::vector<std::string>* unknown = nullptr);

// Writes the line when a printer selects a category of `mask`. The test of
// the categories no printer selects is made inline at the call, so a line
// whose categories are off costs one read of the flags word: no call, no
// arguments passed, no formatting. (The out-of-line dprintfx, for a call
// through its address, tests the same.)
void dprintfx_selected(uint64_t mask, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
#if defined(__GNUC__) && !defined(__clang__)
extern inline __attribute__((gnu_inline, always_inline, format(printf, 2, 3))) void dprintfx(uint64_t mask,
                                                                                              const char* fmt, ...) {
    if (Printer::anyMaySelect(mask)) dprintfx_selected(mask, fmt, __builtin_va_arg_pack());
}
#else
// A compiler without the builtin that passes the arguments on (clang) calls
// the out-of-line dprintfx, which makes the same test before it formats.
void dprintfx(uint64_t mask, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
#endif
void vdprintfx(uint64_t mask, const char* fmt, va_list ap);
// A catalog message: the text of (set, number) in corv.cat, or `fmt` when
// the catalog or the message is missing.
void dprintfx(uint64_t mask, int set, int number, const char* fmt, ...);
bool dprintf_flag_is_set(uint64_t mask);

// The program name that messages start with.
const char* dprintf_command();
void set_dprintf_command(const char* name);

// Logs "file, line: text" unconditionally and ends the process.
[[noreturn]] void cvexcept_at(const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
#define cvexcept(...) cvexcept_at(__FILE__, __LINE__, __VA_ARGS__)

#endif
