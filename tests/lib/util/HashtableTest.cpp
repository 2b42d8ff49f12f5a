/*
 * Pins the exact behaviour of Hashtable: hash values, bucket numbers, growth points and iteration
 * order. A key's hash modulo the bucket count picks its bucket, and bucket counts come from a
 * fixed list of primes, so most expectations here are worked numbers that change if the hash, the
 * prime list or the load factor does. Iteration order follows from the same arithmetic, and
 * keysInOrder exposes it to the tests. The remaining tests cover lookups that miss, ownership of
 * pointed-to values, keys with equal hashes, and swapping.
 */
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <vector>

#include "util/Hashtable.h"
#include "util/string.h"

namespace {

// An adapter stand-in: hashed by its name, compared by identity.
struct NamedThing {
    string name;
};

}  // namespace

// An explicit specialization has to sit in a namespace enclosing its template, so the anonymous
// namespace is closed around it. It must also come before the first use of a table keyed by
// NamedThing*.
template <>
struct hashfunction<NamedThing*> {
    // The hash reads the name through the pointer, so a name must not change while its object is a
    // key, or lookups would go to another bucket.
    uint64_t operator()(NamedThing* const& t) const { return hashText(t->name.data()); }
};

namespace {

std::vector<int> keysInOrder(Hashtable<int, int>& t) {
    std::vector<int> keys;
    for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(HashtableHash, WorkedValuesAndBuckets) {
    Hashtable<string, int> byName;
    Hashtable<int, int> byNumber;
    ASSERT_EQ(byName.bucket_count(), 47u);
    struct TextCase {
        const char* key;
        uint64_t hash;
        size_t bucket;
    };
    // Each step multiplies the sum by 5 and adds the byte: "abc" gives (97 * 5 + 98) * 5 + 99 =
    // 3014, and 3014 % 47 = 6.
    const TextCase texts[] = {{"abc", 3014, 6}, {"", 0, 0}, {"a", 97, 3}};
    for (const TextCase& c : texts) {
        EXPECT_EQ(byName.hash(string(c.key)), c.hash) << c.key;
        EXPECT_EQ(byName.bucket_num(byName.hash(string(c.key))), c.bucket) << c.key;
    }
    // Bytes count as unsigned, and the sum wraps in 64 bits.
    EXPECT_EQ(hashText("\xff"), 255u);
    uint64_t wrapped = 0;
    for (int i = 0; i < 40; ++i) wrapped = wrapped * 5 + 'z';
    EXPECT_EQ(hashText(std::string(40, 'z').c_str()), wrapped);

    // A negative int is widened to 64 bits before the modulo, so -1 becomes 2^64 - 1, whose
    // remainder by 47 is 24.
    EXPECT_EQ(byNumber.hash(-1), 18446744073709551615ull);
    EXPECT_EQ(byNumber.bucket_num(byNumber.hash(-1)), 24u);
    EXPECT_EQ(byNumber.bucket_num(byNumber.hash(100)), 6u);
}

TEST(HashtablePrimes, NextPrime) {
    // The result is the smallest listed prime not below the request, so 18 skips to 47. Requests
    // above the largest entry get that entry, which is then smaller than what was asked for.
    const unsigned long cases[][2] = {
        {0, 17}, {17, 17}, {18, 47}, {19, 47}, {48, 113}, {3246913403ul, 3246913403ul},
        {3246913404ul, 3246913403ul}, {ULONG_MAX, 3246913403ul},
    };
    for (const auto& c : cases) EXPECT_EQ(next_prime(c[0]), c[1]) << c[0];
    EXPECT_EQ(num_primes, 27);
}

TEST(HashtableGrowth, ResizesBeforeTheInsertionThatReachesTheLimit) {
    Hashtable<int, int> t(19, 0.75f);
    struct Step {
        int entriesBefore;   // the insertion that finds this many entries...
        size_t buckets;      // ...leaves this many buckets
    };
    // The limit is buckets * 0.75 cut to an integer: 47 gives 35, so the insertion that finds 34
    // entries would reach it and grows the table first. Likewise 113 gives 84, and finding 83
    // triggers the growth to 383.
    const Step steps[] = {{0, 47}, {33, 47}, {34, 113}, {82, 113}, {83, 383}, {285, 383}, {286, 743},
                          {555, 743}, {556, 1583}, {1185, 1583}, {1186, 3191}, {2392, 6113}};
    // Keys are consecutive from 0, so inserting key n finds exactly n entries; each step therefore
    // stops right after the insertion it describes.
    int next = 0;
    for (const Step& s : steps) {
        while (next <= s.entriesBefore) t.insert(next, next * 2), ++next;
        EXPECT_EQ(t.bucket_count(), s.buckets) << "after the insertion that found " << s.entriesBefore;
    }
    EXPECT_EQ(t.size(), static_cast<size_t>(next));
    for (int k = 0; k < next; ++k) {
        const int* v = t.find(k);
        ASSERT_NE(v, nullptr) << k;
        EXPECT_EQ(*v, k * 2);
    }
}

TEST(HashtableGrowth, ReplacingAValueCanStillResize) {
    Hashtable<int, int> t;
    for (int k = 0; k < 34; ++k) t.insert(k, k);
    ASSERT_EQ(t.bucket_count(), 47u);
    // Key 5 is already present, so the size stays 34, yet the table grows: the limit is checked as
    // if the insertion added an entry.
    EXPECT_EQ(t.insert(5, 500), 1);
    EXPECT_EQ(t.size(), 34u);
    EXPECT_EQ(t.bucket_count(), 113u);
    EXPECT_EQ(*t.find(5), 500);
}

TEST(HashtableOrder, ByBucketThenByPositionAndKeptThroughResize) {
    Hashtable<int, int> t;
    // 10625, 3 and 5314 share a bucket at 47 and at 113 buckets (47 * 113 = 5311).
    for (int k : {48, 10625, 2, 1, 3, 5314, 95}) t.insert(k, 0);
    // Modulo 47, the keys 48, 1 and 95 all land in bucket 1 and keep their insertion order there.
    // At 113 buckets, 48 and 95 move to buckets of their own, behind bucket 3.
    EXPECT_EQ(keysInOrder(t), (std::vector<int>{48, 1, 95, 2, 10625, 3, 5314}));
    t.resize(113);
    EXPECT_EQ(t.bucket_count(), 113u);
    EXPECT_EQ(keysInOrder(t), (std::vector<int>{1, 2, 10625, 3, 5314, 48, 95}));
    EXPECT_EQ(t.size(), 7u);

    t.erase(3);
    EXPECT_EQ(keysInOrder(t), (std::vector<int>{1, 2, 10625, 5314, 48, 95}));
    auto it = t.begin();
    auto old = it++;
    EXPECT_EQ(old.key(), 1);
    EXPECT_EQ(it.key(), 2);
}

TEST(HashtableLookup, MissingKeysAllocateNothing) {
    Hashtable<string, int> t;
    t.insert(string("abc"), 1);
    // "b" hashes to 98, bucket 4, which nothing has used yet. The same check after find and erase
    // shows that neither allocated it.
    EXPECT_EQ(t.find_bucket(string("b")), nullptr);
    EXPECT_EQ(t.find(string("b")), nullptr);
    EXPECT_FALSE(t.erase(string("b")));
    EXPECT_EQ(t.find_bucket(string("b")), nullptr);
    EXPECT_TRUE(t.find_iterator(string("b")) == t.end());
    EXPECT_EQ(t.find(string("abcd")), nullptr);   // bucket allocated, key absent

    auto it = t.find_iterator(string("abc"));
    ASSERT_TRUE(it != t.end());
    it.value(7);
    EXPECT_EQ(*t.find(string("abc")), 7);
    EXPECT_TRUE(t.erase(string("abc")));
    EXPECT_EQ(t.size(), 0u);
    EXPECT_TRUE(t.empty());
}

TEST(HashtableLookup, EmptyTableIteratesNothing) {
    Hashtable<string, int> t;
    EXPECT_TRUE(t.begin() == t.end());
    const Hashtable<string, int>& c = t;
    EXPECT_TRUE(c.begin() == c.end());
    t.insert(string("x"), 1);
    t.clear();
    EXPECT_TRUE(t.begin() == t.end());
    EXPECT_EQ(t.bucket_count(), 47u);
}

struct Counted {
    static int destroyed;
    ~Counted() { ++destroyed; }
};
int Counted::destroyed = 0;

TEST(HashtableOwnership, PointedToObjectsOutliveClearAndDestruction) {
    Counted objects[3];
    Counted::destroyed = 0;
    {
        Hashtable<int, Counted*> t;
        for (int k = 0; k < 3; ++k) t.insert(k, &objects[k]);
        t.clear();
        // Inserting the same pointers again after clear relies on the table never having deleted
        // them.
        for (int k = 0; k < 3; ++k) t.insert(k, &objects[k]);
    }
    // Must stay inside the lifetime of the array: the table is gone by now, but the objects
    // themselves are destroyed only when the test returns.
    EXPECT_EQ(Counted::destroyed, 0);
}

TEST(HashtableKeys, SameNameDifferentIdentityAreTwoKeys) {
    NamedThing one{string("en0")}, two{string("en0")};
    Hashtable<NamedThing*, int> t;
    t.insert(&one, 1);
    t.insert(&two, 2);
    EXPECT_EQ(t.size(), 2u);
    // Equal names give equal hashes and thus one bucket; the two entries stay apart because keys
    // are compared as pointers.
    EXPECT_EQ(t.find_bucket(&one), t.find_bucket(&two));
    EXPECT_EQ(*t.find(&one), 1);
    EXPECT_EQ(*t.find(&two), 2);
}

TEST(HashtableKeys, ManyStringKeysSurviveGrowthAndErase) {
    Hashtable<string, string> t;
    for (int i = 0; i < 2000; ++i) {
        string key;
        key.sprintf("machine%04d.cluster.example", i);
        t.insert(key, key + " value");
    }
    EXPECT_EQ(t.size(), 2000u);
    // 3191 buckets allow 2393 entries, so 2000 keys fit without another growth.
    EXPECT_EQ(t.bucket_count(), 3191u);
    for (int i = 0; i < 2000; i += 2) {
        string key;
        key.sprintf("machine%04d.cluster.example", i);
        EXPECT_TRUE(t.erase(key));
    }
    std::set<std::string> seen;
    for (auto it = t.begin(); it != t.end(); ++it) {
        EXPECT_EQ(*it, it.key() + " value");
        seen.insert(it.key().data());
    }
    // The set counts distinct keys, so a surviving key that iteration missed would leave fewer
    // than 1000.
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_EQ(t.size(), 1000u);
}

TEST(HashtableSwap, ExchangesWholeTables) {
    Hashtable<int, int> small;
    Hashtable<int, int> big;
    small.insert(1, 10);
    for (int k = 0; k < 50; ++k) big.insert(k, k);
    small.swap(big);
    EXPECT_EQ(small.size(), 50u);
    // The bucket count travels with the contents: 50 insertions had already grown the big table
    // past 47.
    EXPECT_EQ(small.bucket_count(), 113u);
    EXPECT_EQ(big.size(), 1u);
    EXPECT_EQ(big.bucket_count(), 47u);
    EXPECT_EQ(keysInOrder(big), std::vector<int>{1});
    EXPECT_EQ(keysInOrder(small).size(), 50u);
    EXPECT_EQ(small.compute_max_count(), 84u);
}

TEST(HashtableDeath, NonPositiveLoadFactorIsRefused) {
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_DEATH((Hashtable<int, int>(19, 0.0f)), "load factor 0 must be above 0");
}

}  // namespace
