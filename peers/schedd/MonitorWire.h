#ifndef CV_PEERS_SCHEDD_MONITORWIRE_H
#define CV_PEERS_SCHEDD_MONITORWIRE_H

#include <sys/types.h>

#include <string>
#include <vector>

// What passes between the schedd and its monitor runner (the root helper
// that starts monitor programs as their owners) over their socket pair:
// one sequenced packet per message, its fields each ended by a NUL byte.
// Decoding refuses a packet with a missing or malformed field.

// One run of a job's monitor program, from the schedd.
struct MonitorRun {
    long id = 0;                 // the schedd's number for the run, echoed in its outcome
    long job = 0;                // runs of one job go one after the other
    uid_t uid = 0;               // the submitter; never 0
    std::string user;            // its name, which must have that uid
    std::string program;         // absolute path
    std::string directory;       // where it runs ("/" when the owner cannot enter it)
    int timeout_seconds = 0;     // killed, with its process group, after this long
    std::vector<std::string> args;          // after the program's name
    std::vector<std::string> environment;   // NAME=value, beside HOME, USER, LOGNAME, SHELL, PATH

    std::string encode() const;
    bool decode(const std::string& packet);
};

// How a run went, from the runner.
struct MonitorOutcome {
    enum Kind { ENDED = 0, KILLED = 1, NOT_STARTED = 2 };
    long id = 0;
    int kind = ENDED;
    int status = 0;              // the wait status (ENDED, KILLED)
    std::string reason;          // why it did not start (NOT_STARTED)

    std::string encode() const;
    bool decode(const std::string& packet);
};

// The largest packet either side sends or takes.
constexpr size_t kMonitorPacketLimit = 256 * 1024;

#endif
