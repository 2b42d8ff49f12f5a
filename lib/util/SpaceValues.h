#ifndef CV_UTIL_SPACEVALUES_H
#define CV_UTIL_SPACEVALUES_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "util/VirtualSpaces.h"

// One value per space of the time line, stored sparsely: the value of space
// 0, and a value under the mark of each later space where the value
// changes. A space holds the value of the last change at or before its mark
// (so a space never written reads its predecessor's), which makes a new
// space free and keeps memory to the changes actually made.
//
// A change of spaces first..last pins the value of `first` and of the space
// after `last` under their own marks before it changes anything, so no
// space outside the range moves; afterwards changes equal to the value
// before them are dropped again.
//
// The owner of the amount serialises its readers and writers; the time line
// is read inside a VirtualSpaces::Reading, so a thread other than the one
// changing the line never sees it half changed. The one thing readers write
// is a guess at where the next search ends (see Hint), which every use
// checks first.
template <class V>
class SpaceValues {
public:
    explicit SpaceValues(VirtualSpaces& vs, V initial = V{}) : vs_(&vs), zero_(std::move(initial)), epoch_(vs.lineEpoch()) {}

    // The value of space v; a space without a map entry reads space 0's.
    const V& at(int v) const {
        const VirtualSpaces::Reading reading(*vs_);
        if (v <= 0 || v >= vs_->vs_map.size() || stale() || changes_.empty()) return zero_;
        const size_t after = firstAfterHinted(vs_->labelOf(vs_->markAt(v)));
        return after == 0 ? zero_ : changes_[after - 1].value;
    }

    // Calls change(value) once for every space from first to last (nothing
    // when last < first). Every one of those spaces must have a map entry.
    template <class Change>
    void change(int first, int last, Change change) {
        if (last < first) return;
        const VirtualSpaces::Reading reading(*vs_);
        vs_->requireMapped(first, last);
        if (stale()) {
            changes_.clear();
            epoch_ = vs_->lineEpoch();
        }
        // Both pins read the values from before the change, and neither
        // moves the other's index: the end of the range and the space after
        // it are searched for from the range's first change on, not over
        // every change of the line.
        const size_t begin = first == 0 ? 0 : pin(first);
        // A range of one space ends right after that space's own change.
        const size_t end =
            first == last && first > 0 ? begin + 1 : firstAfterFrom(vs_->labelOf(vs_->markAt(last)), begin);
        if (last + 1 < vs_->vs_map.size()) pinNext(last + 1, end);
        if (first == 0) change(zero_);
        for (size_t k = begin; k < end; k++) change(changes_[k].value);
        dropRepeats(begin == 0 ? 0 : begin - 1, end + 1);
        // Where `first` is read from now, unless a repeat before it went.
        hint_.set(begin + 1);
    }

    // Calls visit(space, value) for every space from first to last in order.
    template <class Visit>
    void forEach(int first, int last, Visit visit) const {
        if (first < 0) first = 0;
        const VirtualSpaces::Reading reading(*vs_);
        size_t next = 0;
        const V* current = &zero_;
        const bool none = stale() || changes_.empty();
        for (int v = first; v <= last; v++) {
            if (v == 0 || v >= vs_->vs_map.size() || none) {
                visit(v, zero_);
                continue;
            }
            const uint64_t label = vs_->labelOf(vs_->markAt(v));
            while (next < changes_.size() && vs_->labelOf(changes_[next].mark) <= label) current = &changes_[next++].value;
            visit(v, *current);
        }
    }

    // Calls visit(space, value) once per run of spaces from first to last
    // that read one value, in order, with the run's first space: the same
    // values forEach gives, each run once, at a cost in the changes inside
    // the range rather than in its spaces. For folds where a value's
    // repetition does not matter (a minimum, a maximum, the first space
    // that fails a bound such a fold keeps).
    template <class Visit>
    void forEachRun(int first, int last, Visit visit) const {
        if (first < 0) first = 0;
        if (last < first) return;
        const VirtualSpaces::Reading reading(*vs_);
        const int mapped = vs_->vs_map.size();
        if (stale() || changes_.empty()) {
            visit(first, zero_);
            return;
        }
        int v = first;
        if (v == 0) {
            visit(0, zero_);
            v = 1;
        }
        if (v < mapped) {
            const int end = last < mapped ? last : mapped - 1;
            if (v <= end) visitRuns(v, end, visit);
        }
        if (last >= mapped) visit(first > mapped ? first : mapped, zero_);
    }

