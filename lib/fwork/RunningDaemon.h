#ifndef CV_FWORK_RUNNINGDAEMON_H
#define CV_FWORK_RUNNINGDAEMON_H

#include "util/string.h"

// What the layers below the daemon process (lib/process/) ask of the daemon
// that runs them: where its local sockets are and which daemon kind its
// outbound transactions carry. The daemon process (CvNetProcess) is the one
// there is; a program that runs no daemon, as a command, has none.
class RunningDaemon {
public:
    RunningDaemon() = default;
    virtual ~RunningDaemon() = default;
    RunningDaemon(const RunningDaemon&) = delete;
    RunningDaemon& operator=(const RunningDaemon&) = delete;

    // The directory of the daemons' local sockets.
    virtual const string& commDirectory() = 0;
    // The daemon kind (a CV_RouteDaemon value) that the transactions it
    // sends carry in their route words; 0 for none.
    virtual int transactionOrigin() = 0;

    // The program's daemon process while it exists, else null.
    static inline RunningDaemon* current = nullptr;
};

#endif
