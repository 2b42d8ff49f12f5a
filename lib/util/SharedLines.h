#ifndef CV_UTIL_SHAREDLINES_H
#define CV_UTIL_SHAREDLINES_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class string;

// A text kept as a list of segments, each segment a reference to a line of one
// process-wide table in which every distinct text is held once. Many texts
// made of the same lines (the reasons thousands of waiting steps give for
// the same machines) thus hold one copy of each line and a pointer a segment.
//
// A line lives as long as a text refers to it: the table counts the
// references and drops a line with its last. A line never changes once
// made, so a reader that holds a text (or is kept from its writer by the
// text's owner's lock) reads the lines' characters without the table's
// lock. Finding or making a line by its text and giving up references take
// it, once for all the segments a call adds or drops; sharing the lines of
// another text (a copy, append(const SharedLines&)) does not: that text
// holds every line shared, so none of them can be dropped meanwhile. The
// table's mutex is a leaf: nothing else is locked under it.
//
// The text reads as its segments one after the other: render() gives exactly
// the characters appended, in order. An empty segment is kept like any other
// (a list of texts, as the scheduling reasons are, may hold an empty one).
class SharedLines {
public:
    // What tells two segments apart: equal for segments of the same text.
    using LineId = const void*;

    SharedLines() = default;
    SharedLines(const SharedLines& other);
    SharedLines(SharedLines&& other) noexcept;
    SharedLines& operator=(const SharedLines& other);
    SharedLines& operator=(SharedLines&& other) noexcept;
    ~SharedLines();

    // Adds `text` as one segment; answers the segment's line.
    LineId append(std::string_view text);
    // Adds every segment of `other`, sharing its lines.
    void append(const SharedLines& other);
    // Adds the first segment of each of `texts` (none of them empty), sharing
    // its line: the room for all of them made once.
    void appendFirstSegments(std::span<const SharedLines* const> texts) {
        appendFirstSegmentsIf(texts, [](LineId) { return true; });
    }
    // The same for the texts whose line `keep(line)` answers true for, asked
    // once a text, in order: one pass over the texts, inline, for a run of
    // many of them.
    template <typename Keep>
    void appendFirstSegmentsIf(std::span<const SharedLines* const> texts, Keep keep);
    // Adds every segment of `other` and leaves it empty; no reference changes
    // hands through the table.
    void append(SharedLines&& other);
    // Drops the last segment (none when there is none).
    void dropLast();
    // Drops every segment and the room they took.
    void clear();

    bool empty() const { return count_ == 0; }
    int segments() const { return static_cast<int>(count_); }
    std::string_view segment(int i) const;
    // The line of segment `i`: the same for two segments of the same text.
    LineId line(int i) const { return lines_[i]; }
    // The number of characters of the whole text.
    size_t length() const;
    // The whole text, in `out` (replacing what it held); answers `out`.
    string& render(string& out) const;

    // The number of distinct lines the table holds now (for tests and
    // benchmarks).
    static size_t tableLines();

    // Each line carries one mark, zero when the line is made, for the one
    // owner in the process that marks lines (the scheduling reasons, under
    // their lock, to know a line their report holds without a table). Sets
    // the mark of `line`, which a text holds, to `mark`; answers the mark it
    // held. Inline: the owner marks one line a reason it lists.
    static uint64_t remark(LineId line, uint64_t mark);

    // A line of the table. Made, found and dropped only by SharedLines.cpp;
    // defined here so that a mark is read and set with no call.
    struct Line {
        std::string text;
        // The hash of `text`, computed once when the line is made: the
        // table's buckets and drops read it instead of hashing the text.
        size_t hash = 0;
        // Raised without the table's mutex by a text sharing the line of
        // another (which holds it, so the count is above zero); found, made
        // and lowered under it, so only a holder that gives up the last
        // reference there sees it reach zero.
        std::atomic<size_t> refs{0};
        // Read and written only by the one owner of marks, under its lock
        // (see remark); beside `refs`, which listing a line raises.
        uint64_t mark = 0;
    };

private:
    void reserve(uint32_t needed) {
        if (needed > capacity_) grow(needed);
    }
    void grow(uint32_t needed);
    void releaseAll();
    // One more reference to a line a text holds already: no table lock (see
    // Line::refs).
    static const Line* shared(const Line* line) {
        const_cast<Line*>(line)->refs.fetch_add(1, std::memory_order_relaxed);
        return line;
    }

    const Line** lines_ = nullptr;
    uint32_t count_ = 0;
    uint32_t capacity_ = 0;
};

template <typename Keep>
void SharedLines::appendFirstSegmentsIf(std::span<const SharedLines* const> texts, Keep keep) {
    reserve(count_ + static_cast<uint32_t>(texts.size()));
    for (const SharedLines* text : texts) {
        const Line* line = text->lines_[0];
        if (keep(static_cast<LineId>(line))) lines_[count_++] = shared(line);
    }
}

inline uint64_t SharedLines::remark(LineId line, uint64_t mark) {
    Line* marked = const_cast<Line*>(static_cast<const Line*>(line));
    const uint64_t held = marked->mark;
    marked->mark = mark;
    return held;
}

#endif