    // The fold `keep` makes of the values spaces first..last read: the value
    // of space `first`, then keep(fold, value) for each value forEachRun
    // gives over first + 1..last. `keep` must not care how often or in what
    // order it meets a value (a minimum, a maximum; V compares with ==).
    // One search finds the value `first` reads and another the end of the
    // changes up to `last`; the values between are then met in order, and
    // only one that would move the fold and is kept under a mark that left
    // the line costs a search of the spaces (it counts only if some space
    // reads it).
    template <class Keep>
    V fold(int first, int last, Keep keep) const {
        // The fold of one space is the value it reads.
        if (last <= first) return at(first);
        const VirtualSpaces::Reading reading(*vs_);
        if (first < 0 || last >= vs_->vs_map.size()) return foldByRuns(first, last, keep);
        if (stale() || changes_.empty()) return zero_;
        size_t k = firstAfterHinted(vs_->labelOf(vs_->markAt(first)));
        V r = k == 0 ? zero_ : changes_[k - 1].value;
        // Every change before k lies at or before `first`, so before `last`:
        // the end is searched for from k on, at a cost in the changes inside
        // the window (mostly none or a few), not over the whole list.
        const size_t end = firstAfterFrom(vs_->labelOf(vs_->markAt(last)), k);
        for (; k < end; ++k) {
            V kept = keep(r, changes_[k].value);
            if (kept == r) continue;
            if (!vs_->onLine(changes_[k].mark) && readByNone(k, first + 1, last)) continue;
            r = std::move(kept);
        }
        return r;
    }

    // The last of spaces first..last whose value `holds` accepts; -1 when
    // none does. The changes are read back from the end of the window, so
    // the cost lies in the changes after the space found (where a fold
    // would halve the window again and again), and in one search of the
    // spaces for the last that reads the change found. A change kept under
    // a mark that left the line counts only if some space reads it.
    template <class Holds>
    int lastWhere(int first, int last, Holds holds) const {
        if (first < 0) first = 0;
        if (last < first) return -1;
        const VirtualSpaces::Reading reading(*vs_);
        if (first == 0 || last >= vs_->vs_map.size()) return lastWhereByReads(first, last, holds);
        if (stale() || changes_.empty()) return holds(zero_) ? last : -1;
        const size_t begin = firstAfterHinted(vs_->labelOf(vs_->markAt(first)));
        // Every change before `begin` lies at or before `first`, as for a fold.
        const size_t end = firstAfterFrom(vs_->labelOf(vs_->markAt(last)), begin);
        for (size_t k = end; k > begin; --k) {
            const Change& change = changes_[k - 1];
            if (!holds(change.value)) continue;
            const int reader = lastReaderOf(k - 1, first, last, end);
            if (vs_->labelOf(vs_->markAt(reader)) >= vs_->labelOf(change.mark)) return reader;
        }
        // The value `first` reads, from before the window's changes.
        if (!holds(begin == 0 ? zero_ : changes_[begin - 1].value)) return -1;
        return begin == end ? last : lastReaderOf(begin - 1, first, last, end);
    }

    // Asks the memory, without waiting for it, for what a caller about to
    // read or change several amounts one after another reads first of each:
    // asked for all at once, their waits overlap instead of adding up. Values
    // are neither read nor written.
    //
    // The fields prefetchHinted reads, for a caller that asks for several
    // amounts' fields first and then for their changes.
    void prefetchFields() const {
        __builtin_prefetch(&changes_);
        __builtin_prefetch(&hint_);
    }
    // The changes the next search checks first: those around where the last
    // one ended.
    void prefetchHinted() const {
        const size_t n = changes_.size();
        if (n == 0) return;
        const size_t k = std::min(hint_.get(), n);
        __builtin_prefetch(changes_.data() + (k == 0 ? 0 : k - 1));
        if (k < n) __builtin_prefetch(changes_.data() + k);
    }

    // The spaces after 0 whose value is kept under their own mark.
    size_t changePoints() const { return stale() ? 0 : changes_.size(); }

private:
    // A space's value kept under the space's mark.
    struct Change {
        VirtualSpaces::Mark mark;
        V value;
    };

    // The index a search ended at last, kept for the next one: the spaces
    // a probe reads and writes are mostly one and the same (the current
    // one), so the next search most often ends there again. Any value is
    // safe, since isFirstAfter checks it before use. Readers of one amount
    // may run at once, so it is atomic; relaxed, since nothing is ordered by
    // it. A copy starts without a guess.
    class Hint {
    public:
        Hint() = default;
        Hint(const Hint&) {}
        Hint& operator=(const Hint&) { return *this; }
        size_t get() const { return index_.load(std::memory_order_relaxed); }
        void set(size_t index) const { index_.store(index, std::memory_order_relaxed); }

    private:
        mutable std::atomic<size_t> index_{0};
    };

    bool stale() const { return epoch_ != vs_->lineEpoch(); }

