#ifndef CM_STARTERSREADAHEAD_H
#define CM_STARTERSREADAHEAD_H

#include <cstddef>
#include <vector>

class cmMachine;

namespace scheduling {

// The free-starter count passes over thousands of machines per probe, most
// of them full, and once the cluster outgrows the caches each one costs it
// reads from memory, one after the other, since the machine's lock orders
// every read of a machine after the one before: the machine's flags, lock,
// limit and task amount, and the change of that amount the read of the
// probe's space lands on, kept on the heap apart from the machine, and the
// machine's run policy (whether it is exclusive). The count reads ahead: a
// few machines further along the path it prefetches the machine's own
// fields, and the change and the policy that machine's reads met in the
// count before, noted per path position on this thread. Nothing a machine
// not locked points to is read (its writers hold the machine's lock): a
// note may be stale, which costs a useless prefetch only, since a prefetch
// never faults and nothing is read through a note. What the count reads
// and answers is unchanged.
class StartersReadAhead {
public:
    // For a count over `order`, reading the data-staging task amounts when
    // `dstg`.
    StartersReadAhead(const std::vector<cmMachine*>& order, bool dstg);
    // Whether a count over a path of `machines` gains by reading ahead:
    // below kFromMachines everything it reads stays in the caches, and
    // reading ahead would only add instructions.
    static bool pays(size_t machines) { return machines >= kFromMachines; }
    StartersReadAhead(const StartersReadAhead&) = delete;
    StartersReadAhead& operator=(const StartersReadAhead&) = delete;

    using Position = std::vector<cmMachine*>::const_iterator;

    // Before the count reads the machine at `at` of the order.
    void before(Position at) const {
        if (order_.end() - at > static_cast<std::ptrdiff_t>(kAhead)) prefetch(at + kAhead);
    }
    // After it read the machine at `at`, under the machine's lock.
    void after(Position at, const cmMachine* m) { note(static_cast<size_t>(at - order_.begin()), m); }

    // How far ahead the count reads: a machine costs the count about 300
    // instructions, so this many are in flight while one is read.
    static constexpr size_t kAhead = 8;
    static constexpr size_t kFromMachines = 1024;

private:
    // What the reads of one machine met, for the next count.
    struct Noted {
        const void* change = nullptr;
        const void* policy = nullptr;
    };

    void prefetch(Position at) const;
    void note(size_t at, const cmMachine* m);
    static std::vector<Noted>& notesFor(size_t machines);

    const std::vector<cmMachine*>& order_;
    std::vector<Noted>& noted_;
    const bool dstg_;
};

}  // namespace scheduling

#endif
