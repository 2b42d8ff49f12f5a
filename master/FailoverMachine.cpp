/*
 * Decides, for one manager, which machine of an ordered list should run it, and answers each event
 * with a list of actions; apart from writing log lines it carries nothing out itself. init() has
 * to come first, since it sets the list, the role and the times that the other calls read. tick()
 * then drives the periodic work: an active machine queues heartbeats, one in stand-by looks for
 * silence ahead of it. Heartbeats and notices from other masters meet in noticeInto(), which can
 * send an active alternate back to stand-by.
 */
#include "FailoverMachine.h"

#include <strings.h>

#include "util/Printer.h"
#include "util/string.h"

namespace {

// With both defaults in force the time-out is 6 * 300 = 1800 seconds.
constexpr int kDefaultHeartbeat = 300;
constexpr int kDefaultRetries = 6;
// Log lines the recovery and return mails carry.
constexpr int kMailLogLines = 20;
// Log lines the mail about a manager this machine cannot run carries.
constexpr int kUnableMailLogLines = 5;

bool sameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

FailoverAction act(FailoverAction::Kind kind, std::string host = {}, std::string text = {}, int number = 0) {
    return FailoverAction{kind, std::move(host), std::move(text), number};
}

std::string format(const char* pattern, const std::string& value) {
    string s;
    s.sprintf(pattern, value.c_str());
    return s.data();
}

}  // namespace

// An empty `same` falls back to comparing names without regard to case. The protocol is held by
// reference, so it has to outlive the machine.
FailoverMachine::FailoverMachine(const FailoverProtocol& protocol, SameMachine same)
    : protocol_(protocol), same_(same ? std::move(same) : SameMachine(sameName)) {}

int FailoverMachine::heartbeatFor(int interval) { return interval < 1 ? kDefaultHeartbeat : interval; }

// Each argument falls back on its own: interval 60 with retries 0 gives 6 * 60 = 360 seconds,
// interval 0 with retries 3 gives 3 * 300 = 900.
int FailoverMachine::timeoutFor(int interval, int retries) {
    return (retries < 1 ? kDefaultRetries : retries) * heartbeatFor(interval);
}

// A name repeated in the list takes its first position for both the role
// and this machine's index, so that the primary listed again further down
// still counts as position 0 and its heartbeats reach every alternate.
int FailoverMachine::indexOf(const std::string& name) const {
    for (size_t i = 0; i < entries_.size(); ++i)
        if (same_(entries_[i].name, name)) return static_cast<int>(i);
    return -1;
}

FailoverMachine::Actions FailoverMachine::init(const std::vector<std::string>& names, const std::string& self,
                                               bool can_serve, time_t now, int interval, int retries) {
    Actions out;
    // The role is worked out from nothing because a reconfiguration runs this again and the list
    // may have changed. The times of the last check and the last heartbeat are kept, so tick()
    // goes on from them.
    state_ = NOT_TAKING_PART;
    active_index_ = 0;
    my_index_ = 0;
    machine_type_ = 0;
    runs_here_ = false;
    self_ = self;
    last_known_ = names.empty() ? std::string() : names.front();
    if (!names.empty()) dprintfx(D_ALWAYS, protocol_.manager_log, last_known_.c_str());
    out.push_back(act(FailoverAction::REMOVE_RECORD));
    entries_.clear();
    for (const std::string& name : names) {
        // Counting every machine as just heard gives each a full time-out before check() can call
        // it down.
        entries_.push_back(Entry{name, now, true});
        dprintfx(D_CM, protocol_.list_log, name.c_str());
    }
    const int at = indexOf(self);
    if (at == 0) {
        machine_type_ |= protocol_.primary_bit;
        state_ = ACTIVE;
        time_of_state_ = now;
        runs_here_ = true;
        dprintfx(D_CM, protocol_.primary_log, self.c_str());
    } else if (at > 0) {
        machine_type_ |= protocol_.alternate_bit;
        dprintfx(D_CM, protocol_.alternate_log, self.c_str());
        if (can_serve) {
            state_ = STAND_BY;
            time_of_state_ = now;
        } else {
            dprintfx(D_ALWAYS, protocol_.unable_log, self.c_str());
            out.push_back(act(FailoverAction::ERROR_LOG, {}, format(protocol_.unable_error_log, self)));
            out.push_back(act(FailoverAction::MAIL, {}, protocol_.unable_mail, kUnableMailLogLines));
            // Without the bit, noticeInto() treats this machine like one outside the list: it
            // records whatever name it is told, and its state stays NOT_TAKING_PART.
            machine_type_ &= ~protocol_.alternate_bit;
        }
    }
    if (at > 0) my_index_ = at;
    heartbeat_ = heartbeatFor(interval);
    timeout_ = timeoutFor(interval, retries);
    if (runs_here_)
        setPeriod(heartbeat_, out);
    else if (isAlternate())
        setPeriod(timeout_, out);
    return out;
}

