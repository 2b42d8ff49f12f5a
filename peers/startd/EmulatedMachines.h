#ifndef CV_PEERS_STARTD_EMULATEDMACHINES_H
#define CV_PEERS_STARTD_EMULATEDMACHINES_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Startd.h"

class MachineQueue;
struct StarterOrder;

// The machines one startd stands for in emulation mode (`-e N`): the first
// N machines of the cluster's hosts file. Each is reported to the central
// manager as itself (from its own address, under its own name), takes the
// orders that reach its address, and reports its steps to their schedds as
// itself. A step runs without a process: one whose executable is `sleep`
// with a number of seconds "runs" that long, every other one ends at once
// with status 0.
//
// An end is kept on disk (the startd's outcome store) with the lock
// released, so that orders for other steps and other machines go on during
// its sync; until its keep returned, the step still runs to a verification
// (runs) and to its start sent again, and any other order (a kill, a limit,
// a suspension, a flush, a report) waits for the keep.
class EmulatedMachines {
public:
    // Where the machines' lines go: the startd's reports to the steps'
    // schedds, or a test's stand-in. `started` queues the start lines of
    // a pass of the clock, in their order; `ended` keeps a group of the ends that
    // fell due together (at most OutcomeStore::kFilesOpenAtOnce of them) and
    // queues them; it is called from the clock's thread only, without the
    // lock.
    struct Tellers {
        std::function<void(const std::vector<Startd::StepLine>& lines)> started;
        std::function<void(const std::vector<Startd::StepEnd>& ends)> ended;
    };

    explicit EmulatedMachines(Startd& startd);
    explicit EmulatedMachines(Tellers tellers);
    // Stops the clock; steps still running are not reported.
    ~EmulatedMachines();
    EmulatedMachines(const EmulatedMachines&) = delete;
    EmulatedMachines& operator=(const EmulatedMachines&) = delete;

    // Takes the first `count` machines of the hosts file in force; answers
    // "" or why not.
    std::string take(int count);
    // Emulates the machines `names`.
    void emulate(const std::vector<std::string>& names);
    const std::vector<std::string>& names() const { return names_; }
    bool has(const std::string& machine) const { return name_set_.count(machine) != 0; }

    // The order's step on `machine`: "" when it "runs", else why not. The
    // checks a real startd makes come first (Startd::startStep). A start of
    // a step whose end is being kept finds the step running.
    std::string startStep(const StarterOrder& order, const std::string& machine, const std::string& job_class,
                          bool drained);
    // A kill or a hard limit ends the step as by SIGTERM, a soft limit as by
    // SIGXCPU, a flush vacates it; false when no such step runs. A step of
    // several machines runs on each of them as a step of its own; `machine`
    // "" stands for every machine the step runs on.
    bool killStep(const std::string& step_id, const std::string& machine = "");
    bool limitReached(const std::string& step_id, const std::string& machine, int limit_type);
    bool runs(const std::string& step_id, const std::string& machine = "");
    // A suspended step's clock stops until it is continued; false when no
    // such step runs. An end (a kill, a limit, a flush) continues it first.
    bool suspendStep(const std::string& step_id, const std::string& machine);
    bool continueStep(const std::string& step_id, const std::string& machine);
    // `machine` "" stands for every machine.
    void flush(const std::string& machine);
    void resume(const std::string& machine);
    // One report per machine (`machine` "" for all) on the collector queue.
    void report(MachineQueue& collector, const std::string& machine, bool drained);
    int running();

    // A step with executable `sleep N`: N seconds; otherwise 0.
    static int emulatedSeconds(const std::string& executable, const std::string& arguments);

private:
    using Clock = std::chrono::steady_clock;
    struct Step {
        std::string machine;
        std::string job_class;
        Clock::time_point end;
        bool started_told = false;
        std::string outcome;   // set when it is to end now
        long dispatch = 0;     // the start order's dispatch time
        bool suspended = false;
        Clock::duration left{};   // what was left of its time when it was suspended
    };
    struct State {
        bool flushed = false;
    };
    void clockLoop();
    using StepKey = std::pair<std::string, std::string>;   // step id, machine
    // The steps `step_id` on `machine` ("" for every machine).
    std::vector<StepKey> keysOf(const std::string& step_id, const std::string& machine);
    bool endStep(const StepKey& key, const std::string& outcome);
    bool endSteps(const std::string& step_id, const std::string& machine, const std::string& outcome);
    // The steps whose time is up or that were ended: kept and told, with
    // the lock (`hold`) released meanwhile.
    void tellEnds(std::unique_lock<std::mutex>& hold, const std::vector<StepKey>& ended);
    // Called holding the lock: until no end is being kept.
    void waitForKeeps(std::unique_lock<std::mutex>& hold);

    Tellers tellers_;
    std::vector<std::string> names_;
    std::set<std::string> name_set_;

    std::mutex mtx_;
    std::condition_variable wake_;
    std::condition_variable kept_;   // a keep of ends returned
    bool keeping_ = false;           // the clock's thread keeps ends
    bool stopping_ = false;
    std::map<StepKey, Step> steps_;
    std::map<std::string, State> machines_;
    std::thread clock_;
};

#endif
