#include "util/BitVector.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <vector>

#include "sdo/CvStream.h"
#include "util/Printer.h"

namespace {

size_t wordsFor(int nbits) { return nbits > 0 ? (static_cast<size_t>(nbits) + 31) / 32 : 0; }

// Every one of `count` words clear (value 0) or set, by the library's fill
// of bytes: std::fill with a value known only at run time becomes a loop
// that stores a word at a time, and the walks of a large cluster make
// vectors of hundreds of words at every attempt.
void fill_words(uint32_t* w, size_t count, int value) {
    if (count) std::memset(w, value ? 0xff : 0, count * sizeof(uint32_t));
}

// A fold of several vectors reads them a block of words at a time, in lanes
// of four words that the fold keeps in vector registers: loops of a fixed
// count, unrolled, over words nothing else can alias.
constexpr size_t kBlockWords = 32;
constexpr size_t kLaneWords = 4;
constexpr size_t kBlockLanes = kBlockWords / kLaneWords;
using Block = uint32_t[kBlockWords];
// Two 64-bit halves of four words: the half's form in onesIn, as a pair of
// words lies in memory on a little-endian machine.
using Lane = uint64_t __attribute__((vector_size(kLaneWords * sizeof(uint32_t))));
using Lanes = Lane[kBlockLanes];

static_assert(std::endian::native == std::endian::little, "a pair of words is read as one 64-bit half");

// The block of `count` words that begins at word `begin`, copied into `pad`
// with the words past their end clear: the last block of a vector, or one
// past it.
[[gnu::noinline]] const uint32_t* padded_block(const uint32_t* words, size_t count, size_t begin, Block& pad) {
    const size_t have = begin < count ? count - begin : 0;
    if (have) std::copy_n(words + begin, have, pad);
    std::fill(pad + have, pad + kBlockWords, 0u);
    return pad;
}

// The block read in place where the words hold the whole of it.
inline const uint32_t* block_at(const uint32_t* words, size_t count, size_t begin, Block& pad) {
    if (begin + kBlockWords <= count) return words + begin;
    return padded_block(words, count, begin, pad);
}

inline Lane lane_at(const uint32_t* block, size_t lane) {
    Lane x;
    std::memcpy(&x, block + lane * kLaneWords, sizeof x);
    return x;
}

inline void fill_lanes(Lanes& folded, uint64_t value) {
#pragma GCC unroll 8
    for (size_t l = 0; l < kBlockLanes; ++l) folded[l] = Lane{value, value};
}

inline void and_into(Lanes& folded, const uint32_t* other) {
#pragma GCC unroll 8
    for (size_t l = 0; l < kBlockLanes; ++l) folded[l] &= lane_at(other, l);
}

inline void or_into(Lanes& folded, const uint32_t* other) {
#pragma GCC unroll 8
    for (size_t l = 0; l < kBlockLanes; ++l) folded[l] |= lane_at(other, l);
}

// The set bits of a block: each 64-bit half's bits summed into its bytes
// as onesIn sums them, both halves of every lane at once, and the bytes of
// all the lanes added up before they are summed across.
static_assert(kBlockLanes * 8 * 2 < 256, "the bytes of a block's halves add up to less than 256");

int ones_of(const Lanes& folded) {
    Lane bytes{0, 0};
#pragma GCC unroll 8
    for (size_t l = 0; l < kBlockLanes; ++l) {
        Lane x = folded[l];
        x -= (x >> 1) & 0x5555555555555555u;
        x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
        bytes += (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fu;
    }
    const uint64_t both = bytes[0] + bytes[1];
    const uint64_t shorts = (both & 0x00ff00ff00ff00ffu) + ((both >> 8) & 0x00ff00ff00ff00ffu);
    return static_cast<int>((shorts * 0x0001000100010001u) >> 48);
}

}  // namespace

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the holders' count sits in the word before the first word");

BitVector::BitVector(int size, int value) : words(allocate(wordsFor(size))), nbits(size > 0 ? size : 0) {
    fill_words(words, wordCount(), value);
    clearTail();
}

BitVector& BitVector::operator=(const BitVector& o) noexcept {
    if (words != o.words) {
        o.hold();
        letGo();
        words = o.words;
    }
    nbits = o.nbits;
    return *this;
}

BitVector& BitVector::operator=(BitVector&& o) noexcept {
    if (this == &o) return *this;
    letGo();
    words = o.words;
    nbits = o.nbits;
    o.words = nullptr;
    o.nbits = 0;
    return *this;
}

uint32_t* BitVector::allocate(size_t count) {
    if (count == 0) return nullptr;
    auto* block = static_cast<uint32_t*>(::operator new((count + 1) * sizeof(uint32_t)));
    new (block) Holders(1);
    return block + 1;
}

void BitVector::letGo() noexcept {
    if (!words) return;
    if (holdersOf(words).fetch_sub(1, std::memory_order_acq_rel) == 1) {
        holdersOf(words).~Holders();
        ::operator delete(words - 1);
    }
    words = nullptr;
}

void BitVector::copyOwn() {
    uint32_t* fresh = allocate(wordCount());
    std::memcpy(fresh, words, wordCount() * sizeof(uint32_t));
    replaceWords(fresh);
}

void BitVector::setShared(unsigned w, uint32_t bit) {
    if (words[w] & bit) return;
    copyOwn();
    words[w] |= bit;
}

void BitVector::clearShared(unsigned w, uint32_t bit) {
    if (!(words[w] & bit)) return;
    copyOwn();
    words[w] &= ~bit;
}

void BitVector::replaceWords(uint32_t* fresh) {
    letGo();
    words = fresh;
}

void BitVector::resize(int newSize) {
    if (newSize < 0) newSize = 0;
    const size_t kept = std::min(wordCount(), wordsFor(newSize));
    if (wordsFor(newSize) != wordCount()) {
        uint32_t* fresh = allocate(wordsFor(newSize));
        if (kept) std::memcpy(fresh, words, kept * sizeof(uint32_t));
        if (fresh) fill_words(fresh + kept, wordsFor(newSize) - kept, 0);
        replaceWords(fresh);
    }
    nbits = newSize;
    clearTail();
}

void BitVector::reset(int value) {
    if (!alone() && (value ? ones() == nbits : !anySet())) return;
    uint32_t* w = own();
    fill_words(w, wordCount(), value);
    clearTail();
}

BitVector& BitVector::operator&=(const BitVector& o) {
    const size_t common = std::min(wordCount(), o.wordCount());
    uint32_t* w = own();
    for (size_t i = 0; i < common; ++i) w[i] &= o.words[i];
    if (w) fill_words(w + common, wordCount() - common, 0);
    return *this;
}

BitVector& BitVector::operator|=(const BitVector& o) {
    if (o.nbits > nbits) widenFor(o.nbits);
    const size_t common = std::min(wordCount(), o.wordCount());
    uint32_t* w = own();
    for (size_t i = 0; i < common; ++i) w[i] |= o.words[i];
    clearTail();
    return *this;
}

BitVector& BitVector::operator^=(const BitVector& o) {
    if (o.nbits > nbits) widenFor(o.nbits);
    const size_t common = std::min(wordCount(), o.wordCount());
    uint32_t* w = own();
    for (size_t i = 0; i < common; ++i) w[i] ^= o.words[i];
    clearTail();
    return *this;
}

BitVector& BitVector::operator-=(const BitVector& o) {
    const size_t common = std::min(wordCount(), o.wordCount());
    uint32_t* w = own();
    for (size_t i = 0; i < common; ++i) w[i] &= ~o.words[i];
    return *this;
}

void BitVector::complement() {
    uint32_t* w = own();
    const size_t count = wordCount();
    for (size_t i = 0; i < count; ++i) w[i] = ~w[i];
    clearTail();
}

bool BitVector::operator==(const BitVector& o) const {
    return nbits == o.nbits && (words == o.words || std::equal(words, words + wordCount(), o.words));
}

int BitVector::ones() const {
    int n = 0;
    const size_t count = wordCount();
    size_t i = 0;
    for (; i + 1 < count; i += 2) n += onesIn(words[i], words[i + 1]);
    if (i < count) n += onesIn(words[i], 0);
    return n;
}

int BitVector::onesUpTo(int limit) const {
    int n = 0;
    const size_t count = wordCount();
    for (size_t i = 0; i < count && n < limit; i += 2) n += onesIn(words[i], word(i + 1));
    return std::min(n, limit);
}

int BitVector::onesAmongEveryOr(const BitVector& among, std::span<const BitVector* const> every,
                                const BitVector& also, int limit) {
    Lanes folded;
    Block pad;
    int n = 0;
    for (size_t begin = 0; begin < among.wordCount() && n < limit; begin += kBlockWords) {
        fill_lanes(folded, ~uint64_t{0});
        for (const BitVector* v : every) and_into(folded, block_at(v->words, v->wordCount(), begin, pad));
        or_into(folded, block_at(also.words, also.wordCount(), begin, pad));
        and_into(folded, block_at(among.words, among.wordCount(), begin, pad));
        n += ones_of(folded);
    }
    return std::min(n, limit);
}

bool BitVector::anySet() const {
    return std::any_of(words, words + wordCount(), [](uint32_t w) { return w != 0; });
}

int BitVector::nextSet(int from) const {
    if (from < 0) from = 0;
    if (from >= nbits) return -1;
    // Counted once: a word written through `words` could be `nbits` for all
    // the compiler knows.
    const size_t count = wordCount();
    size_t w = static_cast<size_t>(from) >> 5;
    uint32_t bits = words[w] & (~0u << (from & 31));
    while (true) {
        if (bits) return static_cast<int>(w * 32 + static_cast<size_t>(std::countr_zero(bits)));
        if (++w == count) return -1;
        bits = words[w];
    }
}

int BitVector::nextClear(int from) const {
    if (from < 0) from = 0;
    if (from >= nbits) return -1;
    const size_t count = wordCount();
    size_t w = static_cast<size_t>(from) >> 5;
    uint32_t bits = ~words[w] & (~0u << (from & 31));
    while (true) {
        if (bits) {
            const int i = static_cast<int>(w * 32 + static_cast<size_t>(std::countr_zero(bits)));
            return i < nbits ? i : -1;
        }
        if (++w == count) return -1;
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
    if (!(nbits & 31) || !words) return;
    const uint32_t tail = ~0u >> (32 - (nbits & 31));
    // A tail already clear stays shared.
    if (words[wordCount() - 1] & ~tail) own()[wordCount() - 1] &= tail;
}

bool BitArray::widenFor(int newSize) {
    resize(newSize);
    return true;
}

int BitVector::route(CvStream& stream) {
    if (stream.encoding()) {
        if (!stream.count_within_limit(static_cast<long>(wordCount()), "bit array")) return 0;
        int n = nbits;
        if (!stream.route(n)) return 0;
        for (size_t i = 0; i < wordCount(); ++i) {
            unsigned int u = words[i];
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
    uint32_t* decoded = allocate(fresh.size());
    if (decoded) std::memcpy(decoded, fresh.data(), fresh.size() * sizeof(uint32_t));
    replaceWords(decoded);
    nbits = n;
    clearTail();  // a peer's stray bits past the size must not count
    return 1;
}