FailoverMachine::Actions FailoverMachine::leave(time_t now) {
    Actions out;
    state_ = NOT_TAKING_PART;
    time_of_state_ = now;
    machine_type_ = 0;
    runs_here_ = false;
    my_index_ = 0;
    active_index_ = 0;
    entries_.clear();
    last_known_.clear();
    out.push_back(act(FailoverAction::REMOVE_RECORD));
    setPeriod(0, out);
    return out;
}

void FailoverMachine::setPeriod(int seconds, Actions& out) {
    period_ = seconds;
    out.push_back(act(FailoverAction::SET_PERIOD, {}, {}, seconds));
}

FailoverMachine::Actions FailoverMachine::tick(time_t now) {
    Actions out;
    if (state_ == STAND_BY) {
        dprintfx(D_CM, "In stand-by state, Last heartbeat check was at %d.\n", static_cast<int>(last_heartbeat_check_));
        // The gate keeps checks a full time-out apart even when ticks come more often, which is
        // what gives the next machine its turn in check().
        if (now - last_heartbeat_check_ >= timeout_) {
            dprintfx(D_CM, "%s", protocol_.checking_log);
            last_heartbeat_check_ = now;
            check(now, out);
        }
    }
    // Not an else: check() may have just made this machine active, and then this branch runs in
    // the same tick.
    if (state_ == ACTIVE) {
        dprintfx(D_CM, "In active state, Last heartbeat was sent at %d.\n", static_cast<int>(last_heartbeat_sent_));
        if (now - last_heartbeat_sent_ >= heartbeat_) {
            dprintfx(D_CM, "Queuing heartbeats.\n");
            last_heartbeat_sent_ = now;
            sendHeartbeats(out);
        }
    }
    return out;
}

// The stand-by check: every machine ahead of this one that was silent for
// the time-out counts as down. When the machine believed active is down,
// the next one ahead gets one full time-out to show itself, unless that
// next one is this machine, which then takes over.
void FailoverMachine::check(time_t now, Actions& out) {
    // Take the list A, B, C with this machine as C, index 2. When A is silent, 2 is not 0 + 1, so
    // active_index_ becomes 1 and nothing else happens. If B is down too at the next check, 2
    // equals 1 + 1 and C takes over.
    for (int i = 0; i < my_index_; ++i)
        if (now - entries_[i].last_heartbeat >= timeout_) entries_[i].alive = false;
    if (entries_[active_index_].alive) return;
    dprintfx(D_ALWAYS, protocol_.not_receiving_log, entries_[active_index_].name.c_str());
    if (my_index_ != active_index_ + 1) {
        ++active_index_;
        return;
    }
    enter(now, out);
    // enter() has moved active_index_ to this machine, so the one before it is the machine found
    // down.
    out.push_back(act(FailoverAction::RAS_DOWN, entries_[active_index_ - 1].name));
}

// Queues the start before the record and the heartbeats, so that the manager is started before
// others are pointed here.
void FailoverMachine::enter(time_t now, Actions& out) {
    dprintfx(D_ALWAYS, protocol_.take_over_log, self_.c_str());
    out.push_back(act(FailoverAction::ERROR_LOG, {}, format(protocol_.take_over_error_log, self_)));
    out.push_back(act(FailoverAction::START_MANAGER));
    record(self_, out);
    updateEntry(my_index_, now);
    setPeriod(heartbeat_, out);
    sendHeartbeats(out);
    state_ = ACTIVE;
    time_of_state_ = now;
    out.push_back(act(FailoverAction::MAIL, {}, protocol_.recovery_mail, kMailLogLines));
}

void FailoverMachine::exit(int index, time_t now, Actions& out) {
    dprintfx(D_ALWAYS, protocol_.return_log, self_.c_str());
    if (protocol_.return_error_log)
        out.push_back(act(FailoverAction::ERROR_LOG, {}, format(protocol_.return_error_log, self_)));
    const std::string& higher = entries_[index].name;
    dprintfx(D_CM, protocol_.exit_send_log, higher.c_str());
    out.push_back(act(FailoverAction::SEND_RETIRING, higher));
    state_ = STAND_BY;
    time_of_state_ = now;
    // Watching starts afresh: the higher machine counts as heard now and has a full time-out
    // before check() may doubt it.
    updateEntry(index, now);
    out.push_back(act(FailoverAction::STOP_MANAGER));
    setPeriod(timeout_, out);
    out.push_back(act(FailoverAction::MAIL_INFORMATION, {}, protocol_.returned_mail, kMailLogLines));
}

void FailoverMachine::updateEntry(int index, time_t now) {
    active_index_ = index;
    entries_[index].alive = true;
    entries_[index].last_heartbeat = now;
}

