#ifndef CV_THREAD_RASMODULE_H
#define CV_THREAD_RASMODULE_H

#include <cstdio>
#include <ctime>

#include "thread/Condition.h"
#include "thread/Semaphore.h"
#include "util/Mutex.h"
#include "util/UiList.h"
#include "util/string.h"

class RASMsg;
class RASModuleTimer;

enum RASModuleFlag_t {
    DISPATCHING_CYCLE = 1,
    JOBLIFE_CYCLE = 2,
};

// The process's RAS record writer. Rendered records are queued (at most
// `max_queue_size` waiting; a record that finds the queue full is dropped and
// counted) and written to the RAS file by the module's writer thread. After
// `max_log_cnt` records the file is renamed aside and handed to the merge
// program on a loading thread: `interpreter_prog loading_prog <file>` started
// by argument vector, never through a shell (an empty interpreter runs the
// loading program itself; an empty loading program keeps the files). The
// record format is in docs/ras.md.
//
// A module is reference counted: its owner (the default-module slot, or the
// creator) and its running threads each hold one, so a thread that outlives
// a bounded finalize never touches a freed module. Create with new; give the
// creator's reference up with release() (setDefRASModule takes it over).
class RASModule {
public:
    RASModule(const char* log_path, int max_queue_size, int max_log_cnt, const char* loading_prog,
              const char* interpreter_prog, const char* mode);
    RASModule(const RASModule&) = delete;
    RASModule& operator=(const RASModule&) = delete;

    // The default module takes over the caller's reference; the module it
    // replaces is finalized and released, and freed once nobody holds a
    // reference on it. Replacing happens under the configuration lock held
    // exclusively, which users of the default hold shared.
    static void setDefRASModule(RASModule* m);
    // The default module, valid while the caller keeps its configuration
    // hold: not across a blocking wait, which may give the hold up.
    static RASModule* getDefRASModule();
    // The default module with a reference of the caller's (release() gives
    // it back), for a use that may outlast the caller's configuration hold,
    // such as a finalize, which waits; null when there is none.
    static RASModule* useDefRASModule();

    void release();

    // RAS is set up (the writer thread runs) and enabled.
    bool getEnable();
    // ... and the dispatching-cycle (DP) or job-life (JL) records are on.
    bool isEnabledDP();
    bool isEnabledJL();
    // The writer thread runs.
    bool isEnvEnabled();
    void setEnable(bool enable);

    // Sets the kinds of records written from a trace flags text: words "DP"
    // and "JL" (any case, separated by blanks or commas). Any known word
    // enables RAS; an empty text disables it; unknown words are logged.
    void processTraceFlags(const char* flags);

    // A dynamic trace window: dispatching-cycle records are on from the start
    // time until the end time; updateDPStatus applies the window and, once
    // it has passed, restores the kinds the trace flags set.
    void setStartTime(time_t t);
    void setEndTime(time_t t);
    time_t getStartTime();
    time_t getEndTime();
    void updateDPStatus();
    // The daemon's timer that applies the window between cycles.
    void setRASTimer(RASModuleTimer* timer) { _ras_timer = timer; }

    // Stores `function` and `line` in `m` when given, renders it and, when
    // RAS is enabled, queues a copy. Answers the text's length, or -1 when
    // RAS is disabled. The caller keeps `m`.
    int printMsg(RASMsg* m, const char* function, int line);
    // Takes `text` (a heap string) in every case. 0 when queued, -1 when it
    // was dropped (queue full, or the module finalized).
    int queueMsg(string* text);

    // Writes every queued record, closes the file and stops the writer
    // thread, then ends the merge threads: a running merge program is no
    // longer waited for (it finishes on its own) and a file still waiting
    // for its turn is kept unmerged. Each wait is bounded. Answers 0, or -1
    // when a thread did not finish in time (logged).
    int finalize();

    int droppedCount();
    const string& logPath() const { return _log_path; }

    static const int kFinalizeWaitMs = 10000;

protected:
    virtual ~RASModule();
    // Writes one record to the RAS file; runs on the writer thread.
    virtual void writeRecord(const string& text);

private:
    class MergeEnded;

    static void writerMain(void* self);
    static void loaderMain(void* arg);
    void runWriter();
    bool openLogFile();
    void handOff();
    bool rotateAside(string& rotated);
    void startLoader(const string& file);
    void runMergeProgram(const string& file);
    bool mergingStopped();
    bool waitForMergeEnd(const MergeEnded& merge);
    void addRef();
    int waitForThreads();
    bool flagsAllow(int bit, const char* lockName, const char* fn, int line);
    void setFlags(const char* lockName, bool enable, int flags);

    string _log_path;
    FILE* _fp = nullptr;
    string _mode;
    string _loading_prog;
    string _interpreter_prog;
    RASModuleTimer* _ras_timer = nullptr;
    int _max_queue_size;
    int _max_log_cnt;
    int _curr_queue_cnt = 0;   // under _ras_msg_queue_mtx
    int _curr_log_cnt = 0;     // writer thread only
    int _dropped_cnt = 0;      // under _ras_msg_queue_mtx
    int _rotation_seq = 0;     // writer thread only
    bool _is_env_ready = false;
    bool _is_enable_init = false;
    int _enable_flag_init = 0;
    bool _is_enable = false;
    int _enable_flag = 0;
    time_t _start_time = 0;
    time_t _end_time = 0;
    UiList<string> _msg_queue;
    bool _exiting = false;     // under _ras_msg_queue_mtx
    int writingThreadId = -1;
    int loadingThreadId = -1;
    Mutex _ras_file_mtx;
    Mutex _ras_msg_queue_mtx;
    Mutex _ras_loading_mtx;    // one merge program at a time
    Mutex _ras_exit_mtx;
    Condition _ras_msg_queue_cnd;
    Condition _ras_exit_cnd;
    bool _writer_running = false;  // under _ras_exit_mtx
    int _loaders_running = 0;      // under _ras_exit_mtx
    bool _merging_stopped = false; // under _ras_exit_mtx
    Semaphore _ras_flag_sem;
    Mutex _ras_ref_lock;
    int _ras_ref_count = 1;

    static RASModule* defaultRASModule;
};

#endif
