#ifndef CV_UTIL_BITVECTOR_H
#define CV_UTIL_BITVECTOR_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/string.h"

class CvStream;

// A fixed number of bits kept in 32-bit words; every operation works a word
// at a time. Bits past the size are always clear inside the last word, so
// counts and comparisons need no masking.
//
// Copies share the words until one of them writes: the steps of one shape
// take the same vectors from the vector map's build, and at thousands of
// machines each copy would be hundreds of bytes. The words' count of
// holders is atomic, since copies of one vector may live under different
// locks; one vector is still not to be written while another thread reads it.
class BitVector {
public:
    explicit BitVector(int size = 0, int value = 0);
    BitVector(const BitVector& o) noexcept : words(o.words), nbits(o.nbits) { hold(); }
    BitVector(BitVector&& o) noexcept : words(o.words), nbits(o.nbits) {
        o.words = nullptr;
        o.nbits = 0;
    }
    BitVector& operator=(const BitVector& o) noexcept;
    BitVector& operator=(BitVector&& o) noexcept;
    virtual ~BitVector() { letGo(); }

    // The stream form: the number of bits (XDR int), then the words from
    // the lowest bits up (XDR unsigned ints, bit i is bit i % 32 of word
    // i / 32). A word count above the stream's vector_limit() is refused
    // before anything is allocated; a failed decode leaves the bits as they
    // were. Freeing transfers nothing.
    virtual int route(CvStream& stream);

    int size() const { return nbits; }
    // Keeps the bits below the new size; new bits are clear.
    void resize(int newSize);

    bool test(int i) const {
        return i >= 0 && i < nbits && (words[static_cast<unsigned>(i) >> 5] >> (i & 31) & 1u) != 0;
    }
    bool operator[](int i) const { return test(i); }
    // Setting a bit outside the vector is fatal (a BitArray grows instead);
    // clearing one is a no-op, since it reads as clear anyway.
    // Setting a set bit or clearing a clear one leaves words shared with a
    // copy shared.
    void set(int i) {
        if (i < 0 || (i >= nbits && !widenFor(i + 1))) outOfRange(i);
        const unsigned w = static_cast<unsigned>(i) >> 5;
        if (soleHolder())
            words[w] |= 1u << (i & 31);
        else
            setShared(w, 1u << (i & 31));
    }
    void clear(int i) {
        if (i < 0 || i >= nbits) return;
        const unsigned w = static_cast<unsigned>(i) >> 5;
        if (soleHolder())
            words[w] &= ~(1u << (i & 31));
        else
            clearShared(w, 1u << (i & 31));
    }
    // Every bit clear (value 0) or set (any other value); shared words that
    // hold that already are kept.
    void reset(int value);

    // Combine with another vector bit by bit; the other's missing bits count
    // as clear. Bits beyond this vector's size are dropped (a BitArray grows
    // to take them in).
    BitVector& operator&=(const BitVector& o);
    BitVector& operator|=(const BitVector& o);
    BitVector& operator^=(const BitVector& o);
    // Clears every bit that is set in o.
    BitVector& operator-=(const BitVector& o);
    // Flips every bit of the vector.
    void complement();

    int ones() const;            // number of set bits
    // The set bits counted up to `limit`: their number while it is below,
    // else `limit`; the words past the one that reaches it are not read.
    int onesUpTo(int limit) const;
    // The bits of `among` that are set in every vector of `every` (every
    // bit, when it names none) or in `also`, counted up to `limit` as
    // onesUpTo() counts. No vector is built between: the fold reads a block
    // of words of each at a time, and none past the block that reaches the
    // limit. The vectors may differ in size; missing bits count as clear.
    static int onesAmongEveryOr(const BitVector& among, std::span<const BitVector* const> every,
                                const BitVector& also, int limit);
    bool anySet() const;
    int firstSet() const { return nextSet(0); }
    int nextSet(int from) const; // first set bit at or after from, or -1
    int firstClear() const { return nextClear(0); }
    int nextClear(int from) const;

    bool operator==(const BitVector& o) const;
    bool operator!=(const BitVector& o) const { return !(*this == o); }

    // The set bits as numbers, "[0 3 5 6 7]", and with runs shortened, "[0,3,5-7]".
    string output_vector() const;
    string output_short_vector() const;

    // The bits a word at a time, for a fold of several vectors that builds
    // no vector between: bit i is bit i % 32 of word i / 32 (the stream's
    // form), and a word past the vector reads clear.
    size_t wordCount() const { return nbits > 0 ? (static_cast<size_t>(nbits) + 31) / 32 : 0; }
    uint32_t word(size_t w) const { return w < wordCount() ? words[w] : 0u; }
    // The set bits of a pair of words, summed in parallel over pairs,
    // nibbles and bytes of the 64 bits. Built for any x86-64, the compiler
    // has no population-count instruction to use and std::popcount becomes
    // a library call per word that counts a byte at a time.
    static int onesIn(uint32_t low, uint32_t high) {
        uint64_t x = uint64_t{low} | uint64_t{high} << 32;
        x -= (x >> 1) & 0x5555555555555555u;
        x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
        x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fu;
        return static_cast<int>((x * 0x0101010101010101u) >> 56);
    }

protected:
    // Called to make room for `newSize` bits; answers whether it did.
    virtual bool widenFor(int newSize) { return false; }

private:
    [[noreturn]] void outOfRange(int i) const;
    void clearTail();

    // The words follow their holders' count in one block; `words` points at
    // the first word, null while the vector has none.
    using Holders = std::atomic<uint32_t>;
    static Holders& holdersOf(uint32_t* w) { return *reinterpret_cast<Holders*>(w - 1); }
    static uint32_t* allocate(size_t count);
    void hold() const {
        if (words) holdersOf(words).fetch_add(1, std::memory_order_relaxed);
    }
    void letGo() noexcept;
    // Whether no other vector holds the words; soleHolder() only for a
    // vector that has words.
    bool soleHolder() const { return holdersOf(words).load(std::memory_order_acquire) == 1; }
    bool alone() const { return !words || soleHolder(); }
    // Writes of a bit into words another vector holds too.
    void setShared(unsigned w, uint32_t bit);
    void clearShared(unsigned w, uint32_t bit);
    // The words to write, copied first while another vector holds them.
    uint32_t* own() {
        if (!alone()) copyOwn();
        return words;
    }
    void copyOwn();
    // Puts `fresh` (count words of this vector's size) in place of the words.
    void replaceWords(uint32_t* fresh);

    uint32_t* words = nullptr;
    int nbits;
};

// A BitVector that grows: setting a bit past its size, or combining it with
// a longer vector, extends it.
class BitArray : public BitVector {
public:
    explicit BitArray(int size = 0, int value = 0) : BitVector(size, value) {}
    BitArray(const BitVector& o) : BitVector(o) {}
    BitArray& operator=(const BitVector& o) {
        BitVector::operator=(o);
        return *this;
    }
    // Sets the bit of `index`.
    BitArray& operator+=(int index) {
        set(index);
        return *this;
    }

protected:
    bool widenFor(int newSize) override;
};

#endif
