// The fair-share save file: every record of the table, decayed to the save
// time, one line each (name, type, CPU usage, Quazel usage) after a line with
// the save time; every byte of a line's text shifted by kSaveFileShift. The
// restore reads such a file into a new table and refuses the whole file at
// the first line that breaks the format. docs/fair-share.md has the format.

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmFairShare.h"
#include "util/Printer.h"

namespace {

constexpr unsigned char kSaveFileShift = cmFairShareHashtable::kSaveFileShift;
// A line is read 1023 bytes (line feed included) at a time.
constexpr int kLineBytes = 1024;

const char* const kSave = "int cmFairShareHashtable::saveToFile(FILE*)";
const char* const kRestore = "static FairShareHashtable* cmFairShareHashtable::restoreFromFile(FILE*, String&)";

void appendShiftedLine(std::string& out, const char* text) {
    for (const char* c = text; *c; ++c) out += static_cast<char>(static_cast<unsigned char>(*c) + kSaveFileShift);
    out += '\n';
}

// Unshifts the text in place, up to the line feed (or the whole buffer).
void unshiftLine(char* line) {
    for (char* c = line; *c && *c != '\n'; ++c) *c = static_cast<char>(static_cast<unsigned char>(*c) - kSaveFileShift);
}

// A decimal form of a double that reads back to the same value.
string doubleText(double value) {
    char text[64];
    snprintf(text, sizeof text, "%.17g", value);
    return string(text);
}

int clampToInt(long long value) {
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// Brings a record to the save time: a central record also recomputes its
// used shares and logs itself.
void refreshForSave(FairShareData* record, int64_t save_time) {
    if (auto* own = dynamic_cast<cmFairShareData*>(record)) {
        own->update_shares(save_time);
        own->printData(kSave);
    } else {
        record->update(save_time);
    }
}

string recordLine(const FairShareData& record) {
    string line(record.getName());
    line += " ";
    line += string(record.getType());
    line += " ";
    line += doubleText(record.getCpu());
    line += " ";
    line += doubleText(record.getQzu());
    return line;
}

bool printable(const string& name) {
    for (int i = 0; i < name.length(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

// A usage field: a number not below 0 (NaN and infinity are no usage).
bool usageIsValid(double usage) { return usage >= 0 && std::isfinite(usage); }

// One record line into `table`; false (with the message logged) when the
// line breaks the format.
bool restoreLine(char* line, int64_t restore_time, FairShareHashtable& table) {
    unshiftLine(line);
    const long length = static_cast<long>(strlen(line));
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: file_line=%s", kRestore, line);
    const void* blank = memchr(line, ' ', static_cast<size_t>(length < kLineBytes - 1 ? length : kLineBytes - 1));
    const long p = blank ? static_cast<const char*>(blank) - line : kLineBytes - 1;
    if (p >= length) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: No space is found in the line. The line format is wrong.\n",
                 kRestore);
        return false;
    }
    const string name(line, static_cast<int>(p));
    const long type = strtol(line + p + 1, nullptr, 10);
    if (type != FairShare::FAIR_SHARE_USER && type != FairShare::FAIR_SHARE_GROUP) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: fs_type = %d is incorrect. The line format is wrong.\n", kRestore,
                 clampToInt(type));
        return false;
    }
    if (length <= p + 3) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: %s: Cant' go beyond the end of the line. The line format is wrong.\n", kRestore);
        return false;
    }
    char* after = nullptr;
    const double cpu = strtod(line + p + 3, &after);
    if (!usageIsValid(cpu)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: fs_cpu = %lf is incorrect. The line format is wrong.\n", kRestore,
                 cpu);
        return false;
    }
    const double qzu = *after ? strtod(after, nullptr) : 0.0;
    if (!usageIsValid(qzu)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: fs_qzu = %lf is incorrect. The line format is wrong.\n", kRestore,
                 qzu);
        return false;
    }
    if (!printable(name)) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: %s: The entry name must be printable characters. The line format is wrong.\n",
                 kRestore);
        return false;
    }
    auto* record = new FairShareData(name, cpu, restore_time, static_cast<int>(type), -1, qzu);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: Cpu: %lf, Qzu: %lf, Time Stamp: %d(%s)\n", kRestore,
             record->getLabel().data(), cpu, qzu, static_cast<int>(restore_time),
             cmFairShare::timeText(restore_time).data());
    table.lock(kRestore);
    table.do_insert(record, kRestore);
    table.unlock(kRestore);
    return true;
}

}  // namespace

int cmFairShareHashtable::saveToFile(FILE* file) {
    if (!file) return -1;
    errno = 0;
    const int64_t save_time = cmFairShare::now();
    const string stamp(static_cast<long>(save_time));
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: save_time_stamp=%s\n", kSave, stamp.data());
    std::string out;
    appendShiftedLine(out, stamp.data());

    int saved = 0;
    lockRead(kSave);
    do_for_each([&](const string&, FairShareData* record) {
        record->lockWrite(kSave);
        refreshForSave(record, save_time);
        const string line = recordLine(*record);
        record->unlock(kSave);
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s\n", kSave, line.data());
        appendShiftedLine(out, line.data());
        ++saved;
    });
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %d records have been saved.\n", kSave, saved);
    unlock(kSave);

    // Success is every byte written and flushed; errno only names a failure
    // (a successful call may leave it set, a failed stream may leave it 0).
    errno = 0;
    const size_t written = fwrite(out.data(), 1, out.size(), file);
    int error = written == out.size() ? 0 : errno;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %d bytes written, expect to write %d. errno = %d after fwrite.\n", kSave,
             static_cast<int>(written), static_cast<int>(out.size()), error);
    errno = 0;
    const bool flushed = fflush(file) == 0;
    if (!flushed && error == 0) error = errno;
    if (written != out.size() || !flushed || ferror(file)) {
        if (error == 0) error = EIO;
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: errno = %d after fflush\n", kSave, error);
        return error;
    }
    return 0;
}

std::unique_ptr<FairShareHashtable> cmFairShareHashtable::restoreFromFile(FILE* file, const string& name) {
    if (!file) return nullptr;
    errno = 0;
    char line[kLineBytes];
    if (!fgets(line, sizeof line, file)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: errno = %d after first fgets\n", kRestore, errno);
        return nullptr;
    }
    unshiftLine(line);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: file_line=%s", kRestore, line);
    // Read in 64 bits: a time beyond 32 bits is too large, not a wrapped one.
    const long long restore_time = strtoll(line, nullptr, 10);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: restore_timestamp=%d\n", kRestore, clampToInt(restore_time));
    if (restore_time < 1 || restore_time >= cmFairShare::now()) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: restore_timestamp=%d is too large or too small.\n", kRestore,
                 clampToInt(restore_time));
        return nullptr;
    }

    auto table = std::make_unique<FairShareHashtable>(name.data());
    int restored = 0;
    while (fgets(line, sizeof line, file)) {
        if (!restoreLine(line, restore_time, *table)) return nullptr;
        ++restored;
    }
    if (ferror(file)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: errno = %d: the file could not be read to its end.\n", kRestore,
                 errno);
        return nullptr;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %d records have been restored. errno = %d.\n", kRestore, restored, errno);
    return table;
}
