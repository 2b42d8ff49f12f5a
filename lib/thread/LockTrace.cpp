#include "thread/LockTrace.h"

#include <atomic>
#include <cstdio>

#include "thread/HoldList.h"
#include "thread/SemaphoreConfig.h"
#include "util/Printer.h"

namespace {

enum Op { OP_WRITE, OP_READ, OP_READ_TO_PROMOTE, OP_PROMOTE, OP_DEMOTE, OP_WRITE_TO_DEMOTE, OP_COUNT };

// The history state of the request and the access code of each operation.
struct OpCodes {
    LockState request;
    int access;
};
constexpr OpCodes kOpCodes[OP_COUNT] = {
    {LOCK_REQUEST, LOCK_ACCESS_EXCLUSIVE},     // write
    {LOCK_REQUEST, LOCK_ACCESS_SHARED},        // read
    {LOCK_REQUEST, LOCK_ACCESS_PROMOTABLE},    // read to promote
    {LOCK_REQ_XMOTE, LOCK_ACCESS_PROMOTED},    // promote
    {LOCK_REQ_XMOTE, LOCK_ACCESS_PROMOTABLE},  // demote
    {LOCK_REQUEST, LOCK_ACCESS_PROMOTED},      // write to demote
};

// How the lines of a form take their arguments.
enum class Args {
    NAMED,    // every line: function, line, name, state text, shared holders
    STEP,     // attempt and release: function, line, id, value; acquired: function, value
    OBJECT,   // attempt and release: function, id, value; acquired: function, value
    MACHINE,  // every line: function, name
    GROUP,    // every line: function, address
    CONFIG,   // every line: function, state text, shared holders (some show only the state)
};

struct OpTexts {
    const char* attempt;
    const char* acquired;   // null: no acquired line
};

struct LockForm {
    const char* historyName;   // with the subject; null: the subject is the name
    Args args;
    OpTexts ops[OP_COUNT];     // write, read, read to promote, promote, demote, write to demote
    const char* release;
    bool releaseLineAfterV;
};

struct Subject {
    const char* text;
    const void* address;
};

struct Site {
    const char* fn;
    int line;
};

const LockForm kNamed = {
    nullptr, Args::NAMED,
    {{"LOCK: (%s, %d) Attempting to lock %s for write.  Current state is %s, %d shared locks\n",
      "%s, %d : Got %s write lock.  state = %s, %d shared locks\n"},
     {"LOCK: (%s, %d) Attempting to lock %s for read.  Current state is %s, %d shared locks\n",
      "%s, %d : Got %s read lock.  state = %s, %d shared locks\n"}},
    "LOCK: (%s, %d) Releasing lock on %s.  state = %s, %d shared locks\n", false};

const LockForm kStep = {
    "Lock for Step %s", Args::STEP,
    {{"%s-%d: Attempting to lock Step %s for write, value = %d\n",
      "%s: Got Step write lock, value = %d\n"},
     {"%s-%d: Attempting to lock Step %s for read, value = %d\n",
      "%s: Got Step read lock, value = %d\n"},
     {"%s-%d: Attempting to lock Step %s for read_to_promote, value = %d\n",
      "%s: Got promotable Step read lock, value = %d\n"},
     {"%s-%d: Attempting to promote lock on Step %s to write, value = %d\n",
      "%s: Promoted to Step write lock, value = %d\n"},
     {"%s-%d: Demoting lock on Step %s to read, value = %d\n", nullptr},
     {"%s-%d: Attempting to lock Step %s for write_to_demote, value = %d\n",
      "%s: Got demotable step write lock, value = %d\n"}},
    "%s-%d: Releasing lock on Step %s , value = %d\n", false};

const LockForm kJob = {
    "Lock for Job %s", Args::OBJECT,
    {{},
     {"%s: Attempting to lock Job %s for read, value = %d\n", "%s: Got Job read lock, value = %d\n"}},
    "%s: Releasing lock on Job %s , value = %d\n", false};

const LockForm kJobStepList = {
    "Lock Step list lock for Job %s", Args::OBJECT,
    {{"%s: Attempting to lock Step list lock on Job %s for write, value = %d\n",
      "%s: Got Job's Step list write lock, value = %d\n"},
     {"%s: Attempting to lock Step list lock on Job %s for read, value = %d\n",
      "%s: Got Job's Step list read lock, value = %d\n"}},
    "%s: Releasing Step list lock on Job %s , value = %d\n", false};

const LockForm kReservation = {
    "Lock for Reservation %s", Args::OBJECT,
    {{"RES: %s: Attempting to lock Reservation %s for write, value = %d\n",
      "RES: %s: Got Reservation write lock, value = %d\n"},
     {"RES: %s: Attempting to lock Reservation %s for read, value = %d\n",
      "RES: %s: Got Reservation read lock, value = %d\n"}},
    "RES: %s: Releasing lock on Reservation %s , value = %d\n", false};

const LockForm kFairShareTable = {
    "Lock for FairShareHashtable %s", Args::OBJECT,
    {{"FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for write, value = %d\n",
      "FAIRSHARE: %s: Got FairShareHashtable write lock, value = %d\n"},
     {"FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for read, value = %d\n",
      "FAIRSHARE: %s: Got FairShareHashtable read lock, value = %d\n"}},
    "FAIRSHARE: %s: Releasing lock on FairShareHashtable %s , value = %d\n", false};

const LockForm kFairShareData = {
    "Lock for FairShareData %s", Args::OBJECT,
    {{"FAIRSHARE: %s: Attempting to lock FairShareData %s for write, value = %d\n",
      "FAIRSHARE: %s: Got FairShareData write lock, value = %d\n"}},
    "FAIRSHARE: %s: Releasing lock on FairShareData %s , value = %d\n", false};

const LockForm kMachine = {
    "lock for machine %s", Args::MACHINE,
    {{"%s: Requesting lock for machine %s.\n", "%s: Acquired lock for machine %s.\n"},
     {"%s: Requesting shared lock for machine %s.\n", "%s: Acquired shared lock for machine %s.\n"}},
    "%s: Released lock for machine %s.\n", true};

const LockForm kMachineGroup = {
    "lock for machine group %p", Args::GROUP,
    {{"%s: Requesting lock for machine group %p.\n", "%s: Acquired lock for machine group %p.\n"},
     {"%s: Requesting shared lock for machine group %p.\n",
      "%s: Acquired shared lock for machine group %p.\n"}},
    "%s: Released lock for machine group %p.\n", true};

const LockForm kConfiguration = {
    "Configuration Lock", Args::CONFIG,
    {{"LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n",
      "%s: Got Configuration write lock, (Current state is %s)\n"},
     {"LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n",
      "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n"}},
    "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n", true};

// Called only with D_LOCKING on. The machine forms read nothing of the lock,
// so their line may follow the release.
void writeLine(const LockForm& f, const char* fmt, bool acquiredLine, Semaphore* lock, Subject s,
               Site at) {
    switch (f.args) {
    case Args::NAMED:
        dprintfx(D_LOCKING, fmt, at.fn, at.line, s.text, lock->state().data(), lock->readerCount());
        break;
    case Args::STEP:
        if (acquiredLine)
            dprintfx(D_LOCKING, fmt, at.fn, lock->value());
        else
            dprintfx(D_LOCKING, fmt, at.fn, at.line, s.text, lock->value());
        break;
    case Args::OBJECT:
        if (acquiredLine)
            dprintfx(D_LOCKING, fmt, at.fn, lock->value());
        else
            dprintfx(D_LOCKING, fmt, at.fn, s.text, lock->value());
        break;
    case Args::MACHINE:
        dprintfx(D_LOCKING, fmt, at.fn, s.text);
        break;
    case Args::GROUP:
        dprintfx(D_LOCKING, fmt, at.fn, s.address);
        break;
    case Args::CONFIG:
        dprintfx(D_LOCKING, fmt, at.fn, lock->state().data(), lock->readerCount());
        break;
    }
}

// The lock's name in the history, cut to the 128 bytes a name may take;
// built only when the history is on.
class HistoryName {
public:
    HistoryName(bool wanted, const LockForm& f, Subject s) {
        text_[0] = '\0';
        if (wanted) build(f, s);
    }
    const char* text() const { return text_; }

private:
    void build(const LockForm& f, Subject s) {
        switch (f.args) {
        case Args::NAMED:
            snprintf(text_, sizeof text_, "%s", s.text);
            break;
        case Args::GROUP:
            snprintf(text_, sizeof text_, f.historyName, s.address);
            break;
        case Args::CONFIG:
            snprintf(text_, sizeof text_, "%s", f.historyName);
            break;
        default:
            snprintf(text_, sizeof text_, f.historyName, s.text);
            break;
        }
    }

