#ifndef CM_MACHINENAMETABLE_H
#define CM_MACHINENAMETABLE_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class cmMachine;

// The machine names that the decision records of one scheduling thread
// refer to (machines/StepScheduleResult.h), each distinct name copied once
// however many steps record it. A name gets a small id by the order it first
// came; the same name stays the same id and the same string for the life of
// the table.
//
// A machine bears one name for its life: it takes it as it enters the
// machine table (Machine::get_machine) and the daemon renames none (a report
// is read into the machine it names). The table still reads the machine's
// name at every of(machine); what keeps name ids for machines beyond one
// call, such as a shared vector map's tasks-met records
// (StepScheduleResult::PlacedTasksMet), holds them only while
// machine_renames::count() (config/MachineRenames.h), which every change of
// a machine's name moves, reads as it did when they were made.
//
// Only the thread that owns the table adds to it. The strings never move
// and are never changed once added, so records handed to other threads read
// them there without a lock: each record keeps the table alive (shared
// ownership), and the table keeps every name it ever gave out.
class MachineNameTable {
public:
    struct Name {
        const std::string* text;
        int id;
    };

    MachineNameTable() = default;
    MachineNameTable(const MachineNameTable&) = delete;
    MachineNameTable& operator=(const MachineNameTable&) = delete;

    // The machine's name as it is now, found by the machine's number (numbers
    // are never reused) while the machine keeps the name it had the last
    // time; a machine without a number is found by its name.
    Name of(const cmMachine& machine);
    // of(machine)'s usual answer, for a caller that has the machine's number
    // and name at hand: the name kept for the number while it still reads
    // the `length` characters at `name`, else null (of() then learns it).
    // Inline, as a walk asks it for every machine it visits.
    const Name* keptFor(int number, const char* name, size_t length) const {
        if (number < 0 || static_cast<size_t>(number) >= by_number_.size()) return nullptr;
        const Name& kept = by_number_[static_cast<size_t>(number)];
        return kept.text && kept.text->size() == length && sameChars(kept.text->data(), name, length) ? &kept
                                                                                                        : nullptr;
    }
    Name of(std::string_view name);
    // The longest name keptFor() compares without a call.
    static constexpr size_t kShortName = 16;
    // The id of() answers for each machine of `met` in turn, into `ids`
    // (sized to `met`): one call for the thousands of machines a pass
    // records for a step, and only the id, which is all a record keeps.
    void idsOf(const std::vector<std::pair<cmMachine*, int>>& met, std::vector<int>& ids);
    size_t size() const { return count_; }
    // The name given out as `id`. Safe on any thread that got the id through
    // a lock or a hand-over after the name was added: the name's string and
    // the block holding it never move, and later names go elsewhere.
    const std::string* nameOf(int id) const {
        const auto i = static_cast<size_t>(id);
        return &blocks_[i >> kBlockBits][i & (kBlock - 1)];
    }

    // The calling thread's table, made at its first use.
    static std::shared_ptr<MachineNameTable> ofThisThread();

private:
    // Whether the `n` characters at `a` and at `b` are the same. A name of
    // up to 16 characters (most host names without their domain) is compared
    // in two overlapping words or halves (the first and the last of each),
    // without a call.
    static bool sameChars(const char* a, const char* b, size_t n) {
        if (n > kShortName) return std::memcmp(a, b, n) == 0;
        if (n >= 8) return sameEnds<uint64_t>(a, b, n);
        if (n >= 4) return sameEnds<uint32_t>(a, b, n);
        for (size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    // For sizeof(Word) <= n <= 2 * sizeof(Word).
    template <class Word>
    static bool sameEnds(const char* a, const char* b, size_t n) {
        Word a0, a1, b0, b1;
        std::memcpy(&a0, a, sizeof(Word));
        std::memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
        std::memcpy(&b0, b, sizeof(Word));
        std::memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }

    // What of(machine) answers when the machine's number has no name yet or
    // the machine no longer bears it; kept apart so that the usual answer,
    // the name kept for the number, makes no call.
    [[gnu::noinline]] Name learn(const cmMachine& machine);
    // The name kept for the machine's number while the machine still bears
    // it, else null.
    const Name* keptFor(const cmMachine& machine) const;

    // The names by id, in blocks of kBlock that never move, listed in a
    // directory made once at its full size (kBlocks, made with the first
    // name): finding a name by its id reads nothing the owner moves later.
    static constexpr size_t kBlockBits = 10;
    static constexpr size_t kBlock = size_t{1} << kBlockBits;
    static constexpr size_t kBlocks = size_t{1} << 14;
    // The slot of the next name, its block made when it is the first there.
    std::string& nextSlot();
    std::unique_ptr<std::unique_ptr<std::string[]>[]> blocks_;
    size_t count_ = 0;
    std::unordered_map<std::string_view, int> ids_;   // views of the blocks' strings
    // Per machine number, the name it had when last asked, or a null text:
    // the answer itself, so that the usual one reads no other table.
    std::vector<Name> by_number_;
};

#endif