    // Is `k` the index of the first change whose mark lies after `label`?
    bool isFirstAfter(size_t k, uint64_t label) const {
        const size_t n = changes_.size();
        return k <= n && (k == 0 || vs_->labelOf(changes_[k - 1].mark) <= label) &&
               (k == n || vs_->labelOf(changes_[k].mark) > label);
    }

    // firstAfter(label), trying where the last search ended first. A guess
    // that misses mostly misses by a few changes (a probe moves on to the
    // next space), so the search widens from it to the side the answer
    // lies on: a cost in the distance from the guess, not in the list.
    size_t firstAfterHinted(uint64_t label) const {
        const size_t n = changes_.size();
        const size_t guess = std::min(hint_.get(), n);
        if (isFirstAfter(guess, label)) return guess;
        const bool before = guess > 0 && vs_->labelOf(changes_[guess - 1].mark) > label;
        const size_t k = before ? firstAfterUpTo(label, guess - 1) : firstAfterFrom(label, guess + 1);
        hint_.set(k);
        return k;
    }

    // The index of the first change whose mark lies after `label`.
    size_t firstAfter(uint64_t label) const { return firstAfterWithin(label, 0, changes_.size()); }

    // firstAfter(label) for a caller that knows it lies in [low, high].
    size_t firstAfterWithin(uint64_t label, size_t low, size_t high) const {
        while (low < high) {
            const size_t mid = low + (high - low) / 2;
            if (vs_->labelOf(changes_[mid].mark) <= label)
                low = mid + 1;
            else
                high = mid;
        }
        return low;
    }

    // firstAfter(label) for a caller that knows every change before `from`
    // lies at or before `label`: a search that widens from `from` on, so
    // that it costs in the distance to the answer.
    size_t firstAfterFrom(uint64_t label, size_t from) const {
        const size_t n = changes_.size();
        size_t low = from;
        size_t high = from;
        for (size_t span = 1; high < n && vs_->labelOf(changes_[high].mark) <= label; span *= 2) {
            low = high + 1;
            high = low + span;
        }
        return firstAfterWithin(label, low, std::min(high, n));
    }

    // firstAfter(label) for a caller that knows every change from `to` on
    // lies after `label`: firstAfterFrom's search, widening downwards.
    size_t firstAfterUpTo(uint64_t label, size_t to) const {
        size_t low = to;
        size_t high = to;
        for (size_t span = 1; low > 0 && vs_->labelOf(changes_[low - 1].mark) > label; span *= 2) {
            high = low - 1;
            low = high > span ? high - span : 0;
        }
        return firstAfterWithin(label, low, high);
    }

    // fold() from the reads it is defined by, for the windows that reach
    // outside the mapped spaces or hold one space.
    template <class Keep>
    V foldByRuns(int first, int last, Keep& keep) const {
        V r = at(first);
        forEachRun(first + 1, last, [&](int, const V& v) { r = keep(r, v); });
        return r;
    }

    // lastWhere() from the reads it is defined by, for the windows that hold
    // space 0 or reach outside the mapped spaces.
    template <class Holds>
    int lastWhereByReads(int first, int last, Holds& holds) const {
        for (int v = last; v >= first; --v)
            if (holds(at(v))) return v;
        return -1;
    }

    // The last of spaces first..last whose mark lies before that of change
    // k + 1 (`last` when k + 1 is `end`, the first change after last's
    // mark): the last space that would read change k. For a k + 1 after
    // first's mark, so that one space at least lies before it.
    int lastReaderOf(size_t k, int first, int last, size_t end) const {
        if (k + 1 == end) return last;
        return firstSpaceFrom(first, last, vs_->labelOf(changes_[k + 1].mark)) - 1;
    }

    // Is change k, kept under a mark that left the line and lying within the
    // marks of spaces from..last, read by none of them? The first of them
    // at or after its mark reads a later change if one lies before it.
    bool readByNone(size_t k, int from, int last) const {
        if (k + 1 >= changes_.size()) return false;
        const int reader = firstSpaceFrom(from, last, vs_->labelOf(changes_[k].mark));
        return vs_->labelOf(changes_[k + 1].mark) <= vs_->labelOf(vs_->markAt(reader));
    }

    // forEachRun over mapped spaces first..last (1 <= first <= last): the
    // value space `first` reads, then each later change that some space up
    // to `last` reads (a change under the mark of a space since removed may
    // be read by none), with the first space that reads it.
    template <class Visit>
    void visitRuns(int first, int last, Visit& visit) const {
        size_t k = firstAfterHinted(vs_->labelOf(vs_->markAt(first)));
        visit(first, k == 0 ? zero_ : changes_[k - 1].value);
        const uint64_t last_label = vs_->labelOf(vs_->markAt(last));
        int from = first + 1;
        for (; k < changes_.size() && from <= last; ++k) {
            const uint64_t label = vs_->labelOf(changes_[k].mark);
            if (label > last_label) break;
            const int reader = firstSpaceFrom(from, last, label);
            const bool shadowed = k + 1 < changes_.size() && vs_->labelOf(changes_[k + 1].mark) <= vs_->labelOf(vs_->markAt(reader));
            if (shadowed) continue;
            visit(reader, changes_[k].value);
            from = reader + 1;
        }
    }