    char text_[128];
};

// A lock the calling thread took through a form and has not released, with
// a copy of its subject's text (callers may build it on their stack) cut to
// what a diagnostic needs.
struct HeldLock {
    // Only the text's first byte is set: a hold is counted on every take, and
    // its name is copied only when something will read it.
    HeldLock(const void* l, const LockForm* f, const void* a) : lock(l), form(f), address(a) { text[0] = '\0'; }
    HeldLock() = default;   // a slot of the list, not yet a hold

    const void* lock;
    const LockForm* form;
    const void* address;
    char text[64];
};

// Innermost last. Promotions and demotions change how a held lock is held,
// not which locks are held; the configuration lock is counted by
// SemaphoreConfig itself.
thread_local HoldList<HeldLock> t_held;

// The process's plain mutexes (util/Mutex.h) the calling thread holds,
// counted in debug builds only.
thread_local int t_untraced = 0;

#ifdef NDEBUG
std::atomic<bool> g_keep_names{false};
#else
std::atomic<bool> g_keep_names{true};
#endif

// dprintf_flag_is_set, with the usual answer (no printer selects the
// categories) found inline.
[[gnu::always_inline]] inline bool flagSet(uint64_t mask) { return Printer::anyMaySelect(mask) && dprintf_flag_is_set(mask); }

// Whether an operation has anything to write: its lines (D_LOCKING) or its
// history (D_LOCK_HISTORY). Asked once per operation: with both off, the
// operation builds no text and records no history, and takes and releases
// the lock and counts the hold alone.
[[gnu::always_inline]] inline bool traced() { return flagSet(D_LOCKING | D_LOCK_HISTORY); }

// Copying a subject reads it; with the lock categories and the names off,
// nothing of the subject is touched (as for the lines).
[[gnu::always_inline]] inline bool namesWanted(bool lockTraced) { return lockTraced || g_keep_names.load(std::memory_order_relaxed); }
bool namesWanted() { return g_keep_names.load(std::memory_order_relaxed) || traced(); }

[[gnu::always_inline]] inline bool tracksHolds(const LockForm& f) { return f.args != Args::CONFIG; }

[[gnu::always_inline]] inline void noteHeld(const LockForm& f, Op op, Semaphore* lock, Subject s, bool lockTraced) {
    if (!tracksHolds(f) || op == OP_PROMOTE || op == OP_DEMOTE) return;
    HeldLock& held = t_held.push(lock, &f, s.address);
    if (s.text && namesWanted(lockTraced)) snprintf(held.text, sizeof held.text, "%s", s.text);
}

// The innermost hold of `lock` under later ones.
[[gnu::noinline]] void endHoldUnderOthers(const void* lock) {
    for (size_t i = t_held.size(); i-- > 0;)
        if (t_held[i].lock == lock) {
            t_held.erase(i);
            return;
        }
}

// A release by a thread that did not take the lock (a signal given, a
// barrier let go) changes nothing here.
[[gnu::always_inline]] inline void noteReleased(const LockForm& f, const void* lock) {
    if (!tracksHolds(f)) return;
    if (!t_held.empty() && t_held.back().lock == lock) {   // the innermost, as most releases are
        t_held.pop();
        return;
    }
    endHoldUnderOthers(lock);
}

// Every lock but the configuration lock is a plain Semaphore: its forms
// take and release it without the virtual call, the swap inline. Debug
// builds stop at a configuration lock handed to another form, whose own
// operations (counting the thread's holds) that would skip.
[[gnu::always_inline]] inline bool plainLock(const LockForm& f) { return f.args != Args::CONFIG; }

#ifndef NDEBUG
[[gnu::always_inline]] inline void checkPlainLock(const LockForm& f, Semaphore* lock) {
    if (!plainLock(f) || !dynamic_cast<SemaphoreConfig*>(lock)) return;
    const char* text = "Lock trace: the configuration lock is taken or released as another kind of lock.\n";
    dprintfx(D_ALWAYS, "%s", text);
    fputs(text, stderr);
    abort();
}
#else
[[gnu::always_inline]] inline void checkPlainLock(const LockForm&, Semaphore*) {}
#endif

[[gnu::always_inline]] inline void perform(const LockForm& f, Semaphore* lock, Op op) {
    checkPlainLock(f, lock);
    switch (op) {
    case OP_WRITE: plainLock(f) ? lock->plainP() : lock->p(); break;
    case OP_READ: plainLock(f) ? lock->plainPr() : lock->pr(); break;
    case OP_READ_TO_PROMOTE: lock->pr_promote(); break;
    case OP_PROMOTE: lock->promote(); break;
    case OP_DEMOTE: lock->demote(); break;
    case OP_WRITE_TO_DEMOTE:
        lock->pr_promote();
        lock->promote();
        break;
    case OP_COUNT: break;
    }
}

[[gnu::always_inline]] inline void performRelease(const LockForm& f, Semaphore* lock) {
    checkPlainLock(f, lock);
    plainLock(f) ? void(lock->plainV()) : void(lock->v());
}

// One order for the two locks that were taken both ways: a step before its
// machines. Debug builds check every step acquisition against the machines
// the thread holds and stop at a break of the order, so that the test that
// got there fails (promotions and demotions change a hold, they take
// nothing new).
#ifndef NDEBUG
[[gnu::always_inline]] inline void checkStepAfterMachine(const LockForm& f, Op op, Subject s, Site at) {
    if (&f != &kStep || op == OP_PROMOTE || op == OP_DEMOTE) return;
    for (const HeldLock& held : t_held) {
        if (held.form != &kMachine) continue;
        char text[512];
        snprintf(text, sizeof text,
                 "Lock order: step %s is taken in %s at line %d while machine %s is held; a step comes before its "
                 "machines.\n",
                 s.text ? s.text : "?", at.fn, at.line, held.text[0] ? held.text : "(unnamed)");
        dprintfx(D_ALWAYS, "%s", text);
        fputs(text, stderr);
        abort();
    }
}
#else
[[gnu::always_inline]] inline void checkStepAfterMachine(const LockForm&, Op, Subject, Site) {}
#endif

// The traced forms stay out of line, so that the untraced path carries
// none of their texts on its stack. The untraced path is inlined into each
// form's function, where the form and the operation are constants: what is
// left of it is the flag test, the swap and the note of the hold.
[[gnu::noinline, gnu::cold]] void acquireTraced(const LockForm& f, Op op, Semaphore* lock, Subject s, Site at,
                                                bool held) {
    const bool lines = flagSet(D_LOCKING);
    const bool history = flagSet(D_LOCK_HISTORY);
    const OpTexts& texts = f.ops[op];
    const OpCodes& codes = kOpCodes[op];
    const HistoryName name(history, f, s);
    if (lines) writeLine(f, texts.attempt, false, lock, s, at);
    if (history) loglock(lock, codes.request, codes.access, at.fn, at.line, name.text());
    perform(f, lock, op);
    if (held) noteHeld(f, op, lock, s, true);
    if (lines && texts.acquired) writeLine(f, texts.acquired, true, lock, s, at);
    if (history) loglock(lock, LOCK_HOLD, codes.access, at.fn, at.line, name.text());
}

[[gnu::always_inline]] inline void acquire(const LockForm& f, Op op, Semaphore* lock, Subject s, Site at, bool held = true) {
    checkStepAfterMachine(f, op, s, at);
    if (traced()) {
        acquireTraced(f, op, lock, s, at, held);
        return;
    }
    perform(f, lock, op);
    if (held) noteHeld(f, op, lock, s, false);
}

// Takes no order check: a try does not wait, so it cannot close a cycle.
bool tryAcquireWrite(const LockForm& f, Semaphore* lock, Subject s, Site at, const char* busyText) {
    const bool lines = flagSet(D_LOCKING);
    const OpTexts& texts = f.ops[OP_WRITE];
    if (lines) writeLine(f, texts.attempt, false, lock, s, at);
    if (!lock->try_p()) {
        if (lines) writeLine(f, busyText, false, lock, s, at);
        return false;
    }
    noteHeld(f, OP_WRITE, lock, s, traced());
    if (lines && texts.acquired) writeLine(f, texts.acquired, true, lock, s, at);
    if (flagSet(D_LOCK_HISTORY)) {
        const HistoryName name(true, f, s);
        const OpCodes& codes = kOpCodes[OP_WRITE];
        loglock(lock, codes.request, codes.access, at.fn, at.line, name.text());
        loglock(lock, LOCK_HOLD, codes.access, at.fn, at.line, name.text());
    }
    return true;
}

[[gnu::noinline, gnu::cold]] void releaseTraced(const LockForm& f, Semaphore* lock, Subject s, Site at, int access) {
    const bool lines = flagSet(D_LOCKING);
    const bool history = flagSet(D_LOCK_HISTORY);
    if (lines && !f.releaseLineAfterV) writeLine(f, f.release, false, lock, s, at);
    if (history) loglock(lock, LOCK_RELEASE, access, at.fn, at.line, HistoryName(true, f, s).text());
    noteReleased(f, lock);
    performRelease(f, lock);
    if (lines && f.releaseLineAfterV) writeLine(f, f.release, false, lock, s, at);
}

[[gnu::always_inline]] inline void release(const LockForm& f, Semaphore* lock, Subject s, Site at, int access) {
    if (traced()) {
        releaseTraced(f, lock, s, at, access);
        return;
    }
    noteReleased(f, lock);
    performRelease(f, lock);
}

Subject text(const char* t) { return {t, nullptr}; }
Subject address(const void* a) { return {nullptr, a}; }

}  // namespace

