#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "util/BitVector.h"

namespace {

BitVector bitsOf(int size, std::initializer_list<int> set) {
    BitVector v(size, 0);
    for (int i : set) v.set(i);
    return v;
}

std::vector<int> setBits(const BitVector& v) {
    std::vector<int> out;
    for (int i = v.firstSet(); i >= 0; i = v.nextSet(i + 1)) out.push_back(i);
    return out;
}

TEST(BitVectorBits, SetTestAndClearAcrossWordBoundaries) {
    BitVector v(70, 0);
    const int edges[] = {0, 31, 32, 63, 64, 69};
    for (int i : edges) v.set(i);
    for (int i = 0; i < 70; ++i) {
        const bool expected = i == 0 || i == 31 || i == 32 || i == 63 || i == 64 || i == 69;
        EXPECT_EQ(v.test(i), expected) << i;
        EXPECT_EQ(v[i], expected) << i;
    }
    EXPECT_FALSE(v.test(70));
    EXPECT_FALSE(v.test(-1));
    EXPECT_EQ(v.ones(), 6);
    EXPECT_EQ(setBits(v), (std::vector<int>{0, 31, 32, 63, 64, 69}));
    EXPECT_EQ(v.nextSet(33), 63);
    EXPECT_EQ(v.nextSet(70), -1);
    EXPECT_EQ(v.firstClear(), 1);
    EXPECT_EQ(v.nextClear(31), 33);
    v.clear(31);
    v.clear(500);   // outside: reads as clear already
    EXPECT_EQ(v.ones(), 5);
    EXPECT_EQ(v.size(), 70);
}

TEST(BitVectorBits, WholeVectorOperationsRespectTheSize) {
    struct Case {
        int size;
        int value;
        int ones;
        int firstClear;
    };
    // Vectors of many words are filled many bytes at a time: every word of
    // them, and no bit past the size, must hold the value.
    const Case cases[] = {{0, 1, 0, -1},   {1, 1, 1, -1},       {32, 1, 32, -1},  {33, 1, 33, -1},      {70, 0, 0, 0},
                          {70, 1, 70, -1}, {2017, 1, 2017, -1}, {10000, 0, 0, 0}, {10000, 1, 10000, -1}};
    for (const Case& c : cases) {
        BitVector v(c.size, c.value);
        EXPECT_EQ(v.ones(), c.ones) << c.size;
        EXPECT_EQ(v.firstClear(), c.firstClear) << c.size;
        EXPECT_EQ(v.anySet(), c.ones > 0) << c.size;
        v.complement();
        EXPECT_EQ(v.ones(), c.size - c.ones) << c.size;
        v.reset(0);
        EXPECT_EQ(v.ones(), 0) << c.size;
        v.reset(1);
        EXPECT_EQ(v.ones(), c.size) << c.size;
    }
}

// Each bit of the vector, read back from its words as a fold reads them,
// and a word past the end read clear.
void expectWordsHoldTheBits(const BitVector& v, const std::string& what) {
    for (int i = 0; i < v.size(); ++i)
        ASSERT_EQ((v.word(static_cast<size_t>(i) / 32) >> (i % 32) & 1u) != 0, v.test(i)) << what << ", bit " << i;
    EXPECT_EQ(v.wordCount(), (static_cast<size_t>(v.size()) + 31) / 32) << what;
    EXPECT_EQ(v.word(v.wordCount()), 0u) << what;
    EXPECT_EQ(v.word(v.wordCount() + 1), 0u) << what;
}

// The count of the words in pairs, as a fold counts them.
int onesByPairs(const BitVector& v) {
    int ones = 0;
    for (size_t w = 0; w < v.wordCount(); w += 2) ones += BitVector::onesIn(v.word(w), v.word(w + 1));
    return ones;
}

// The counts fold two words at a time: vectors of an odd number of words,
// and bits at either half of a pair, must each be counted once; a count
// stopped at a bound gives the bound once the bits reach it, and the
// whole count below it.
TEST(BitVectorBits, OnesCountsEveryBitOnceWhateverTheLength) {
    const int sizes[] = {0, 1, 31, 32, 33, 63, 64, 65, 95, 96, 97, 127, 128, 129, 2000, 2017, 10000};
    struct Pattern {
        const char* what;
        std::function<bool(int i, int size)> set;
    };
    const Pattern patterns[] = {
        {"every bit", [](int, int) { return true; }},
        {"every third bit", [](int i, int) { return i % 3 == 0; }},
        {"the last bit", [](int i, int size) { return i == size - 1; }},
        {"the top bit of each word", [](int i, int) { return i % 32 == 31; }},
        {"the lowest bit of each odd word", [](int i, int) { return i % 64 == 32; }},
    };
    for (int size : sizes) {
        for (const Pattern& p : patterns) {
            BitVector v(size, 0);
            int expected = 0;
            for (int i = 0; i < size; ++i)
                if (p.set(i, size)) {
                    v.set(i);
                    ++expected;
                }
            const std::string what = std::string(p.what) + ", " + std::to_string(size) + " bits";
            EXPECT_EQ(v.ones(), expected) << what;
            expectWordsHoldTheBits(v, what);
            EXPECT_EQ(onesByPairs(v), expected) << what;
            for (int limit : {0, 1, 2, expected / 2, expected - 1, expected, expected + 1, size + 1,
                              std::numeric_limits<int>::max()}) {
                if (limit < 0) continue;
                EXPECT_EQ(v.onesUpTo(limit), std::min(expected, limit)) << what << ", up to " << limit;
            }
            v.complement();
            EXPECT_EQ(v.ones(), size - expected) << what << " complemented";
            expectWordsHoldTheBits(v, what + " complemented");
            EXPECT_EQ(onesByPairs(v), size - expected) << what << " complemented";
            EXPECT_EQ(v.onesUpTo(size - expected), size - expected) << what << " complemented";
        }
    }
}

TEST(BitVectorBits, ResizeKeepsLowBitsAndNewBitsAreClear) {
    BitVector v(70, 1);
    v.resize(33);
    EXPECT_EQ(v.ones(), 33);
    v.resize(70);
    EXPECT_EQ(v.ones(), 33);
    EXPECT_EQ(v.nextClear(0), 33);
    EXPECT_FALSE(v.test(40));
    // Grown to many more words than it kept: none of the new ones is set.
    v.resize(10000);
    EXPECT_EQ(v.ones(), 33);
    EXPECT_EQ(v.nextSet(33), -1);
    v.resize(0);
    EXPECT_EQ(v.size(), 0);
    EXPECT_EQ(v.firstSet(), -1);
}

TEST(BitVectorCombine, AndOrXorMinusOverDifferentSizes) {
    const BitVector left = bitsOf(70, {0, 31, 32, 64, 69});
    const BitVector right = bitsOf(40, {0, 32, 33, 39});
    struct Case {
        const char* name;
        BitVector (*op)(BitVector, const BitVector&);
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"and", [](BitVector a, const BitVector& b) { return a &= b; }, {0, 32}},
        {"or", [](BitVector a, const BitVector& b) { return a |= b; }, {0, 31, 32, 33, 39, 64, 69}},
        {"xor", [](BitVector a, const BitVector& b) { return a ^= b; }, {31, 33, 39, 64, 69}},
        {"minus", [](BitVector a, const BitVector& b) { return a -= b; }, {31, 64, 69}},
    };
    for (const Case& c : cases) {
        BitVector result = c.op(left, right);
        EXPECT_EQ(setBits(result), c.expected) << c.name;
        EXPECT_EQ(result.size(), 70) << c.name;
    }
    // A fixed vector drops the longer operand's bits beyond its own size.
    BitVector shortOne = right;
    shortOne |= left;
    EXPECT_EQ(shortOne.size(), 40);
    EXPECT_EQ(setBits(shortOne), (std::vector<int>{0, 31, 32, 33, 39}));
    shortOne ^= left;
    EXPECT_EQ(setBits(shortOne), (std::vector<int>{33, 39}));
}

