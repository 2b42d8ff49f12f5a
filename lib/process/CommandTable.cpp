/*
 * Maps command codes to drivers and holds the life cycle the drivers share. A received code is
 * looked up by run, which calls its driver or refuses it; the driver hands a new transaction to
 * run_inbound_transaction, whose result says whether the connection may carry another.
 */
#include "process/CommandTable.h"

#include "config/Machine.h"
#include "fwork/ConnectionStream.h"
#include "fwork/TransActionCounter.h"
#include "sdo/CvStream.h"
#include "thread/Thread.h"
#include "util/Printer.h"

// size_ is declared first in the class, so the two arrays can be sized from it. A size of zero or
// less gives an empty table that refuses every code.
CommandTable::CommandTable(int size)
    : size_(size > 0 ? size : 0),
      members_(new CommandTableMember[size_ > 0 ? size_ : 1]),
      refusal_logged_(new std::atomic<bool>[size_ + 1]) {
    // The bound is inclusive: the extra flag at index size_ serves all codes outside the table.
    for (int i = 0; i <= size_; ++i) refusal_logged_[i].store(false, std::memory_order_relaxed);
}

void CommandTable::enter(int code, const char* name, RunFn run) {
    if (code < 0 || code >= size_) {
        dprintfx(D_ALWAYS, "CommandTable: code %d is outside the table of %d entries; %s not entered\n", code,
                 size_, name ? name : "");
        return;
    }
    members_[code].name = name ? name : "";
    members_[code].run = run;
}

const CommandTable::CommandTableMember* CommandTable::entry(unsigned int code) const {
    // An entry without a driver counts as absent, so entering a null `run` leaves the code
    // refused.
    if (code >= static_cast<unsigned int>(size_) || !members_[code].run) return nullptr;
    return &members_[code];
}

int CommandTable::run(unsigned int code, CvStream& s, Machine* m, void* parm) const {
    const CommandTableMember* e = entry(code);
    if (!e) {
        log_refusal(code);
        return 0;
    }
    return e->run(s, m, parm);
}

void CommandTable::log_refusal(unsigned int code) const {
    const bool in_table = code < static_cast<unsigned int>(size_);
    std::atomic<bool>& logged = refusal_logged_[in_table ? code : size_];
    // exchange sets the flag and returns its old value in one step, so of several threads refusing
    // the same code just one logs it. In a table of 100, codes 100 and 250 share flag 100.
    if (logged.exchange(true)) return;
    if (in_table)
        dprintfx(D_ALWAYS, "%s: no transaction is served for command %s (%u); refused\n", dprintf_command(),
                 transaction_name(code), code);
    else
        dprintfx(D_ALWAYS, "%s: command code %u is outside the command table; refused (later codes outside it are "
                 "not logged)\n", dprintf_command(), code);
}

int run_inbound_transaction(InboundTransAction* t, const char* driver, CvStream& s, Machine* m, void* parm) {
    // This reference keeps the transaction alive until the release at the end.
    t->get_ref(nullptr);
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", driver, t, t->display_ref());
    t->setData(parm);
    if (m) m->transactionCounter().incrData(TransActionCounter::TOTAL_IN_TRANSACTIONS);
    if (t->commandFilter()) {
        dprintfx(0x88, 30, 1, "%1$s: Filter prevented transaction from executing.\n", dprintf_command());
    } else {
        // Repeats as long as reExecute answers 0.
        while (t->reExecute() == 0) {
        }
        Thread::loseControl();
    }
    int result = 0;
    // A transaction stopped by its filter gets here too and is judged by the status it already
    // has.
    if (t->getStatus() == 0) {
        if (m) m->transactionCounter().incrData(TransActionCounter::FAILED_IN_TRANSACTIONS);
    } else {
        // The connection is tested before finish_request, which needs it, and again afterwards,
        // since it may be lost while the request is finished.
        result = stream_holds_connection(s) && t->finish_request() && stream_holds_connection(s) ? 1 : 0;
    }
    // Logged before the release, with the count worked out in advance, because rel_ref may destroy
    // the transaction.
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", driver, t, t->display_ref() - 1);
    t->rel_ref(nullptr);
    return result;
}