bool lockNamesRead() { return namesWanted(); }

void lockNamedWrite(Semaphore* l, const char* name, const char* fn, int line) {
    acquire(kNamed, OP_WRITE, l, text(name), {fn, line});
}
void lockNamedRead(Semaphore* l, const char* name, const char* fn, int line) {
    acquire(kNamed, OP_READ, l, text(name), {fn, line});
}
void unlockNamed(Semaphore* l, const char* name, const char* fn, int line, int access) {
    release(kNamed, l, text(name), {fn, line}, access);
}
void awaitNamedSignal(Semaphore* l, const char* name, const char* fn, int line) {
    acquire(kNamed, OP_WRITE, l, text(name), {fn, line}, false);
}

void noteCountedMutexHeld(const void* mutex, const char* name) {
    HeldLock& held = t_held.push(mutex, &kNamed, mutex);
    if (name && namesWanted()) snprintf(held.text, sizeof held.text, "%s", name);
}

void noteCountedMutexReleased(const void* mutex) { noteReleased(kNamed, mutex); }

void noteUntracedLock(int change) { t_untraced += change; }

int heldUntracedLockCount() { return t_untraced; }

void keepHeldLockNames(bool on) { g_keep_names.store(on, std::memory_order_relaxed); }

int heldNamedLockCount() { return static_cast<int>(t_held.size()); }