// A vector of `size` bits, each set with a chance of `eighths` / 8 from a
// sequence of its own for each seed: runs of set and clear bits that end
// anywhere in a word.
BitVector patterned(int size, uint32_t seed, uint32_t eighths) {
    BitVector v(size, 0);
    uint32_t x = seed * 2654435761u + 1u;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        if ((x >> 16) % 8 < eighths) v.set(i);
    }
    return v;
}

// The fold bit by bit: the bits of `among` set in `also` or in every vector
// of `every`.
int plainAmongEveryOr(const BitVector& among, const std::vector<const BitVector*>& every, const BitVector& also) {
    int ones = 0;
    for (int i = 0; i < among.size(); ++i) {
        const bool inEvery = std::all_of(every.begin(), every.end(), [i](const BitVector* v) { return v->test(i); });
        if (among.test(i) && (inEvery || also.test(i))) ++ones;
    }
    return ones;
}

// The fold of several vectors reads them a block of words at a time: a
// vector that ends inside a word or a block or at its edge, and others
// shorter or longer than `among`, must each count as their bits do; a count
// stopped at a bound gives the bound once the bits reach it. Blocks whose
// every bit is set give each byte of the count its largest sum, and a bit
// clear in one set only must drop out wherever it lies in a lane.
TEST(BitVectorCombine, OnesAmongEveryOrCountsAsTheBitsDo) {
    const int sizes[] = {0, 31, 32, 33, 63, 64, 65, 2048, 2049, 10000};
    const BitVector none;
    for (int size : sizes) {
        for (int other : {size, size / 2, size + 40}) {
            const BitVector among = patterned(size, 1, 6);
            const BitVector a = patterned(other, 2, 6);
            const BitVector b = patterned(other, 3, 7);
            const BitVector c = patterned(size, 4, 5);
            const BitVector also = patterned(other, 5, 1);
            const BitVector all(other, 1);
            const BitVector whole(size, 1);
            BitVector holed(other, 1);
            for (int i = 0; i < other; i += 37) holed.clear(i);
            struct Fold {
                const char* what;
                const BitVector& among;
                std::vector<const BitVector*> every;
                const BitVector& also;
            };
            const Fold folds[] = {
                {"no set", among, {}, also},
                {"one set", among, {&a}, also},
                {"three sets", among, {&a, &b, &c}, also},
                {"three sets, none also", among, {&a, &b, &c}, none},
                {"three sets, all also", among, {&a, &b, &c}, all},
                {"a set twice", among, {&b, &b}, none},
                {"every bit of every set", whole, {&all, &all, &all}, none},
                {"every bit but one in 37", whole, {&all, &holed, &all}, none},
            };
            for (const Fold& f : folds) {
                const int expected = plainAmongEveryOr(f.among, f.every, f.also);
                const std::string what = std::string(f.what) + ", " + std::to_string(size) + " bits among " +
                                         std::to_string(other) + " bits";
                for (int limit : {0, 1, expected - 1, expected, expected + 1, std::numeric_limits<int>::max()}) {
                    if (limit < 0) continue;
                    EXPECT_EQ(BitVector::onesAmongEveryOr(f.among, f.every, f.also, limit), std::min(expected, limit))
                        << what << ", up to " << limit;
                }
            }
        }
    }
}

