#ifndef MASTER_MANAGERFAILOVER_H
#define MASTER_MANAGERFAILOVER_H

#include <atomic>
#include <string>
#include <vector>

#include "util/string.h"
#include "thread/CountedMutex.h"
#include "thread/IntervalTimer.h"
#include "FailoverMachine.h"

class Master;
class ManagerFailover;

// The failover timer of one manager: each period it lets the failover
// check the machines ahead (stand-by) or send its heartbeats (active).
class FailoverTimer : public IntervalTimer {
public:
    explicit FailoverTimer(ManagerFailover& owner) : owner_(owner) {}
    ~FailoverTimer() override { stop(); }
    void IntervalAction() override;

private:
    ManagerFailover& owner_;
};

// One manager's failover as the master runs it: the failover machine fed
// with the configuration's list, the clock, the timer and the protocol's
// transactions, and the machine's actions carried out (the manager daemon
// started and stopped through the daemon table, the record of the log
// directory, the heartbeats, requests and notices to other masters, mail,
// the error log and the RAS record).
//
// Every event runs under the failover's own lock, after the configuration
// lock (held shared by the calling thread, exclusively by the reading of the
// parameters) and before the master's daemon locks.
class ManagerFailover {
public:
    ManagerFailover(Master& master, const FailoverProtocol& protocol);
    ~ManagerFailover();
    ManagerFailover(const ManagerFailover&) = delete;
    ManagerFailover& operator=(const ManagerFailover&) = delete;

    // The list and the role from the configuration, at start-up and at every
    // reconfiguration (under the exclusive configuration lock).
    void init();
    // Before the parameters are read again: an active alternate yields.
    void reconfigure();
    void tick();
    void heartbeat(const string& sender);
    void notice(const string& name);
    void timeoutReport(const string& name);
    void request(const string& sender);
    void retiring(const string& sender);

    // True when `name` is one of the list's machines.
    bool listed(const string& name);
    // True while this machine runs the manager (read without the lock by the
    // daemon table's decisions).
    bool active() const { return state_.load() == FailoverMachine::ACTIVE; }
    int state() const { return state_.load(); }
    int machineType() const { return machine_type_.load(); }
    std::string lastKnown();
    // The failover timer's period, seconds.
    int period();
    // The manager daemon of this machine announced itself (a resource or
    // region manager's empty notice).
    void localManagerUp();
    const FailoverProtocol& protocol() const { return protocol_; }
    void stopTimer() { timer_.stop(); }

private:
    // The names of the protocol's list ("@local" resolved); false when this
    // master takes no part (no region, or a region without managers).
    bool configuredNames(std::vector<std::string>& names);
    bool regionNames(std::vector<std::string>& names);
    bool canServe();
    void execute(const FailoverMachine::Actions& actions);
    void carryOut(const FailoverAction& a);
    // The local daemons learn the manager of daemon table slot `slot`.
    void tellLocal(int slot);
    void afterEvent();
    void sendHeartbeat(const std::string& host);
    void queueToMaster(const std::string& host, class OutboundTransAction* t);
    void writeRasRecord(const std::string& down);
    void restartManager(const std::string& sender);

    Master& master_;
    const FailoverProtocol& protocol_;
    FailoverMachine machine_;
    CountedMutex lock_{"failover"};
    FailoverTimer timer_;
    std::atomic<int> state_{0};
    std::atomic<int> machine_type_{0};
    std::string log_dir_;
    std::string self_;
};

#endif