void FailoverMachine::record(const std::string& name, Actions& out) {
    last_known_ = name;
    dprintfx(D_ALWAYS, protocol_.switching_log, name.c_str());
    out.push_back(act(FailoverAction::WRITE_RECORD, name));
}

void FailoverMachine::sendHeartbeats(Actions& out) {
    for (size_t i = my_index_ + 1; i < entries_.size(); ++i)
        out.push_back(act(FailoverAction::SEND_HEARTBEAT, entries_[i].name));
}

void FailoverMachine::sendRequests(Actions& out) {
    dprintfx(D_CM, protocol_.requests_log, static_cast<int>(entries_.size()));
    for (const Entry& e : entries_) {
        dprintfx(D_CM, protocol_.request_log, e.name.c_str());
        out.push_back(act(FailoverAction::SEND_REQUEST, e.name));
    }
}

// A machine judged down that speaks again announces itself.
FailoverMachine::Actions FailoverMachine::heartbeat(const std::string& sender, time_t now) {
    Actions out;
    dprintfx(D_CM, protocol_.heartbeat_log, sender.c_str());
    const int at = indexOf(sender);
    if (at < 0) return out;
    Entry& e = entries_[at];
    // Read before the flag is overwritten. Only the change from down to alive leads to
    // noticeInto(); steady heartbeats just refresh the time.
    const bool was_alive = e.alive;
    e.alive = true;
    e.last_heartbeat = now;
    if (!was_alive) noticeInto(sender, now, out);
    return out;
}

FailoverMachine::Actions FailoverMachine::notice(const std::string& name, time_t now) {
    Actions out;
    noticeInto(name, now, out);
    return out;
}

// The primary keeps its own manager; an alternate ignores a machine of the
// same or a lower priority, yields to a higher one while active and watches
// it while in stand-by; any other name (also one outside the list) is
// recorded and told on.
void FailoverMachine::noticeInto(const std::string& name, time_t now, Actions& out) {
    dprintfx(D_CM, protocol_.notice_log, name.c_str());
    if (isPrimary()) return;
    if (isAlternate()) {
        const int at = indexOf(name);
        // A name outside the list has index -1, which passes this test and goes on to be recorded;
        // this machine's own name stops here.
        if (at >= my_index_) return;
        if (at >= 0) {
            // In stand-by, attention only moves up the list: while watching index 2, word of index
            // 1 brings it back to 1, but while watching 0 the same word changes just the record.
            if (state_ == ACTIVE)
                exit(at, now, out);
            else if (at < active_index_)
                updateEntry(at, now);
        }
    }
    record(name, out);
    out.push_back(act(FailoverAction::TELL_LOCAL));
    if (protocol_.forwards_notices) out.push_back(act(FailoverAction::FORWARD_NOTICE, {}, name));
}

FailoverMachine::Actions FailoverMachine::timeoutReport(const std::string& name, bool manager_runs) {
    Actions out;
    dprintfx(D_CM, protocol_.timeout_log, name.c_str());
    // The daemon tried a machine other than the recorded one, so it only needs the current name.
    if (name != last_known_) {
        dprintfx(D_ALWAYS, protocol_.mismatch_log, name.c_str(), last_known_.c_str());
        out.push_back(act(FailoverAction::TELL_LOCAL));
    } else if (state_ == ACTIVE) {
        dprintfx(D_ALWAYS, "%s", protocol_.active_here_log);
        // A manager that runs here yet cannot be reached is mailed about, with no log lines; if
        // the daemon table holds none, the listed masters are asked.
        if (manager_runs) {
            const std::string text = format(protocol_.unreachable_mail, self_);
            out.push_back(act(FailoverAction::MAIL, {}, text, 0));
            dprintfx(D_ALWAYS, "%s", text.c_str());
        } else {
            sendRequests(out);
        }
    } else {
        sendRequests(out);
    }
    return out;
}

FailoverMachine::Actions FailoverMachine::request(const std::string& sender) {
    Actions out;
    if (state_ == ACTIVE) out.push_back(act(FailoverAction::SEND_NOTICE, sender, last_known_));
    return out;
}

// A master that became active within the last heartbeat interval keeps its
// manager: the alternate's retiring notice is then about this start.
FailoverMachine::Actions FailoverMachine::retiring(const std::string& sender, time_t now) {
    Actions out;
    dprintfx(D_CM, protocol_.retiring_log, sender.c_str());
    // With a heartbeat interval of 300, a notice 300 seconds after becoming active is still
    // ignored and one at 301 restarts the manager.
    if (state_ != ACTIVE || now - time_of_state_ <= heartbeat_) return out;
    out.push_back(act(FailoverAction::RESTART_MANAGER, sender));
    return out;
}

FailoverMachine::Actions FailoverMachine::reconfigure(time_t now) {
    Actions out;
    // The list must not be empty because exit() reads entry 0.
    if (isAlternate() && state_ == ACTIVE && !entries_.empty()) exit(0, now, out);
    return out;
}
