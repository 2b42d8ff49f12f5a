#ifndef CM_FAIRSHARESTATE_H
#define CM_FAIRSHARESTATE_H

class cmFairShareHashtable;

// What the daemon object holds for fair share: its table of usage records,
// built and dropped by the daemon. A file below the daemon reaches it
// through fairshare::state().
struct FairShareState {
    cmFairShareHashtable* globalCMFairShareHashtable = nullptr;
};

namespace fairshare {
// The running daemon's fair-share state; null when there is no daemon.
FairShareState* state();
}  // namespace fairshare

#endif
