/*
 * Writes RAS records to a file from a background thread and passes filled files to an external
 * merge program. printMsg queues a copy of the text when the flags allow it; runWriter takes the
 * queue in batches, and writeRecord renames the file aside after a set number of records and
 * starts a loader thread that runs the merge through Process. The writer and every loader hold a
 * reference, so the module outlives them. finalize stops the queue first, then the merges, and
 * waits for both with a time limit. Queue, file, flags, exit state and reference count have a lock
 * each.
 */
#include "thread/RASModule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "thread/LockTrace.h"
#include "thread/Process.h"
#include "thread/RASMsg.h"
#include "thread/Thread.h"
#include "util/FileDesc.h"
#include "util/Printer.h"

RASModule* RASModule::defaultRASModule = nullptr;

namespace {

std::mutex& defaultLock() {
    static std::mutex m;
    return m;
}

// A merge program handed to the loading thread.
struct LoadRequest {
    RASModule* module;
    string file;
};

// The executable a bare program name stands for, searched on PATH as the
// exec family would (without running anything through a shell).
string resolveProgram(const string& name) {
    // A name with a slash is returned unchecked; if it cannot be run, the exec fails and spawn
    // reports it.
    if (name.index('/') >= 0) return name;
    const char* path = getenv("PATH");
    if (!path || !*path) path = "/usr/bin:/bin";
    for (const char* dir = path;; ++dir) {
        const char* end = strchr(dir, ':');
        int n = end ? static_cast<int>(end - dir) : static_cast<int>(strlen(dir));
        // An empty PATH element means the current directory: "/a::/b" tries /a, then ., then /b.
        string candidate = n > 0 ? string(dir, n) : string(".");
        candidate += "/";
        candidate += name;
        if (access(candidate.data(), X_OK) == 0) return candidate;
        if (!end) return string();
        dir = end;
    }
}

// Calls `fn` with each word of `text`, words separated by blanks or commas.
template <class F>
void forEachWord(const char* text, F&& fn) {
    const char* seps = " \t,";
    for (const char* p = text ? text : ""; *p;) {
        p += strspn(p, seps);
        size_t n = strcspn(p, seps);
        if (n == 0) break;
        fn(string(p, static_cast<int>(n)));
        p += n;
    }
}

bool isWord(const string& word, const char* a, const char* b) {
    return stricmp(word.data(), a) == 0 || stricmp(word.data(), b) == 0;
}

}  // namespace

// Posted when a merge program has ended: wakes the merge thread, which waits
// on the module's exit condition so that a finalize can wake it as well.
// It outlives the program's Process, whose destructor waits for the report
// that posts it.
class RASModule::MergeEnded : public SynchronizationEvent {
public:
    MergeEnded(Mutex& mtx, Condition& cnd) : mtx_(mtx), cnd_(cnd) {}
    void post_ready() override {
        // Setting the flag under the mutex the waiter tests it with means the wake-up cannot fall
        // between its test and its wait.
        mtx_.lock();
        ended_ = true;
        // waitForThreads sleeps on the same condition, so a single signal might wake it instead of
        // the merge thread.
        cnd_.broadcast();
        mtx_.unlock();
    }
    bool ended() const { return ended_; }   // under mtx_

private:
    Mutex& mtx_;
    Condition& cnd_;
    bool ended_ = false;
};

