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

// A fold of several vectors reads them a block of words at a time: loops of
// a fixed count over words nothing else can alias, which the compiler turns
// into vector instructions.
constexpr size_t kBlockWords = 32;
using Block = uint32_t[kBlockWords];

// The block of `count` words that begins at word `begin`: read in place
// where they hold the whole block, else copied into `pad` with the words
// past their end clear.
const uint32_t* block_at(const uint32_t* words, size_t count, size_t begin, Block& pad) {
    if (begin + kBlockWords <= count) return words + begin;
    const size_t have = begin < count ? count - begin : 0;
    if (have) std::copy_n(words + begin, have, pad);
    std::fill(pad + have, pad + kBlockWords, 0u);
    return pad;
}

void and_into(Block& folded, const uint32_t* __restrict other) {
    for (size_t i = 0; i < kBlockWords; ++i) folded[i] &= other[i];
}

void or_into(Block& folded, const uint32_t* __restrict other) {
    for (size_t i = 0; i < kBlockWords; ++i) folded[i] |= other[i];
}

// The set bits of a block. Its words are read in pairs as 64-bit lanes (the
// pair's form in onesIn, as it lies in memory on a little-endian machine),
// each lane's bits summed into its bytes, and the bytes of all the block's
// lanes added up before they are summed across.
static_assert(std::endian::native == std::endian::little, "a pair of words is read as one 64-bit lane");
static_assert(kBlockWords / 2 * 8 < 256, "each lane adds at most 8 to a byte");

int ones_of(const Block& folded) {
    uint64_t bytes = 0;
    for (size_t i = 0; i < kBlockWords; i += 2) {
        uint64_t x;
        std::memcpy(&x, folded + i, sizeof x);
        x -= (x >> 1) & 0x5555555555555555u;
        x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
        bytes += (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fu;
    }
    const uint64_t shorts = (bytes & 0x00ff00ff00ff00ffu) + ((bytes >> 8) & 0x00ff00ff00ff00ffu);
    return static_cast<int>((shorts * 0x0001000100010001u) >> 48);
}

}  // namespace

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the holders' count sits in the word before the first word");

BitVector::BitVector(int size, int value) : words(allocate(wordsFor(size))), nbits(size > 0 ? size : 0) {
    if (words) std::fill(words, words + wordCount(), value ? ~0u : 0u);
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
        if (fresh) std::fill(fresh + kept, fresh + wordsFor(newSize), 0u);
        replaceWords(fresh);
    }
    nbits = newSize;
    clearTail();
}

void BitVector::reset(int value) {
    if (!alone() && (value ? ones() == nbits : !anySet())) return;
    uint32_t* w = own();
    std::fill(w, w + wordCount(), value ? ~0u : 0u);
    clearTail();
}

BitVector& BitVector::operator&=(const BitVector& o) {
    const size_t common = std::min(wordCount(), o.wordCount());
    uint32_t* w = own();
    for (size_t i = 0; i < common; ++i) w[i] &= o.words[i];
    if (w) std::fill(w + common, w + wordCount(), 0u);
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
    Block folded;
    Block pad;
    int n = 0;
    for (size_t begin = 0; begin < among.wordCount() && n < limit; begin += kBlockWords) {
        std::fill(folded, folded + kBlockWords, ~0u);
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
