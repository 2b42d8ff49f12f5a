#ifndef MASTER_FAILOVERMACHINE_H
#define MASTER_FAILOVERMACHINE_H

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "FailoverProtocol.h"

// What the failover of one manager asks its master to do. The machine
// decides; the master carries the actions out in the order given.
struct FailoverAction {
    enum Kind {
        REMOVE_RECORD,     // remove the record that names the manager
        WRITE_RECORD,      // host: the manager, recorded and told to the process
        START_MANAGER,     // start the manager daemon through the daemon table
        STOP_MANAGER,      // stop it and wait for its end
        RESTART_MANAGER,   // stop it, then start it again
        SEND_HEARTBEAT,    // host: a master after this one in the list
        SEND_REQUEST,      // host: a master that may run the manager
        SEND_RETIRING,     // host: the higher-priority master this one yields to
        SEND_NOTICE,       // host: a requester; text: the manager's name
        TELL_LOCAL,        // the local daemons learn the recorded manager
        FORWARD_NOTICE,    // the notice goes on to the masters this one relays to
        SET_PERIOD,        // number: the failover timer's period in seconds
        ERROR_LOG,         // text: an entry of the system's error log
        MAIL,              // text: the mail's text; number: log lines appended
        MAIL_INFORMATION,  // the same with the information subject
        RAS_DOWN,          // host: the manager found down
    };
    Kind kind;
    std::string host;
    std::string text;
    int number = 0;

    bool operator==(const FailoverAction& o) const {
        return kind == o.kind && host == o.host && text == o.text && number == o.number;
    }
};

// One master's failover state for one manager (the central manager, the
// resource manager or a region's manager), kept as a machine over (time,
// event) that answers actions. The ordered list names the primary first and
// the alternates after it, by priority. The master whose manager is active
// sends heartbeats to every machine after it; an alternate in stand-by
// watches the machine it believes active and, when that one stays silent
// for the time-out, moves its attention one machine ahead, taking over when
// that machine is itself. An active alternate that hears a higher-priority
// machine again sends it a retiring notice, stops its manager and returns
// to stand-by.
//
// Not thread-safe: the master serialises the calls.
class FailoverMachine {
public:
    enum State { NOT_TAKING_PART = 0, STAND_BY = 1, ACTIVE = 2 };
    using Actions = std::vector<FailoverAction>;
    // True when two host names name the same machine.
    using SameMachine = std::function<bool(const std::string&, const std::string&)>;

    struct Entry {
        std::string name;
        time_t last_heartbeat = 0;
        bool alive = true;
    };

    explicit FailoverMachine(const FailoverProtocol& protocol, SameMachine same = nullptr);

    // The list and this machine's role from `names` (empty when this machine
    // takes no part), at start-up and at every reconfiguration, then the
    // heartbeat interval and the time-out from the configured interval and
    // retries. `can_serve` tells whether this machine's manager daemon is
    // valid, asked only of an alternate.
    Actions init(const std::vector<std::string>& names, const std::string& self, bool can_serve, time_t now,
                 int interval, int retries);
    // A master that takes no part any more (its region went): state 0, no
    // list, no role.
    Actions leave(time_t now);
    // The failover timer's tick.
    Actions tick(time_t now);
    // A heartbeat from the master of `sender`.
    Actions heartbeat(const std::string& sender, time_t now);
    // A notice from another master that `name` runs the manager.
    Actions notice(const std::string& name, time_t now);
    // A local daemon could not reach `name`; `manager_runs` tells whether
    // the daemon table holds this machine's manager.
    Actions timeoutReport(const std::string& name, bool manager_runs);
    // A master that looks for the manager.
    Actions request(const std::string& sender);
    // A lower-priority master returned to stand-by.
    Actions retiring(const std::string& sender, time_t now);
    // Before the parameters are read again: an active alternate returns to
    // stand-by, yielding to the primary.
    Actions reconfigure(time_t now);

    // The heartbeat interval and the time-out (seconds) from the configured
    // interval and retries.
    static int heartbeatFor(int interval);
    static int timeoutFor(int interval, int retries);

    State state() const { return state_; }
    time_t timeOfState() const { return time_of_state_; }
    int myIndex() const { return my_index_; }
    int activeIndex() const { return active_index_; }
    int machineType() const { return machine_type_; }
    bool runsHere() const { return runs_here_; }
    int heartbeatInterval() const { return heartbeat_; }
    int timeout() const { return timeout_; }
    int period() const { return period_; }
    const std::string& lastKnown() const { return last_known_; }
    const std::vector<Entry>& entries() const { return entries_; }
    const FailoverProtocol& protocol() const { return protocol_; }

private:
    void check(time_t now, Actions& out);
    void enter(time_t now, Actions& out);
    void exit(int index, time_t now, Actions& out);
    void noticeInto(const std::string& name, time_t now, Actions& out);
    void record(const std::string& name, Actions& out);
    void sendHeartbeats(Actions& out);
    void sendRequests(Actions& out);
    void updateEntry(int index, time_t now);
    void setPeriod(int seconds, Actions& out);
    int indexOf(const std::string& name) const;
    bool isPrimary() const { return (machine_type_ & protocol_.primary_bit) != 0; }
    bool isAlternate() const { return (machine_type_ & protocol_.alternate_bit) != 0; }

    const FailoverProtocol& protocol_;
    SameMachine same_;
    std::vector<Entry> entries_;
    std::string self_;
    std::string last_known_;
    State state_ = NOT_TAKING_PART;
    time_t time_of_state_ = 0;
    int my_index_ = 0;
    int active_index_ = 0;
    int machine_type_ = 0;
    bool runs_here_ = false;
    int heartbeat_ = 0;
    int timeout_ = 0;
    int period_ = 0;
    time_t last_heartbeat_check_ = 0;
    time_t last_heartbeat_sent_ = 0;
};

#endif