RASModule::RASModule(const char* log_path, int max_queue_size, int max_log_cnt,
                     const char* loading_prog, const char* interpreter_prog, const char* mode)
    : _log_path(log_path ? log_path : ""),
      _mode(mode && *mode ? mode : "a"),
      _loading_prog(loading_prog ? loading_prog : ""),
      _interpreter_prog(interpreter_prog ? interpreter_prog : ""),
      _max_queue_size(max_queue_size > 0 ? max_queue_size : 1),
      _max_log_cnt(max_log_cnt),
      _ras_flag_sem(1, 0, Semaphore::SEM_DEFAULT) {
    if (_log_path.empty()) {
        dprintfx(D_ALWAYS, "RAS: no RAS file given; RAS records are not written\n");
        return;
    }
    // The writer's reference, taken before the thread exists because runWriter gives it back when
    // it ends, however early that is.
    addRef();
    _ras_exit_mtx.lock();
    // Set before the start: set afterwards, it could overwrite the false of a writer that had
    // already finished, and waitForThreads would wait for nothing.
    _writer_running = true;
    _ras_exit_mtx.unlock();
    writingThreadId = Thread::start(Thread::default_attrs, &RASModule::writerMain, this,
                                    Thread::START_WITHOUT_CONFIG_HOLD, "RAS writer");
    if (writingThreadId < 0) {
        dprintfx(D_ALWAYS, "RAS: cannot start the writer thread for %s, rc = %d\n",
                 _log_path.data(), writingThreadId);
        _ras_exit_mtx.lock();
        _writer_running = false;
        _ras_exit_mtx.unlock();
        release();
        return;
    }
    _is_env_ready = true;
}

RASModule::~RASModule() {
    for (string* s = _msg_queue.delete_first(); s; s = _msg_queue.delete_first()) delete s;
    if (_fp) fclose(_fp);
}

void RASModule::addRef() {
    _ras_ref_lock.lock();
    ++_ras_ref_count;
    _ras_ref_lock.unlock();
}

void RASModule::release() {
    _ras_ref_lock.lock();
    int left = --_ras_ref_count;
    // Unlocked before the delete, since the mutex is a member of the object being destroyed.
    _ras_ref_lock.unlock();
    if (left == 0) delete this;
}

// Takes over the caller's reference to m, which may be null to empty the slot. The old module is
// finalized outside the lock, so users of the slot are not held up while its threads finish;
// installing the same module again leaves it running.
void RASModule::setDefRASModule(RASModule* m) {
    RASModule* old;
    {
        std::lock_guard<std::mutex> g(defaultLock());
        old = defaultRASModule;
        defaultRASModule = m;
    }
    if (old && old != m) {
        old->finalize();
        old->release();
    }
}

// Adds no reference: the pointer is good only while something else keeps the module alive. A
// caller of useDefRASModule gets a reference and must release it.
RASModule* RASModule::getDefRASModule() {
    std::lock_guard<std::mutex> g(defaultLock());
    return defaultRASModule;
}

// The reference is taken under the slot's lock, so the slot's own reference
// cannot go in between.
RASModule* RASModule::useDefRASModule() {
    std::lock_guard<std::mutex> g(defaultLock());
    if (defaultRASModule) defaultRASModule->addRef();
    return defaultRASModule;
}

// A bit of 0 asks only whether tracing is on; otherwise the bit must be set too, so with only
// DISPATCHING_CYCLE set isEnabledDP can be true while isEnabledJL is false.
bool RASModule::flagsAllow(int bit, const char* lockName, const char* fn, int line) {
    lockNamedRead(&_ras_flag_sem, lockName, fn, line);
    bool on = _is_env_ready && _is_enable && (bit == 0 || (_enable_flag & bit) != 0);
    unlockNamed(&_ras_flag_sem, lockName, fn, line);
    return on;
}

bool RASModule::getEnable() { return flagsAllow(0, "Get Enable", __PRETTY_FUNCTION__, __LINE__); }

bool RASModule::isEnabledDP() {
    return flagsAllow(DISPATCHING_CYCLE, "Check DP", __PRETTY_FUNCTION__, __LINE__);
}

bool RASModule::isEnabledJL() {
    return flagsAllow(JOBLIFE_CYCLE, "Check JL", __PRETTY_FUNCTION__, __LINE__);
}

bool RASModule::isEnvEnabled() { return _is_env_ready; }

