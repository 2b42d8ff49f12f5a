#ifndef CV_CONFIG_CVWINDOWIDS_H
#define CV_CONFIG_CVWINDOWIDS_H

#include <atomic>
#include <map>
#include <string>

#include "thread/Semaphore.h"
#include "util/string.h"

// The window books of one switch adapter: how many windows it has, and the
// windows that steps preempted by suspension left
// behind. A preempted step's windows are either free (the free preempted
// window count) or used by a preemptor; per preemptor the object keeps how
// many windows of which preempted step it uses.
//
// Every operation takes the "Adapter Window List" lock itself (readers
// shared, changes exclusive); the free preempted window count and the window
// need are handed out by reference for the callers that settle them in
// place, which they do under the machine's lock.
class CvWindowIds {
public:
    CvWindowIds();
    CvWindowIds(const CvWindowIds&) = delete;
    CvWindowIds& operator=(const CvWindowIds&) = delete;

    // The windows of the adapter (the adapter counts those in use).
    void setTotalWindows(int n);
    int totalWindows() const;
    // Windows a test may count on when `used` are in use: the free ones, and
    // the free preempted ones while the consider flag is set.
    int availableWindows(int used) const;

    // Whether tests of this adapter count preempted windows as available.
    // The flag is atomic: it is set while the list lock is held shared, so
    // two setters may run at once.
    void setConsiderFlag(bool consider);
    bool considerFlag() const { return consider_.load(std::memory_order_relaxed); }

    int& getPreemptedStepFreeWindows() { return free_preempted_; }
    int& updateWindowCount() { return window_need_; }
    // The free preempted window count falls by `count` (a preempted step
    // takes its own windows back to resume).
    void preemptedStepStart(int count);

    // `preemptor` uses `count` windows of `preempted`; a repeated call adds,
    // so that the totals of the books are kept.
    void setPreemptingStepUsedPreemptedWindow(const string& preemptor, const string& preempted, int count);
    int getUsingPreemptedWindowCount(const string& preemptor) const;
    int getPreemptingUsingPreemptedWindowCount(const string& preemptor, const string& preempted) const;
    void removePreemptingStep(const string& preemptor);
    void removePreemptingWindowElement(const string& preemptor, const string& preempted);
    // Hands to `preemptor` up to `count` of the preempted windows that
    // `ended` used, element by element in the order of their step ids;
    // answers the windows handed over.
    int transferPreemptingWindowList(const string& preemptor, const string& ended, int count);

    // Appends a display of the books to `out`.
    void printInfo(string& out) const;

private:
    using PreemptedCounts = std::map<std::string, int>;

    mutable Semaphore list_lock_;
    int total_ = 0;
    std::atomic<bool> consider_{false};
    int free_preempted_ = 0;
    int window_need_ = 0;
    std::map<std::string, PreemptedCounts> by_preemptor_;
};

#endif
