#ifndef CM_SCHEDULER_H
#define CM_SCHEDULER_H

#include <vector>

class cmJob;
class cmMachine;

// The kinds of scheduling algorithm (Scheduler::internal_scheduler).
enum SchedulerAlgo { HOLD_AND_DEFER_ALGO = 0, HARD_ALGO = 1, API_ALGO = 2 };

// The central manager's scheduling algorithm (cm::the_scheduler).
class Scheduler {
public:
    Scheduler() = default;
    virtual ~Scheduler() = default;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Initialisation at the first configuration pass.
    virtual void scheduler_init();
    // One dispatching cycle; answers 0 when it ran.
    virtual int do_dispatching();
    // A machine joined the daemon with this index number.
    virtual void addMachine(int, cmMachine&) {}
    // A machine joined the server path or changed what it offers.
    virtual void inform_changes(cmMachine*) {}
    // Merges the daemon's new jobs into its queues and empties the list, or
    // hands them to `out` instead. The caller holds the Queues lock.
    virtual void processNewJobs(std::vector<cmJob*>* out);

    void set_number_bits(int bits) { NumberOfBits = bits; }
    int number_bits() const { return NumberOfBits; }
    SchedulerAlgo algo_type() const { return internal_scheduler; }

protected:
    SchedulerAlgo internal_scheduler = HOLD_AND_DEFER_ALGO;
    int NumberOfBits = 0;
};

// Steps are held until they fit and deferred otherwise.
class HoldandDefer : public Scheduler {
public:
    HoldandDefer() { internal_scheduler = HOLD_AND_DEFER_ALGO; }
    void scheduler_init() override {}
};

// An external scheduler drives dispatching through the API.
class API_scheduler : public Scheduler {
public:
    API_scheduler() { internal_scheduler = API_ALGO; }
    void scheduler_init() override {}
};

#endif
