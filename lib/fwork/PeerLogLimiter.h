#ifndef CV_FWORK_PEERLOGLIMITER_H
#define CV_FWORK_PEERLOGLIMITER_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

#include "util/Mutex.h"
#include "util/string.h"

// Writes one line about a peer (a refusal, a connection turned away) to the
// log. The one place such lines are written, so that what a peer sent is
// shown the same way in each of them.
void log_peer_line(const string& line);

// Keeps a flood of lines about peers out of the log: for each peer key (the
// connection's address) the first line of an interval is written, the
// others of that interval are only counted, and the next line written for
// the key says how many were left out. Intervals are measured on the
// installed Clock. At most `max_keys` peers are remembered; past that,
// peers quiet for a whole interval are forgotten first, then the oldest.
// Forgetting costs the same for each peer forgotten whatever the table's
// size, so a flood of new peers keeps the limiter's mutex briefly held.
class PeerLogLimiter {
public:
    explicit PeerLogLimiter(int interval_seconds = 60, size_t max_keys = 4096);
    PeerLogLimiter(const PeerLogLimiter&) = delete;
    PeerLogLimiter& operator=(const PeerLogLimiter&) = delete;

    // Logs `line` about `peer` (log_peer_line) unless a line about it was
    // logged in this interval. Answers true when it was written.
    bool log(const string& peer, const string& line);

    int interval() const { return interval_s_; }

private:
    struct Entry {
        std::string key;
        int64_t window_start;   // seconds on the installed clock
        long left_out;          // lines counted and not written since
    };
    // Oldest window first: a peer whose window starts anew moves to the back.
    using Windows = std::list<Entry>;

    void forget_some(int64_t now);

    const int interval_s_;
    const size_t max_keys_;
    Mutex mtx_;
    Windows windows_;
    std::unordered_map<std::string, Windows::iterator> peers_;
};

#endif
