#ifndef CV_PEERS_SCHEDD_SCHEDDFAIRSHARE_H
#define CV_PEERS_SCHEDD_SCHEDDFAIRSHARE_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "JobQueue.h"

// One fair-share usage record as the schedd keeps and sends it.
struct ScheddUsageRecord {
    std::string name;
    int type = 0;   // 0 user, 1 group
    int index = -1;
    double cpu = 0, qzu = 0;
    long stamp = 0;
};

// The schedd's fair-share history: for each user and group of the jobs it
// queued, the processor seconds their steps held, decayed to the record's
// time stamp as the central manager decays usage (FairShare::decayFactor).
// A step is charged on each of its machines when its part there ends
// (completed, removed, vacated): the seconds from its dispatch to that end.
// A restore order replaces the history, a reset empties it.
//
// The central manager is sent the whole history (SendFairShareDataCmd 153)
// after each change; a change while a send waits in the report queue rides
// with that send, so a burst of step ends costs one report.
class ScheddFairShare {
public:
    void keep(std::vector<ScheddUsageRecord> records);
    void clear();

    // Adds `seconds` to the records of `user` and of `group` (an empty
    // group is not charged), both brought to `now` first.
    void charge(const std::string& user, const std::string& group, double seconds, int64_t now);

    // True when a send is to be queued: none waits yet (it waits from now
    // until takeForSending).
    bool sendWanted();
    // What a queued send carries: the history as it is when it goes.
    std::vector<ScheddUsageRecord> takeForSending();

private:
    void add(const std::string& name, int type, double seconds, int64_t now);

    std::mutex mtx_;
    std::vector<ScheddUsageRecord> records_;
    bool send_waiting_ = false;
};

// The fair-share group of a queued job's step: its job command file's group
// (or the default the central manager is sent); empty when the file cannot
// be read.
std::string fair_share_group_of(const QueuedJob& job, int step_number);

// The seconds a step held one machine when its part there ended at `now`:
// from its dispatch, never negative; 0 without a dispatch time.
double held_seconds(const QueuedStep& step, int64_t now);

#endif
