// Lines about peers, and the limiter that writes at most one per peer and
// interval: a peer that opens thousands of connections a second costs the
// log one line a minute, with a count of what it left out.
#include "fwork/PeerLogLimiter.h"

#include <iterator>
#include <utility>

#include "thread/Clock.h"
#include "util/Printer.h"

void log_peer_line(const string& line) { dprintfx(D_ALWAYS, "%s\n", line.data()); }

PeerLogLimiter::PeerLogLimiter(int interval_seconds, size_t max_keys)
    : interval_s_(interval_seconds > 0 ? interval_seconds : 1), max_keys_(max_keys > 0 ? max_keys : 1) {}

bool PeerLogLimiter::log(const string& peer, const string& line) {
    const int64_t now = Clock::current()->now().tv_sec;
    std::string key(peer.data(), static_cast<size_t>(peer.length()));
    long left_out = 0;
    mtx_.lock();
    auto found = peers_.find(key);
    if (found != peers_.end()) {
        Entry& entry = *found->second;
        if (now - entry.window_start < interval_s_ && now >= entry.window_start) {
            ++entry.left_out;
            mtx_.unlock();
            return false;
        }
        left_out = entry.left_out;
        entry.window_start = now;
        entry.left_out = 0;
        windows_.splice(windows_.end(), windows_, found->second);
    } else {
        if (peers_.size() >= max_keys_) forget_some(now);
        windows_.push_back(Entry{key, now, 0});
        peers_.emplace(std::move(key), std::prev(windows_.end()));
    }
    mtx_.unlock();
    if (left_out == 0) {
        log_peer_line(line);
    } else {
        string count;
        count.sprintf(" (%ld more from %s since the line before were not logged)", left_out, peer.data());
        log_peer_line(line + count);
    }
    return true;
}

// Called holding mtx_. The windows are in the order they started, so the
// peers quiet for a whole interval are at the front, and after them the
// oldest. What a forgotten peer left out is lost: the next line about it is
// written as a first one.
void PeerLogLimiter::forget_some(int64_t now) {
    while (!windows_.empty() && (now - windows_.front().window_start >= interval_s_ || peers_.size() >= max_keys_)) {
        peers_.erase(windows_.front().key);
        windows_.pop_front();
    }
}
