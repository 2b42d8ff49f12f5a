#ifndef CV_PEERS_STARTER_STARTERORDER_H
#define CV_PEERS_STARTER_STARTERORDER_H

#include <vector>

#include "job/JobSubmission.h"
#include "util/string.h"

class CvStream;

// What the startd hands the starter on its standard input, as one XDR
// record (docs/startd.md): the step to run, whose it is, the job as its
// owner submitted it and the machines the step runs on.
struct StarterOrder {
    static constexpr int MAX_HOSTS = 65536;

    string owner;          // the user the step runs as
    string step_id;        // "<schedd host>.<job>.<step>"
    int step_number = 0;   // the step within the job command file
    int grace_seconds = 10;   // SIGTERM to SIGKILL when the step is killed
    JobSubmission job;
    // The step's machines, node by node, each once per task it runs there
    // (CORV_PROCESSOR_LIST); empty: the machine the starter runs on.
    std::vector<string> hosts;
    // The central manager's dispatch time of this start: with the step id
    // it names one start of the step, which its schedd can give up.
    long dispatch = 0;
    // An interactive job's step (cvrun): its command is the one cvrun runs,
    // so the step itself only holds its machines until it is ended.
    int interactive = 0;

    int route(CvStream& s);
};

// A task to start inside a running step: the startd sends it to a starter
// as a second record after the step's own order. The command text runs
// under the owner's login shell (`shell -c text`), as a remote shell runs
// its command; its standard output and error are the starter's standard
// output (the connection of the one who asked), its input /dev/null. A
// starter whose input ends after the first record runs the step itself.
struct TaskOrder {
    enum Kind { COMMAND = 0, SSHD = 1 };
    // SSHD: an sshd of the step, as the owner, instead of a command; its
    // starter reports "started PORT" (or "rejected REASON") on its
    // standard output and ends when the sshd ends.
    int kind = COMMAND;
    string command;

    int route(CvStream& s);
};

// The class and group of a step whose job command file names none: the
// schedd sends the step with them, the startd counts its initiators there.
inline constexpr const char* kDefaultClass = "No_Class";
inline constexpr const char* kDefaultGroup = "No_Group";

// What the starter writes on its standard output, one line each:
//   "started PID"            the step's command runs
//   "exited STATUS"          it ended with the exit status
//   "signalled SIGNAL"       it was ended by the signal
//   "rejected REASON"        it was not started
inline constexpr const char* STARTER_STARTED = "started";
inline constexpr const char* STARTER_EXITED = "exited";
inline constexpr const char* STARTER_SIGNALLED = "signalled";
inline constexpr const char* STARTER_REJECTED = "rejected";

#endif