TEST(BitVectorCompare, EqualityAndText) {
    EXPECT_EQ(bitsOf(40, {1, 33}), bitsOf(40, {1, 33}));
    EXPECT_NE(bitsOf(40, {1, 33}), bitsOf(40, {1}));
    EXPECT_NE(bitsOf(40, {1}), bitsOf(41, {1}));
    const BitVector v = bitsOf(70, {0, 3, 5, 6, 7, 31, 32, 33, 69});
    EXPECT_EQ(v.output_vector(), string("[0 3 5 6 7 31 32 33 69]"));
    EXPECT_EQ(v.output_short_vector(), string("[0,3,5-7,31-33,69]"));
    EXPECT_EQ(BitVector(10, 0).output_vector(), string("[]"));
    EXPECT_EQ(BitVector(10, 1).output_short_vector(), string("[0-9]"));
}

TEST(BitVectorDeath, SettingOutsideAFixedVectorFailsLoudly) {
    BitVector v(32, 0);
    EXPECT_DEATH(v.set(32), "bit 32 is outside a vector of 32 bits");
    EXPECT_DEATH(v.set(-1), "bit -1 is outside");
    BitArray grows(0, 0);
    EXPECT_DEATH(grows.set(-1), "bit -1 is outside");
}

TEST(BitArrayGrowth, SettingPastTheEndAndCombiningGrow) {
    BitArray a(0, 0);
    a += 5;
    a += 100;
    EXPECT_EQ(a.size(), 101);
    EXPECT_EQ(setBits(a), (std::vector<int>{5, 100}));
    BitArray b(32, 0);
    b |= bitsOf(200, {1, 199});
    EXPECT_EQ(b.size(), 200);
    EXPECT_EQ(setBits(b), (std::vector<int>{1, 199}));

    BitVector& asBase = b;
    asBase.set(300);   // grows through the base as well
    EXPECT_EQ(b.size(), 301);

    BitArray copy;
    copy = bitsOf(64, {63});
    EXPECT_EQ(copy.size(), 64);
    EXPECT_TRUE(copy[63]);
}