string heldNamedLockNames() {
    string names;
    for (const HeldLock& h : t_held) {
        if (names.length() > 0) names += ", ";
        names += HistoryName(true, *h.form, Subject{h.text, h.address}).text();
    }
    return names;
}

void lockStepWrite(Semaphore* l, const char* id, const char* fn, int line) {
    acquire(kStep, OP_WRITE, l, text(id), {fn, line});
}
void lockStepRead(Semaphore* l, const char* id, const char* fn, int line) {
    acquire(kStep, OP_READ, l, text(id), {fn, line});
}
void lockStepReadToPromote(Semaphore* l, const char* id, const char* fn, int line) {
    acquire(kStep, OP_READ_TO_PROMOTE, l, text(id), {fn, line});
}
void lockStepPromote(Semaphore* l, const char* id, const char* fn, int line) {
    acquire(kStep, OP_PROMOTE, l, text(id), {fn, line});
}
void lockStepDemote(Semaphore* l, const char* id, const char* fn, int line) {
    acquire(kStep, OP_DEMOTE, l, text(id), {fn, line});
}
void lockStepWriteToDemote(Semaphore* l, const char* id, const char* fn, int line) {
    acquire(kStep, OP_WRITE_TO_DEMOTE, l, text(id), {fn, line});
}
bool tryLockStepWrite(Semaphore* l, const char* id, const char* fn, int line) {
    return tryAcquireWrite(kStep, l, text(id), {fn, line}, "%s-%d: Step %s is busy, not locked, value = %d\n");
}
void unlockStep(Semaphore* l, const char* id, const char* fn, int line) {
    release(kStep, l, text(id), {fn, line}, LOCK_ACCESS_RELEASE);
}

