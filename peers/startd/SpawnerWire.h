#ifndef CV_PEERS_STARTD_SPAWNERWIRE_H
#define CV_PEERS_STARTD_SPAWNERWIRE_H

#include <sys/types.h>

// What passes between the startd and its starter spawner (the root helper
// that starts starters and signals steps) over their sequenced socket
// pair: one fixed-size packet per message; both ends come from one build.
// A packet of another size or kind is dropped.

struct SpawnerRequest {
    enum Kind : int {
        // Start a starter: the packet carries two descriptors, the read end
        // of the order pipe (its standard input) and the write end of the
        // report pipe (its standard output).
        START = 1,
        // `signal` to a starter this spawner started.
        SIGNAL_STARTER = 2,
        // `signal` to the process group `pid`, whose leader must be a
        // child of one of its starters (a step's process group).
        SIGNAL_STEP = 3,
    };
    int kind = 0;
    long id = 0;   // echoed in the answer
    pid_t pid = 0;
    int signal = 0;
};

struct SpawnerAnswer {
    enum Kind : int {
        STARTED = 1,         // `pid` the starter
        NOT_STARTED = 2,     // `value` the error number
        SIGNALLED = 3,
        NOT_SIGNALLED = 4,   // `value` the error number
        ENDED = 5,           // unasked: starter `pid` ended with wait status `value`
    };
    int kind = 0;
    long id = 0;
    pid_t pid = 0;
    int value = 0;
};

#endif