void RASModule::setEnable(bool enable) {
    LOCK_TRACE(lockNamedWrite, &_ras_flag_sem, "Set Enable");
    _is_enable_init = _is_enable = enable;
    LOCK_TRACE(unlockNamed, &_ras_flag_sem, "Set Enable");
}

void RASModule::setFlags(const char* lockName, bool enable, int flags) {
    LOCK_TRACE(lockNamedWrite, &_ras_flag_sem, lockName);
    _is_enable_init = _is_enable = enable;
    _enable_flag_init = _enable_flag = flags;
    LOCK_TRACE(unlockNamed, &_ras_flag_sem, lockName);
}

// The new flags replace the old ones. Words match in either case; unknown ones are skipped, so
// "dp,foo" enables DISPATCHING_CYCLE alone, while null, empty or wholly unknown text turns tracing
// off.
void RASModule::processTraceFlags(const char* flags) {
    int bits = 0;
    bool known = false;
    forEachWord(flags, [&](const string& word) {
        if (isWord(word, "DP", "DISPATCHING_CYCLE")) {
            bits |= DISPATCHING_CYCLE;
            known = true;
        } else if (isWord(word, "JL", "JOBLIFE_CYCLE")) {
            bits |= JOBLIFE_CYCLE;
            known = true;
        } else {
            dprintfx(D_ALWAYS, "RAS: unknown RAS trace flag \"%s\" ignored\n", word.data());
        }
    });
    setFlags("Process Trace Flags", known, bits);
}

void RASModule::setStartTime(time_t t) {
    LOCK_TRACE(lockNamedWrite, &_ras_flag_sem, "Set Start Time");
    _start_time = t;
    LOCK_TRACE(unlockNamed, &_ras_flag_sem, "Set Start Time");
}

void RASModule::setEndTime(time_t t) {
    LOCK_TRACE(lockNamedWrite, &_ras_flag_sem, "Set End Time");
    _end_time = t;
    LOCK_TRACE(unlockNamed, &_ras_flag_sem, "Set End Time");
}

time_t RASModule::getStartTime() {
    LOCK_TRACE(lockNamedRead, &_ras_flag_sem, "Get Start Time");
    const time_t t = _start_time;
    LOCK_TRACE(unlockNamed, &_ras_flag_sem, "Get Start Time");
    return t;
}

time_t RASModule::getEndTime() {
    LOCK_TRACE(lockNamedRead, &_ras_flag_sem, "Get End Time");
    const time_t t = _end_time;
    LOCK_TRACE(unlockNamed, &_ras_flag_sem, "Get End Time");
    return t;
}

// Turns dispatching traces on inside the window from _start_time up to, but not including,
// _end_time, and restores the configured settings after it. With 100 and 200, a call at 100 or 199
// enables, one at 200 restores and clears both times, and one at 99 changes nothing.
void RASModule::updateDPStatus() {
    const time_t now = time(nullptr);
    LOCK_TRACE(lockNamedWrite, &_ras_flag_sem, "Update DP Status");
    if (_end_time > _start_time && now >= _start_time && now < _end_time) {
        _is_enable = true;
        _enable_flag |= DISPATCHING_CYCLE;
    } else if (_end_time != 0 && now >= _end_time) {
        _start_time = _end_time = 0;
        _is_enable = _is_enable_init;
        _enable_flag = _enable_flag_init;
    }
    LOCK_TRACE(unlockNamed, &_ras_flag_sem, "Update DP Status");
}

int RASModule::printMsg(RASMsg* m, const char* function, int line) {
    if (function || line != 0) m->setFuncInfo(function, line);
    const string& text = m->toString();
    if (!getEnable()) return -1;
    // The queue needs a string of its own, as queueMsg takes ownership and the writer deletes it
    // after writing.
    queueMsg(new string(text));
    return text.length();
}

