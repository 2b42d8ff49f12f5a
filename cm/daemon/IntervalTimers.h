#ifndef CM_INTERVALTIMERS_H
#define CM_INTERVALTIMERS_H

#include <atomic>
#include <vector>

#include "steps/ScanSteps.h"
#include "thread/IntervalTimer.h"

// The central manager's repeating timers. Each is a member of the daemon
// object, built inactive; a period (update_interval) starts it. Their
// actions reach the daemon through cm::thecm and take only named locks.
// Each stops its timer in its own destructor, before its action is gone.

// The daemon stops its timers before any of its members goes: only stop()
// also discards a period that has just ended and not yet run its action.
class cmIntervalTimer : public IntervalTimer {
public:
    using IntervalTimer::stop;
};

// Logs the summed connection and transaction counters of all machines.
class ShowThreadCount : public cmIntervalTimer {
public:
    ~ShowThreadCount() override { stop(); }
    void IntervalAction() override;
};

// Machine monitoring every machine update interval.
class MonitorMachines : public cmIntervalTimer {
public:
    ~MonitorMachines() override { stop(); }
    int lock_needed() override { return 0; }
    void IntervalAction() override;
};

// Recomputes the system priority of waiting steps and refiles those whose
// priority changed, so a step's place in its queues follows its queue time,
// fair-share usage and the other inputs of SYSPRIO. Two phases: the steps
// whose SYSPRIO differs are collected (check_needed set), then each is
// checked again and refiled under the Queues lock.
class Rebalance : public ScanSteps, public cmIntervalTimer {
public:
    ~Rebalance() override { stop(); }
    int lock_needed() override { return 0; }
    void IntervalAction() override;
    int check_step(cmStep* step) override;
    void process_step(cmStep* step) override;

private:
    std::atomic<int> check_needed{0};
    // The steps refiled this round, each with a reference: their query
    // copies are refreshed once no queue lock is held.
    std::vector<cmStep*> refiled;
};

// Clean-up of stale Quazel blocks.
class CleanQzBlocks : public cmIntervalTimer {
public:
    ~CleanQzBlocks() override { stop(); }
    void IntervalAction() override;
};

// Polling of the local central managers by the main scale-across cluster.
class MonitorLocalCMs : public cmIntervalTimer {
public:
    ~MonitorLocalCMs() override { stop(); }
    int lock_needed() override { return 0; }
    void IntervalAction() override;
};

#endif
