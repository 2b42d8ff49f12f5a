// Lines about peers, and the limiter that writes at most one per peer and
// interval: a peer that opens thousands of connections a second costs the
// log one line a minute, with a count of what it left out.
#include "fwork/PeerLogLimiter.h"

#include "thread/Clock.h"
#include "util/Printer.h"

void log_peer_line(const string& line) { dprintfx(D_ALWAYS, "%s\n", line.data()); }

PeerLogLimiter::PeerLogLimiter(int interval_seconds, size_t max_keys)
    : interval_s_(interval_seconds > 0 ? interval_seconds : 1), max_keys_(max_keys > 0 ? max_keys : 1) {}

bool PeerLogLimiter::log(const string& peer, const string& line) {
    const int64_t now = Clock::current()->now().tv_sec;
    const std::string key(peer.data(), static_cast<size_t>(peer.length()));
    long left_out = 0;
    mtx_.lock();
    auto found = peers_.find(key);
    if (found != peers_.end() && now - found->second.window_start < interval_s_ &&
        now >= found->second.window_start) {
        ++found->second.left_out;
        mtx_.unlock();
        return false;
    }
    if (found != peers_.end()) {
        left_out = found->second.left_out;
        found->second = Entry{now, 0};
    } else {
        if (peers_.size() >= max_keys_) forget_some(now);
        peers_.emplace(key, Entry{now, 0});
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

// Called holding mtx_. What a forgotten peer left out is lost: the next
// line about it is written as a first one.
void PeerLogLimiter::forget_some(int64_t now) {
    for (auto it = peers_.begin(); it != peers_.end();) {
        if (now - it->second.window_start >= interval_s_)
            it = peers_.erase(it);
        else
            ++it;
    }
    while (peers_.size() >= max_keys_) {
        auto oldest = peers_.begin();
        for (auto it = peers_.begin(); it != peers_.end(); ++it)
            if (it->second.window_start < oldest->second.window_start) oldest = it;
        peers_.erase(oldest);
    }
}
