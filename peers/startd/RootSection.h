#ifndef CV_PEERS_STARTD_ROOTSECTION_H
#define CV_PEERS_STARTD_ROOTSECTION_H

#include <sys/types.h>

#include <string>

// The startd started as root with a daemon user keeps root only to start
// starters and to signal steps: its effective ids are the daemon user's,
// its real and saved ids stay root, and a RootSection takes root back for
// the span of one such act. Sections are serialised; without a drop they
// do nothing.
class RootSection {
public:
    RootSection();
    ~RootSection();
    RootSection(const RootSection&) = delete;
    RootSection& operator=(const RootSection&) = delete;

    // Takes the effective ids of `user`; answers "" or why not. Called once,
    // after the listeners are bound.
    static std::string dropTo(const std::string& user);
    static bool dropped();
    // Root again for good, once nothing else runs: the process ends with
    // the ids it was started with.
    static void takeRootBackForExit();
};

#endif
