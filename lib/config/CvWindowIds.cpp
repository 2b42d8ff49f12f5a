// The window books of a switch adapter. Windows in use and the preempted
// windows per preemptor change under the "Adapter Window List" lock; the
// readers take it shared. Step ids are the keys, in their text order, so a
// transfer hands over windows in a fixed order.
#include "config/CvWindowIds.h"

#include <algorithm>

#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

constexpr const char* kListLock = "Adapter Window List";

// A scoped hold of the list lock with the logged lock lines.
class ListHold {
public:
    // The function name and line are kept because the destructor passes them on again, so the
    // unlock is logged under the same place as the lock.
    ListHold(Semaphore& lock, bool exclusive, const char* fn, int line) : lock_(lock), fn_(fn), line_(line) {
        if (exclusive)
            lockNamedWrite(&lock_, kListLock, fn_, line_);
        else
            lockNamedRead(&lock_, kListLock, fn_, line_);
    }
    ~ListHold() { unlockNamed(&lock_, kListLock, fn_, line_); }
    ListHold(const ListHold&) = delete;
    ListHold& operator=(const ListHold&) = delete;

private:
    Semaphore& lock_;
    const char* fn_;
    int line_;
};

// These are macros so that __PRETTY_FUNCTION__ and __LINE__ name the method that takes the lock.
// The hold lasts to the end of the enclosing block, so a method that returns a member reads it
// before the lock is released.
#define LIST_READ ListHold hold(list_lock_, false, __PRETTY_FUNCTION__, __LINE__)
#define LIST_WRITE ListHold hold(list_lock_, true, __PRETTY_FUNCTION__, __LINE__)

}  // namespace

CvWindowIds::CvWindowIds() : list_lock_(1, 0, Semaphore::SEM_DEFAULT) {}

void CvWindowIds::setTotalWindows(int n) {
    LIST_WRITE;
    total_ = std::max(n, 0);
}

int CvWindowIds::totalWindows() const {
    LIST_READ;
    return total_;
}

int CvWindowIds::availableWindows(int used) const {
    LIST_READ;
    // The two parts are floored at zero separately, so a shortfall in one does not eat into the
    // other. With a total of 10, 12 used and 3 free preempted windows the answer is 3 with the
    // flag set and 0 without it.
    const int preempted = consider_.load(std::memory_order_relaxed) ? std::max(free_preempted_, 0) : 0;
    return std::max(total_ - used, 0) + preempted;
}

void CvWindowIds::setConsiderFlag(bool consider) {
    LIST_READ;
    consider_.store(consider, std::memory_order_relaxed);
}

void CvWindowIds::preemptedStepStart(int count) {
    LIST_WRITE;
    // The count may go below zero here; availableWindows() then takes it as zero, while
    // printInfo() shows it as it is.
    free_preempted_ -= count;
}

void CvWindowIds::setPreemptingStepUsedPreemptedWindow(const string& preemptor, const string& preempted, int count) {
    LIST_WRITE;
    by_preemptor_[preemptor.data()][preempted.data()] += count;
}

int CvWindowIds::getUsingPreemptedWindowCount(const string& preemptor) const {
    LIST_READ;
    // Looks up with find(), since operator[] would insert a missing entry and so change the map
    // under a shared hold.
    auto it = by_preemptor_.find(preemptor.data());
    if (it == by_preemptor_.end()) return 0;
    int sum = 0;
    for (const auto& entry : it->second) sum += entry.second;
    return sum;
}

int CvWindowIds::getPreemptingUsingPreemptedWindowCount(const string& preemptor, const string& preempted) const {
    LIST_READ;
    auto it = by_preemptor_.find(preemptor.data());
    if (it == by_preemptor_.end()) return 0;
    auto entry = it->second.find(preempted.data());
    return entry == it->second.end() ? 0 : entry->second;
}

void CvWindowIds::removePreemptingStep(const string& preemptor) {
    LIST_WRITE;
    // Drops the entry whatever it still counts. free_preempted_ is not touched, so the windows do
    // not become free through this call.
    by_preemptor_.erase(preemptor.data());
}

void CvWindowIds::removePreemptingWindowElement(const string& preemptor, const string& preempted) {
    LIST_WRITE;
    auto it = by_preemptor_.find(preemptor.data());
    if (it == by_preemptor_.end()) return;
    it->second.erase(preempted.data());
    // An emptied entry goes too, so that a preemptor does not stay in the books with nothing under
    // it.
    if (it->second.empty()) by_preemptor_.erase(it);
}

int CvWindowIds::transferPreemptingWindowList(const string& preemptor, const string& ended, int count) {
    LIST_WRITE;
    auto from = by_preemptor_.find(ended.data());
    // With equal ids the loop would add to and subtract from the same element and count windows as
    // moved that went nowhere.
    if (from == by_preemptor_.end() || count <= 0 || preemptor == ended) return 0;
    int moved = 0;
    PreemptedCounts& source = from->second;
    for (auto it = source.begin(); it != source.end() && moved < count;) {
        // With elements a:3 and b:4 and a count of 5, the first round moves 3 and erases a, the
        // second takes min(4, 5 - 3) = 2 and leaves b:2, and the answer is 5.
        const int take = std::min(it->second, count - moved);
        if (take > 0) {
            by_preemptor_[preemptor.data()][it->first] += take;
            moved += take;
            it->second -= take;
        }
        // erase() answers the following element, which keeps the iterator valid when a used-up
        // element is removed.
        it = it->second <= 0 ? source.erase(it) : std::next(it);
    }
    // Inserting the preemptor's entry leaves `source` valid: std::map
    // nodes never move.
    if (source.empty()) by_preemptor_.erase(ended.data());
    return moved;
}

void CvWindowIds::printInfo(string& out) const {
    LIST_READ;
    string text;
    text.sprintf("windows total=%d free preempted=%d need=%d consider=%c", total_, free_preempted_,
                window_need_, consider_.load(std::memory_order_relaxed) ? 'T' : 'F');
    out += text;
    for (const auto& [preemptor, counts] : by_preemptor_) {
        for (const auto& [preempted, n] : counts) {
            string line;
            line.sprintf("\n\tpreemptor %s uses %d windows of %s", preemptor.c_str(), n, preempted.c_str());
            out += line;
        }
    }
}