// Copies share their words until one writes: whichever side writes, the
// other keeps its bits, and the writer gets what a vector of its own would.
TEST(BitVectorCopies, AWriteToOneCopyLeavesTheOtherAsItWas) {
    const std::initializer_list<int> bits = {0, 31, 32, 64, 69};
    const BitVector operand = bitsOf(100, {1, 32, 69, 99});
    struct Case {
        const char* name;
        std::function<void(BitVector&)> write;
    };
    const Case cases[] = {
        {"set", [](BitVector& v) { v.set(5); }},
        {"clear", [](BitVector& v) { v.clear(31); }},
        {"set, already set", [](BitVector& v) { v.set(32); }},
        {"clear, already clear", [](BitVector& v) { v.clear(33); }},
        {"reset to 0", [](BitVector& v) { v.reset(0); }},
        {"reset to 1", [](BitVector& v) { v.reset(1); }},
        {"complement", [](BitVector& v) { v.complement(); }},
        {"resize down", [](BitVector& v) { v.resize(40); }},
        {"resize in the last word", [](BitVector& v) { v.resize(65); }},
        {"resize up", [](BitVector& v) { v.resize(200); }},
        {"and", [&operand](BitVector& v) { v &= operand; }},
        {"or", [&operand](BitVector& v) { v |= operand; }},
        {"xor", [&operand](BitVector& v) { v ^= operand; }},
        {"minus", [&operand](BitVector& v) { v -= operand; }},
        {"assigned", [&operand](BitVector& v) { v = operand; }},
    };
    for (const Case& c : cases) {
        BitVector alone = bitsOf(70, bits);
        c.write(alone);
        for (bool writeTheCopy : {true, false}) {
            BitVector source = bitsOf(70, bits);
            BitVector copy = source;
            BitVector& written = writeTheCopy ? copy : source;
            const BitVector& kept = writeTheCopy ? source : copy;
            c.write(written);
            EXPECT_EQ(written, alone) << c.name << (writeTheCopy ? ", the copy written" : ", the source written");
            EXPECT_EQ(setBits(written), setBits(alone)) << c.name;
            EXPECT_EQ(kept, bitsOf(70, bits)) << c.name << (writeTheCopy ? ", the source kept" : ", the copy kept");
        }
    }
}

TEST(BitVectorCopies, AssignedAndMovedVectorsHoldTheirSourcesBits) {
    const BitVector source = bitsOf(70, {3, 40});
    BitVector assigned(500, 1);
    assigned = source;
    BitVector chain = assigned;
    BitVector moved = std::move(chain);
    EXPECT_EQ(chain.size(), 0);
    EXPECT_EQ(chain.firstSet(), -1);
    for (const BitVector* v : {&assigned, &moved}) {
        EXPECT_EQ(v->size(), 70);
        EXPECT_EQ(setBits(*v), (std::vector<int>{3, 40}));
    }
    moved.set(41);
    assigned.clear(3);
    EXPECT_EQ(setBits(source), (std::vector<int>{3, 40}));
    EXPECT_EQ(setBits(assigned), (std::vector<int>{40}));
    EXPECT_EQ(setBits(moved), (std::vector<int>{3, 40, 41}));
    const BitVector& itself = assigned;
    assigned = itself;
    EXPECT_EQ(setBits(assigned), (std::vector<int>{40}));
}

TEST(BitVectorCopies, AResetToWhatACopyHoldsKeepsItsSourceApart) {
    for (int value : {0, 1}) {
        const BitVector filled(70, value);
        BitVector copy = filled;
        copy.reset(value);
        EXPECT_EQ(copy, filled) << value;
        if (value)
            copy.clear(7);
        else
            copy.set(7);
        EXPECT_EQ(filled.test(7), value == 1) << value;
        EXPECT_EQ(filled.ones(), value ? 70 : 0) << value;
        EXPECT_EQ(copy.test(7), value == 0) << value;
    }
}

// Copies of one vector made and written on several threads at once, as the
// steps of one shape take a kept vector map under their own locks: each
// keeps its own bits and the source keeps its own (a count of holders that
// lost an update frees the words under a live copy).
TEST(BitVectorCopies, CopiesMadeAndWrittenOnSeveralThreadsKeepTheirBits) {
    const BitVector source = bitsOf(1000, {0, 500, 999});
    const int threads = 4;
    std::vector<int> wrong(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&source, &wrong, t] {
            for (int round = 0; round < 2000; ++round) {
                BitVector copy = source;
                BitVector kept = copy;
                copy.set(100 + t);
                if (!copy.test(100 + t) || !copy.test(500) || kept.test(100 + t) || kept.ones() != 3) ++wrong[t];
            }
        });
    }
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(wrong, std::vector<int>(threads, 0));
    EXPECT_EQ(setBits(source), (std::vector<int>{0, 500, 999}));
}

}  // namespace