void lockJobRead(Semaphore* l, const char* id, const char* fn, int line) {
    acquire(kJob, OP_READ, l, text(id), {fn, line});
}
void unlockJob(Semaphore* l, const char* id, const char* fn, int line) {
    release(kJob, l, text(id), {fn, line}, LOCK_ACCESS_RELEASE);
}

void lockJobStepListRead(Semaphore* l, const char* id, const char* fn, int line) {
    acquire(kJobStepList, OP_READ, l, text(id), {fn, line});
}
void lockJobStepListWrite(Semaphore* l, const char* id, const char* fn, int line) {
    acquire(kJobStepList, OP_WRITE, l, text(id), {fn, line});
}
void unlockJobStepList(Semaphore* l, const char* id, const char* fn, int line) {
    release(kJobStepList, l, text(id), {fn, line}, LOCK_ACCESS_RELEASE);
}

void lockReservationWrite(Semaphore* l, const char* id, const char* fn, int line) {
    acquire(kReservation, OP_WRITE, l, text(id), {fn, line});
}
void lockReservationRead(Semaphore* l, const char* id, const char* fn, int line) {
    acquire(kReservation, OP_READ, l, text(id), {fn, line});
}
void unlockReservation(Semaphore* l, const char* id, const char* fn, int line) {
    release(kReservation, l, text(id), {fn, line}, LOCK_ACCESS_RELEASE);
}

