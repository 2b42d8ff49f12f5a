#ifndef MASTER_STARTUPHANDSHAKE_H
#define MASTER_STARTUPHANDSHAKE_H

// The launching process waits until the detached master has passed its
// start-up checks, and ends with the master's verdict: 0 once the master
// reports that it runs, otherwise the master's own exit status. The report
// travels through a pipe, so a master that dies before it reports is seen
// as what it is (end of the pipe, then its exit status), and the launcher
// is never killed by a signal.
namespace startup_handshake {

// Forks. In the child (the master) answers 0; the launcher never returns:
// it exits with the verdict. Answers -1 when no child could be made.
int detach();
// Tells the launcher that the master runs (once; later calls and calls in a
// master that was not detached do nothing).
void release();
// Tells the launcher that the master ends with `status` (once).
void release_failure(int status);
// The descriptor of the report pipe in the master, or -1.
int reportFd();

}  // namespace startup_handshake

#endif