    // The first space in [from, last] whose mark lies at or after `label`
    // (last when none before it does; the caller knows last's does).
    int firstSpaceFrom(int from, int last, uint64_t label) const {
        int low = from, high = last;
        while (low < high) {
            const int mid = low + (high - low) / 2;
            if (vs_->labelOf(vs_->markAt(mid)) < label)
                low = mid + 1;
            else
                high = mid;
        }
        return low;
    }

    // Keeps the value of space v (v > 0) under its own mark; its index. A
    // space that has its own change already, as a booking's first space
    // mostly has, finds it without a call.
    size_t pin(int v) { return pinFound(v, firstAfterHinted(vs_->labelOf(vs_->markAt(v)))); }
    // The same for a caller that knows every change before `from` lies at
    // or before v's mark.
    size_t pinFrom(int v, size_t from) { return pinFound(v, firstAfterFrom(vs_->labelOf(vs_->markAt(v)), from)); }
    // pinAt, unless the change before `after` is v's own.
    size_t pinFound(int v, size_t after) {
        if (after > 0 && changes_[after - 1].mark == vs_->markAt(v)) return after - 1;
        return pinAt(v, after);
    }
    // pinFrom for the space right after a changed range, whose own change,
    // when it has one, is the first at or after `from`: the space after a
    // range is mostly pinned already, and then no search is needed.
    size_t pinNext(int v, size_t from) {
        if (from < changes_.size() && changes_[from].mark == vs_->markAt(v)) return from;
        return pinFrom(v, from);
    }
    // `after` is the first change that lies after v's mark.
    //
    // The changes between the marks of v - 1 and v + 1 other than v's are
    // kept under marks that left the line (no position of the map lies
    // between two neighbours; a space started again from its predecessor
    // leaves its old mark right after its new one). Once v has a change of
    // its own no space reads those before v's mark, and v + 1 reads only
    // the last of those after it, when it has no change of its own: a space
    // that joins the line later gets a mark right after its predecessor's,
    // before them all. So that last one becomes v + 1's own, v's own change
    // takes the place of the others, and the list moves only when there
    // were none.
    // v has no change of its own (pinFound looks first).
    size_t pinAt(int v, size_t after) {
        const VirtualSpaces::Mark mark = vs_->markAt(v);
        const size_t n = changes_.size();
        const uint64_t below = vs_->labelOf(vs_->markAt(v - 1));
        size_t low = after;
        while (low > 0 && vs_->labelOf(changes_[low - 1].mark) > below) --low;
        size_t high = after;
        const bool next_mapped = v + 1 < vs_->vs_map.size();
        if (next_mapped) {
            const VirtualSpaces::Mark next = vs_->markAt(v + 1);
            const uint64_t above = vs_->labelOf(next);
            while (high < n && vs_->labelOf(changes_[high].mark) < above) ++high;
            // v + 1 reads the last of them: it keeps that value as its own.
            if (high > after && (high == n || changes_[high].mark != next)) changes_[--high].mark = next;
        } else {
            high = n;
        }
        V value = after == 0 ? zero_ : changes_[after - 1].value;
        if (high == low) {
            changes_.insert(changes_.begin() + static_cast<std::ptrdiff_t>(low), {mark, std::move(value)});
            return low;
        }
        changes_[low] = {mark, std::move(value)};
        changes_.erase(changes_.begin() + static_cast<std::ptrdiff_t>(low + 1),
                       changes_.begin() + static_cast<std::ptrdiff_t>(high));
        return low;
    }

    // Drops the changes in [from, to) that repeat the value before them
    // (the last one kept): the kept ones close up and the rest of the list
    // moves once.
    void dropRepeats(size_t from, size_t to) {
        if (to > changes_.size()) to = changes_.size();
        if (from >= to) return;
        size_t kept = from;
        for (size_t k = from; k < to; k++) {
            const V& before = kept == 0 ? zero_ : changes_[kept - 1].value;
            if (changes_[k].value == before) continue;
            if (kept != k) changes_[kept] = std::move(changes_[k]);
            kept++;
        }
        changes_.erase(changes_.begin() + static_cast<std::ptrdiff_t>(kept),
                       changes_.begin() + static_cast<std::ptrdiff_t>(to));
    }

    VirtualSpaces* vs_;
    V zero_;
    std::vector<Change> changes_;
    uint32_t epoch_;
    Hint hint_;
};

#endif
