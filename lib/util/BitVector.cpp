#include "util/BitVector.h"

#include <algorithm>
#include <bit>

#include "sdo/CvStream.h"
#include "util/Printer.h"

namespace {

size_t wordsFor(int nbits) { return nbits > 0 ? (static_cast<size_t>(nbits) + 31) / 32 : 0; }

}  // namespace

BitVector::BitVector(int size, int value) : words(wordsFor(size), value ? ~0u : 0u), nbits(size > 0 ? size : 0) {
    clearTail();
}

void BitVector::resize(int newSize) {
    if (newSize < 0) newSize = 0;
    words.resize(wordsFor(newSize), 0u);
    nbits = newSize;
    clearTail();
}

void BitVector::reset(int value) {
    std::fill(words.begin(), words.end(), value ? ~0u : 0u);
    clearTail();
}

BitVector& BitVector::operator&=(const BitVector& o) {
    const size_t common = std::min(words.size(), o.words.size());
    for (size_t w = 0; w < common; ++w) words[w] &= o.words[w];
    std::fill(words.begin() + static_cast<long>(common), words.end(), 0u);
    return *this;
}

BitVector& BitVector::operator|=(const BitVector& o) {
    if (o.nbits > nbits) widenFor(o.nbits);
    const size_t common = std::min(words.size(), o.words.size());
    for (size_t w = 0; w < common; ++w) words[w] |= o.words[w];
    clearTail();
    return *this;
}

BitVector& BitVector::operator^=(const BitVector& o) {
    if (o.nbits > nbits) widenFor(o.nbits);
    const size_t common = std::min(words.size(), o.words.size());
    for (size_t w = 0; w < common; ++w) words[w] ^= o.words[w];
    clearTail();
    return *this;
}

BitVector& BitVector::operator-=(const BitVector& o) {
    const size_t common = std::min(words.size(), o.words.size());
    for (size_t w = 0; w < common; ++w) words[w] &= ~o.words[w];
    return *this;
}

void BitVector::complement() {
    for (uint32_t& w : words) w = ~w;
    clearTail();
}

int BitVector::ones() const {
    int n = 0;
    for (uint32_t w : words) n += std::popcount(w);
    return n;
}

bool BitVector::anySet() const {
    return std::any_of(words.begin(), words.end(), [](uint32_t w) { return w != 0; });
}

int BitVector::nextSet(int from) const {
    if (from < 0) from = 0;
    if (from >= nbits) return -1;
    size_t w = static_cast<size_t>(from) >> 5;
    uint32_t bits = words[w] & (~0u << (from & 31));
    while (true) {
        if (bits) return static_cast<int>(w * 32 + static_cast<size_t>(std::countr_zero(bits)));
        if (++w == words.size()) return -1;
        bits = words[w];
    }
}

int BitVector::nextClear(int from) const {
    if (from < 0) from = 0;
    if (from >= nbits) return -1;
    size_t w = static_cast<size_t>(from) >> 5;
    uint32_t bits = ~words[w] & (~0u << (from & 31));
    while (true) {
        if (bits) {
            const int i = static_cast<int>(w * 32 + static_cast<size_t>(std::countr_zero(bits)));
            return i < nbits ? i : -1;
        }
        if (++w == words.size()) return -1;
        bits = ~words[w];
    }
}

string BitVector::output_vector() const {
    string text("[");
    const char* sep = "";
    for (int i = firstSet(); i >= 0; i = nextSet(i + 1)) {
        text += sep;
        text += string(i);
        sep = " ";
    }
    text += "]";
    return text;
}

string BitVector::output_short_vector() const {
    string text("[");
    const char* sep = "";
    for (int first = firstSet(); first >= 0;) {
        int stop = nextClear(first);   // one past the run
        if (stop < 0) stop = nbits;
        text += sep;
        text += string(first);
        if (stop - 1 > first) {
            text += "-";
            text += string(stop - 1);
        }
        sep = ",";
        first = nextSet(stop);
    }
    text += "]";
    return text;
}

void BitVector::outOfRange(int i) const {
    cvexcept("BitVector: bit %d is outside a vector of %d bits", i, nbits);
}

void BitVector::clearTail() {
    if (nbits & 31) words.back() &= ~0u >> (32 - (nbits & 31));
}

bool BitArray::widenFor(int newSize) {
    resize(newSize);
    return true;
}

int BitVector::route(CvStream& stream) {
    if (stream.encoding()) {
        if (!stream.count_within_limit(static_cast<long>(words.size()), "bit array")) return 0;
        int n = nbits;
        if (!stream.route(n)) return 0;
        for (uint32_t w : words) {
            unsigned int u = w;
            if (!stream.route(u)) return 0;
        }
        return 1;
    }
    if (!stream.decoding()) return 1;
    int n = 0;
    if (!stream.route(n)) return 0;
    const long count = n < 0 ? n : static_cast<long>(wordsFor(n));
    if (!stream.count_within_limit(count, "bit array")) return 0;
    // The words are appended as they arrive: memory follows what the peer
    // sent, not the size it claims.
    std::vector<uint32_t> fresh;
    for (long k = 0; k < count; ++k) {
        unsigned int u = 0;
        if (!stream.route(u)) return 0;
        fresh.push_back(u);
    }
    words.swap(fresh);
    nbits = n;
    clearTail();  // a peer's stray bits past the size must not count
    return 1;
}