void lockFairShareTableWrite(Semaphore* l, const char* name, const char* fn, int line) {
    acquire(kFairShareTable, OP_WRITE, l, text(name), {fn, line});
}
void lockFairShareTableRead(Semaphore* l, const char* name, const char* fn, int line) {
    acquire(kFairShareTable, OP_READ, l, text(name), {fn, line});
}
void unlockFairShareTable(Semaphore* l, const char* name, const char* fn, int line) {
    release(kFairShareTable, l, text(name), {fn, line}, LOCK_ACCESS_RELEASE);
}

void lockFairShareDataWrite(Semaphore* l, const char* name, const char* fn, int line) {
    acquire(kFairShareData, OP_WRITE, l, text(name), {fn, line});
}
void unlockFairShareData(Semaphore* l, const char* name, const char* fn, int line) {
    release(kFairShareData, l, text(name), {fn, line}, LOCK_ACCESS_RELEASE);
}

void lockMachineWrite(Semaphore* l, const char* name, const char* fn, int line) {
    acquire(kMachine, OP_WRITE, l, text(name), {fn, line});
}
void lockMachineRead(Semaphore* l, const char* name, const char* fn, int line) {
    acquire(kMachine, OP_READ, l, text(name), {fn, line});
}
void unlockMachine(Semaphore* l, const char* name, const char* fn, int line) {
    release(kMachine, l, text(name), {fn, line}, LOCK_ACCESS_RELEASE);
}

void lockMachineGroupWrite(Semaphore* l, const void* group, const char* fn, int line) {
    acquire(kMachineGroup, OP_WRITE, l, address(group), {fn, line});
}
void lockMachineGroupRead(Semaphore* l, const void* group, const char* fn, int line) {
    acquire(kMachineGroup, OP_READ, l, address(group), {fn, line});
}
void unlockMachineGroup(Semaphore* l, const void* group, const char* fn, int line) {
    release(kMachineGroup, l, address(group), {fn, line}, LOCK_ACCESS_RELEASE);
}

void lockConfigurationRead(SemaphoreConfig* l, const char* fn, int line) {
    if (l) acquire(kConfiguration, OP_READ, l, text(nullptr), {fn, line});
}
void lockConfigurationWrite(SemaphoreConfig* l, const char* fn, int line) {
    if (l) acquire(kConfiguration, OP_WRITE, l, text(nullptr), {fn, line});
}
void unlockConfiguration(SemaphoreConfig* l, const char* fn, int line) {
    if (l) release(kConfiguration, l, text(nullptr), {fn, line}, LOCK_ACCESS_RELEASE);
}

void traceNullLock(NullLockOp op, const char* fn, int line) {
    static const char* const kTexts[] = {
        "%s: Attempt to lock null Step exclusive at line %d\n",
        "%s: Attempt to lock null Step shared at line %d\n",
        "%s: Attempt to release lock on null Step at line %d\n",
        "%s: Attempt to lock null Job shared at line %d\n",
        "%s: Attempt to lock null Job's Step list shared at line %d\n",
    };
    if (flagSet(D_LOCKING)) dprintfx(D_LOCKING, kTexts[op], fn, line);
}
