#ifndef CV_PEERS_SCHEDD_INTERACTIVESESSIONS_H
#define CV_PEERS_SCHEDD_INTERACTIVESESSIONS_H

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "job/InteractiveSession.h"

// The events waiting for one interactive session's connection. The
// schedd's step changes push them from any thread; the session's own
// connection thread, woken through wakeFd(), takes and sends them.
class SessionChannel {
public:
    SessionChannel();
    ~SessionChannel();
    SessionChannel(const SessionChannel&) = delete;
    SessionChannel& operator=(const SessionChannel&) = delete;

    bool usable() const { return wake_[0] >= 0; }
    void push(SessionEvent event);
    // The events pushed so far, oldest first; the wake-up is consumed.
    std::vector<SessionEvent> take();
    int wakeFd() const { return wake_[0]; }

private:
    std::mutex mtx_;
    std::deque<SessionEvent> events_;
    int wake_[2] = {-1, -1};
};

// The open interactive sessions by job number: what changes of each job's
// first step reach.
class InteractiveSessions {
public:
    void open(long job, std::shared_ptr<SessionChannel> channel);
    void close(long job);
    // The first step starts on `hosts` (each task's machine, in order):
    // what its RUNNING event names.
    void stepStarting(long job, int step_number, std::vector<string> hosts);
    void stepChanged(long job, int step_number, const std::string& step_id, int state);

private:
    struct Session {
        std::shared_ptr<SessionChannel> channel;
        std::vector<string> hosts;
    };
    std::mutex mtx_;
    std::map<long, Session> sessions_;
};

#endif