// Owns text from the call on: it is queued for the writer or deleted here. It does not wait for
// room, so with a limit of 2 and the writer busy a third record is dropped, counted and answered
// with -1.
int RASModule::queueMsg(string* text) {
    _ras_msg_queue_mtx.lock();
    if (_exiting || !_is_env_ready || _curr_queue_cnt >= _max_queue_size) {
        int dropped = ++_dropped_cnt;
        bool exiting = _exiting || !_is_env_ready;
        _ras_msg_queue_mtx.unlock();
        delete text;
        if (exiting)
            dprintfx(D_ALWAYS, "RAS: %s is not being written; RAS record dropped (%d dropped)\n",
                     _log_path.data(), dropped);
        else
            dprintfx(D_ALWAYS, "RAS: queue for %s is full (%d records); RAS record dropped (%d dropped)\n",
                     _log_path.data(), _max_queue_size, dropped);
        return -1;
    }
    _msg_queue.insert_last(text);
    ++_curr_queue_cnt;
    _ras_msg_queue_cnd.signal();
    _ras_msg_queue_mtx.unlock();
    return 0;
}

int RASModule::droppedCount() {
    _ras_msg_queue_mtx.lock();
    int n = _dropped_cnt;
    _ras_msg_queue_mtx.unlock();
    return n;
}

void RASModule::writerMain(void* self) { static_cast<RASModule*>(self)->runWriter(); }

void RASModule::runWriter() {
    UiList<string> batch;
    _ras_msg_queue_mtx.lock();
    for (;;) {
        while (_msg_queue.size() == 0 && !_exiting) _ras_msg_queue_cnd.wait(_ras_msg_queue_mtx);
        // An empty queue here means _exiting is set: records queued before a finalize are still
        // written, and the thread ends only once none is left.
        if (_msg_queue.size() == 0) break;
        batch.transfer(_msg_queue);
        // The batch no longer counts against the limit, so a full _max_queue_size of new records
        // fits while it is written.
        _curr_queue_cnt = 0;
        _ras_msg_queue_mtx.unlock();
        for (string* s = batch.delete_first(); s; s = batch.delete_first()) {
            writeRecord(*s);
            delete s;
        }
        _ras_file_mtx.lock();
        if (_fp) fflush(_fp);
        _ras_file_mtx.unlock();
        _ras_msg_queue_mtx.lock();
    }
    _ras_msg_queue_mtx.unlock();

    _ras_file_mtx.lock();
    if (_fp) fclose(_fp);
    _fp = nullptr;
    _ras_file_mtx.unlock();

    _ras_exit_mtx.lock();
    _writer_running = false;
    _ras_exit_cnd.broadcast();
    _ras_exit_mtx.unlock();
    // Last, because it may delete the module; nothing after it may touch a member.
    release();
}

void RASModule::writeRecord(const string& text) {
    _ras_file_mtx.lock();
    if (!_fp && !openLogFile()) {
        _ras_file_mtx.unlock();
        return;
    }
    if (fwrite(text.data(), 1, text.length(), _fp) != static_cast<size_t>(text.length()))
        dprintfx(D_ALWAYS, "RAS: cannot write to %s, errno = %d\n", _log_path.data(), errno);
    // A limit of 0 or less never rotates. With 3, the third record since the open triggers the
    // hand-off and the fourth opens a new file.
    if (_max_log_cnt > 0 && ++_curr_log_cnt >= _max_log_cnt) handOff();
    _ras_file_mtx.unlock();
}

// Under _ras_file_mtx. A truncating mode would destroy the records an earlier
// module or run left unmerged, so a file that holds any is handed off first.
bool RASModule::openLogFile() {
    struct stat st;
    if (_mode[0] == 'w' && stat(_log_path.data(), &st) == 0 && st.st_size > 0) {
        string rotated;
        if (rotateAside(rotated)) startLoader(rotated);
    }
    // With glibc an e in the mode opens the file close-on-exec, so "a" becomes "ae" and started
    // programs do not inherit it.
    string mode = _mode + "e";
    _fp = fopen(_log_path.data(), mode.data());
    if (!_fp) {
        dprintfx(D_ALWAYS, "RAS: cannot open %s (mode %s), errno = %d; RAS record dropped\n",
                 _log_path.data(), _mode.data(), errno);
        return false;
    }
    _curr_log_cnt = 0;
    return true;
}

