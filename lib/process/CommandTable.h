#ifndef CV_PROCESS_COMMANDTABLE_H
#define CV_PROCESS_COMMANDTABLE_H

#include <atomic>
#include <memory>

#include "fwork/AllCommands.h"
#include "process/InboundTransAction.h"
#include "util/string.h"

class CvStream;
class Machine;

// A process's command table: one entry per command code, each with the
// code's display name and the driver that runs a received transaction.
class CommandTable {
public:
    using RunFn = int (*)(CvStream& s, Machine* m, void* parm);

    struct CommandTableMember {
        string name;
        RunFn run = nullptr;
    };

    explicit CommandTable(int size = CV_COMMAND_COUNT);
    CommandTable(const CommandTable&) = delete;
    CommandTable& operator=(const CommandTable&) = delete;

    int size() const { return size_; }
    // Enters `run` under `code`; a code outside the table is ignored (and
    // logged).
    void enter(int code, const char* name, RunFn run);
    // The entry of `code`, or null when the code is outside the table or has
    // no driver.
    const CommandTableMember* entry(unsigned int code) const;

    // Runs the driver of `code` on the accepted connection and answers
    // whether the connection stays open (the driver's answer). A code
    // outside the table or without a driver is refused: the answer is 0 and
    // the first refusal of each code is logged.
    int run(unsigned int code, CvStream& s, Machine* m, void* parm) const;

private:
    void log_refusal(unsigned int code) const;

    int size_;
    std::unique_ptr<CommandTableMember[]> members_;
    // One flag per code of the table, and one for every code beyond it, so
    // a peer's choice of codes cannot grow what is kept.
    mutable std::unique_ptr<std::atomic<bool>[]> refusal_logged_;
};

// The part of every driver that does not depend on the class: counts the
// transaction on the peer machine, runs it unless its filter stops it, gives
// up the process-wide control, ends the request record and releases the
// driver's reference. `driver` names the driver in the log lines.
int run_inbound_transaction(InboundTransAction* t, const char* driver, CvStream& s, Machine* m, void* parm);

// The driver of one inbound transaction class: builds a CMD on the
// connection and the peer machine and runs it. Answers 1 when the
// transaction ended with a non-zero status word and the stream still holds
// its connection, otherwise 0.
template <class CMD>
class CommandDriver {
public:
    static int run(CvStream& s, Machine* m, void* parm) {
        return run_inbound_transaction(new CMD(s, m), __PRETTY_FUNCTION__, s, m, parm);
    }
};

#endif
