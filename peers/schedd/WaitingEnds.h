#ifndef CV_PEERS_SCHEDD_WAITINGENDS_H
#define CV_PEERS_SCHEDD_WAITINGENDS_H

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// The machine ends of running steps that wait for their job's lock. A step
// of many machines ends with one report per machine, all at about the same
// time; each change of the step is stored with a sync before its startd is
// answered, and the job's lock lets one change in at a time, so the ends
// would wait for a sync each. Instead an end is left here before its thread
// waits for the job's lock; whoever holds the lock takes every end of the
// step left so far, stores them together and answers each. A thread that
// then gets the lock finds its end answered.
//
// `mtx_` is a leaf: held only to add or take, never across a wait. An end's
// answer is written and read under its job's lock.
class WaitingEnds {
public:
    struct End {
        End(std::string machine_, std::string line_) : machine(std::move(machine_)), line(std::move(line_)) {}
        const std::string machine, line;
        bool answered = false;
        bool stored = false;   // the answer: the end is stored (or needs no store)
    };
    using Ticket = std::shared_ptr<End>;

    WaitingEnds() = default;
    WaitingEnds(const WaitingEnds&) = delete;
    WaitingEnds& operator=(const WaitingEnds&) = delete;

    Ticket add(const std::string& step_id, std::string machine, std::string line);
    // The ends of step `step_id` left and not taken yet, in the order they
    // were left.
    std::vector<Ticket> take(const std::string& step_id);

private:
    std::mutex mtx_;
    std::unordered_map<std::string, std::vector<Ticket>> by_step_;
};

#endif