// Under _ras_file_mtx: the full file is renamed aside, so nothing written
// later can reach the file the merge program reads.
void RASModule::handOff() {
    fflush(_fp);
    string rotated;
    if (!rotateAside(rotated)) {
        _curr_log_cnt = 0;   // keep writing to the same file; try again later
        return;
    }
    fclose(_fp);
    _fp = nullptr;
    startLoader(rotated);
}

bool RASModule::rotateAside(string& rotated) {
    // For example ras.log.1700000000.4242.7: the process id and sequence number keep names apart
    // when two files are renamed in the same second.
    rotated.sprintf("%s.%lld.%d.%d", _log_path.data(), static_cast<long long>(time(nullptr)),
                    static_cast<int>(getpid()), ++_rotation_seq);
    if (rename(_log_path.data(), rotated.data()) != 0) {
        dprintfx(D_ALWAYS, "RAS: cannot rename %s to %s, errno = %d\n", _log_path.data(),
                 rotated.data(), errno);
        return false;
    }
    return true;
}

void RASModule::startLoader(const string& file) {
    if (_loading_prog.empty()) {
        dprintfx(D_ALWAYS, "RAS: no merge program; RAS file %s is kept\n", file.data());
        return;
    }
    addRef();
    _ras_exit_mtx.lock();
    // Counted before the thread starts, so a finalize in between waits for it and the loader's own
    // decrement never comes first.
    ++_loaders_running;
    _ras_exit_mtx.unlock();
    auto* req = new LoadRequest{this, file};
    int rc = Thread::start(Thread::default_attrs, &RASModule::loaderMain, req,
                           Thread::START_WITHOUT_CONFIG_HOLD, "RAS loader");
    if (rc >= 0) {
        loadingThreadId = rc;
        return;
    }
    dprintfx(D_ALWAYS, "RAS: cannot start the merge thread for %s, rc = %d; the file is kept\n",
             file.data(), rc);
    delete req;
    _ras_exit_mtx.lock();
    --_loaders_running;
    _ras_exit_cnd.broadcast();
    _ras_exit_mtx.unlock();
    release();
}

void RASModule::loaderMain(void* arg) {
    auto* req = static_cast<LoadRequest*>(arg);
    RASModule* m = req->module;
    // One merge at a time. The stop is tested after the lock is gained, so loaders that queued
    // behind a running merge see a finalize that came meanwhile.
    m->_ras_loading_mtx.lock();
    if (m->mergingStopped())
        dprintfx(D_ALWAYS, "RAS: %s is finalized; RAS file %s is kept unmerged\n", m->_log_path.data(),
                 req->file.data());
    else
        m->runMergeProgram(req->file);
    m->_ras_loading_mtx.unlock();
    delete req;
    m->_ras_exit_mtx.lock();
    --m->_loaders_running;
    m->_ras_exit_cnd.broadcast();
    m->_ras_exit_mtx.unlock();
    m->release();
}

