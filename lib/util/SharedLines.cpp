// Texts made of lines shared through one process-wide table. The table
// holds each distinct line once with the number of segments referring to it;
// a text holds pointers to its lines. A line is found or made, and a count
// given up, under the table's mutex, once per call for all the segments the
// call adds or drops, so a line is dropped exactly when its last reference
// goes and a line found in the table is never one being dropped. A text that
// shares another's lines takes their references without the mutex: the other
// text holds each of them, so no count it raises can be on its way to zero.
// The characters of a line are read without the mutex: they never change
// while referred to.
#include "util/SharedLines.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "util/string.h"

namespace {

using Line = SharedLines::Line;

// A text to look up with its hash, computed once: the look-up's and, when
// the text is new, its line's.
struct HashedText {
    std::string_view text;
    size_t hash;

    explicit HashedText(std::string_view t) : text(t), hash(std::hash<std::string_view>{}(t)) {}
};

// A line answers the hash it was made with.
struct LineHash {
    using is_transparent = void;
    size_t operator()(const HashedText& key) const { return key.hash; }
    size_t operator()(const Line* line) const { return line->hash; }
};

// The table holds each text once, so two lines are equal only when they are
// the same line.
struct LineEquals {
    using is_transparent = void;
    bool operator()(const Line* a, const Line* b) const { return a == b; }
    bool operator()(const HashedText& key, const Line* line) const { return key.text == line->text; }
    bool operator()(const Line* line, const HashedText& key) const { return key.text == line->text; }
};

struct LineTable {
    std::mutex lock;
    std::unordered_set<Line*, LineHash, LineEquals> lines;

    // Under `lock`.
    const Line* take(std::string_view text) {
        const HashedText key(text);
        auto found = lines.find(key);
        Line* line = found != lines.end() ? *found : make(key);
        line->refs.fetch_add(1, std::memory_order_relaxed);
        return line;
    }

    // Under `lock`: the line of a text the table does not hold, made with the
    // hash its look-up computed and added to the table.
    Line* make(const HashedText& key) {
        auto* line = new Line{std::string(key.text), key.hash};
        lines.insert(line);
        return line;
    }

    // Under `lock`. The holders' reads of the line happened before they gave
    // their references up here, so the last one may free it.
    void give(const Line* line) {
        Line* held = const_cast<Line*>(line);
        if (held->refs.fetch_sub(1, std::memory_order_acq_rel) > 1) return;
        lines.erase(held);
        delete held;
    }
};

// Made on first use and never destroyed: texts in objects destroyed at exit
// still give their lines back.
LineTable& table() {
    static LineTable* const the_table = new LineTable;
    return *the_table;
}

}  // namespace

SharedLines::SharedLines(const SharedLines& other) { append(other); }

SharedLines::SharedLines(SharedLines&& other) noexcept
    : lines_(other.lines_), count_(other.count_), capacity_(other.capacity_) {
    other.lines_ = nullptr;
    other.count_ = other.capacity_ = 0;
}

SharedLines& SharedLines::operator=(const SharedLines& other) {
    if (this == &other) return *this;
    SharedLines copy(other);
    return *this = std::move(copy);
}

SharedLines& SharedLines::operator=(SharedLines&& other) noexcept {
    if (this == &other) return *this;
    releaseAll();
    std::free(lines_);
    lines_ = other.lines_;
    count_ = other.count_;
    capacity_ = other.capacity_;
    other.lines_ = nullptr;
    other.count_ = other.capacity_ = 0;
    return *this;
}

SharedLines::~SharedLines() {
    releaseAll();
    std::free(lines_);
}

SharedLines::LineId SharedLines::append(std::string_view text) {
    reserve(count_ + 1);
    LineTable& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    lines_[count_] = t.take(text);
    return lines_[count_++];
}

void SharedLines::append(const SharedLines& other) {
    if (other.count_ == 0) return;
    if (this == &other) {
        SharedLines copy(other);
        append(std::move(copy));
        return;
    }
    reserve(count_ + other.count_);
    for (uint32_t i = 0; i < other.count_; ++i) lines_[count_++] = shared(other.lines_[i]);
}

void SharedLines::append(SharedLines&& other) {
    if (this == &other || other.count_ == 0) return;
    if (count_ == 0) {
        *this = std::move(other);
        return;
    }
    reserve(count_ + other.count_);
    std::memcpy(lines_ + count_, other.lines_, other.count_ * sizeof *lines_);
    count_ += other.count_;
    other.count_ = 0;
}

void SharedLines::dropLast() {
    if (count_ == 0) return;
    LineTable& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    t.give(lines_[--count_]);
}

void SharedLines::clear() {
    releaseAll();
    std::free(lines_);
    lines_ = nullptr;
    count_ = capacity_ = 0;
}

std::string_view SharedLines::segment(int i) const { return lines_[i]->text; }

size_t SharedLines::length() const {
    size_t n = 0;
    for (uint32_t i = 0; i < count_; ++i) n += lines_[i]->text.size();
    return n;
}

string& SharedLines::render(string& out) const {
    if (count_ == 1) return out = string(lines_[0]->text.data(), static_cast<int>(lines_[0]->text.size()));
    std::string text;
    text.reserve(length());
    for (uint32_t i = 0; i < count_; ++i) text += lines_[i]->text;
    return out = string(text.data(), static_cast<int>(text.size()));
}

size_t SharedLines::tableLines() {
    LineTable& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    return t.lines.size();
}

void SharedLines::grow(uint32_t needed) {
    uint32_t capacity = capacity_ ? capacity_ : 4;
    while (capacity < needed) capacity *= 2;
    void* grown = std::realloc(lines_, capacity * sizeof *lines_);
    if (!grown) throw std::bad_alloc();
    lines_ = static_cast<const Line**>(grown);
    capacity_ = capacity;
}

void SharedLines::releaseAll() {
    if (count_ == 0) return;
    LineTable& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    for (uint32_t i = 0; i < count_; ++i) t.give(lines_[i]);
}