// The merge program gets /dev/null for its standard descriptors and the
// interpreter, the loading program and the file as its arguments.
void RASModule::runMergeProgram(const string& file) {
    const string& first = _interpreter_prog.empty() ? _loading_prog : _interpreter_prog;
    string command = resolveProgram(first);
    if (command.empty()) {
        dprintfx(D_ALWAYS, "RAS: merge program %s not found; RAS file %s is kept\n", first.data(),
                 file.data());
        return;
    }
    std::vector<char*> argv;
    // argv[0] is the name as configured, while _command gets the resolved path, as execIt does no
    // PATH search. The pointers borrow from strings that outlive spawn, which returns only after
    // the exec.
    argv.push_back(const_cast<char*>(first.data()));
    if (!_interpreter_prog.empty()) argv.push_back(const_cast<char*>(_loading_prog.data()));
    argv.push_back(const_cast<char*>(file.data()));
    argv.push_back(nullptr);

    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    FileDesc devnull(null_fd);
    FileDesc* fds[3] = {null_fd >= 0 ? &devnull : nullptr, null_fd >= 0 ? &devnull : nullptr,
                        null_fd >= 0 ? &devnull : nullptr};
    MergeEnded ended(_ras_exit_mtx, _ras_exit_cnd);
    ProcessArgs args;
    args._sync_event = &ended;
    args._descriptor_count = 3;
    args._descriptor_array = fds;
    args._command = command.data();
    args._arg_array = argv.data();
    Process child(&args);
    if (child.spawn() < 0) {
        dprintfx(D_ALWAYS, "RAS: cannot run merge program %s for %s, error %d; the file is kept\n",
                 command.data(), file.data(), -args._spawn_rc);
        return;
    }
    if (!waitForMergeEnd(ended)) {
        // The program keeps the file it was given and finishes on its own;
        // a finalize does not wait for it, nor does it stop it half-way.
        dprintfx(D_ALWAYS, "RAS: %s is finalized; merge program %s for %s is left running\n",
                 _log_path.data(), command.data(), file.data());
        // Destroying child here moves a pid that is still running to the abandoned set, so a later
        // SIGCHLD reaps it without posting to ended, which goes away too.
        return;
    }
    int status = child.waitStatus();
    // Exit code 0 is silent; exit code 1 is logged as 0x100, and a death by signal is logged as
    // well.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        dprintfx(D_ALWAYS, "RAS: merge program %s for %s ended with status 0x%x\n", command.data(),
                 file.data(), status);
}

bool RASModule::mergingStopped() {
    _ras_exit_mtx.lock();
    const bool stopped = _merging_stopped;
    _ras_exit_mtx.unlock();
    return stopped;
}

// True when the program ended, false when a finalize stopped the wait first.
bool RASModule::waitForMergeEnd(const MergeEnded& merge) {
    _ras_exit_mtx.lock();
    while (!merge.ended() && !_merging_stopped) _ras_exit_cnd.wait(_ras_exit_mtx);
    const bool ended = merge.ended();
    _ras_exit_mtx.unlock();
    return ended;
}

int RASModule::waitForThreads() {
    int rc = 0;
    _ras_exit_mtx.lock();
    while (_writer_running || _loaders_running > 0) {
        // A timed-out wait counts as a failure only if a thread is still running. The limit is for
        // one wait, so each wake-up starts it anew.
        if (_ras_exit_cnd.wait(_ras_exit_mtx, kFinalizeWaitMs) != 0 &&
            (_writer_running || _loaders_running > 0)) {
            dprintfx(D_ALWAYS, "RAS: %s: the %s thread did not finish in %d ms\n", _log_path.data(),
                     _writer_running ? "writer" : "merge", kFinalizeWaitMs);
            rc = -1;
            break;
        }
    }
    _ras_exit_mtx.unlock();
    return rc;
}

// Records offered from now on are dropped, while queued ones are still written. Answers 0 when the
// writer and loaders have ended, -1 when a wait timed out. The module stays allocated: the caller
// still has its reference to release.
int RASModule::finalize() {
    _ras_msg_queue_mtx.lock();
    _exiting = true;
    _ras_msg_queue_cnd.signal();
    _ras_msg_queue_mtx.unlock();
    _ras_exit_mtx.lock();
    _merging_stopped = true;
    _ras_exit_cnd.broadcast();
    _ras_exit_mtx.unlock();
    return waitForThreads();
}
