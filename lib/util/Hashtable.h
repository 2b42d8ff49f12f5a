#ifndef CV_UTIL_HASHTABLE_H
#define CV_UTIL_HASHTABLE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/string.h"

// The fixed bucket counts of every table, ascending.
extern const unsigned long primes[];
extern const int num_primes;
// The first bucket count not below n; the largest one for n beyond it.
unsigned long next_prime(unsigned long n);

// h = h * 5 + byte over the text, wrapping in 64 bits.
uint64_t hashText(const char* text);

// Key hashes. A key type without a specialisation cannot be used.
template <class K>
struct hashfunction;

template <>
struct hashfunction<string> {
    uint64_t operator()(const string& key) const { return hashText(key.data()); }
};

template <>
struct hashfunction<int> {
    uint64_t operator()(int key) const { return static_cast<uint64_t>(static_cast<int64_t>(key)); }
};

template <class K, class V>
struct HashNode {
    HashNode(const K& key, const V& value, uint64_t hash) : _key(key), _value(value), _hash(hash) {}
    K _key;
    V _value;
    uint64_t _hash;   // computed once; a resize reuses it
};

// One bucket: its entries in the order they were appended.
template <class K, class V>
using HashBucket = std::list<HashNode<K, V>>;

[[noreturn]] void hashtableBadLoadFactor(double load_factor);

// Separate chaining over a prime-sized array of buckets. Values are stored by
// value; a table of pointers never deletes what they point to. Iteration runs
// by bucket index, then by position in the bucket.
template <class K, class V, class H = hashfunction<K>, class E = std::equal_to<K>>
class Hashtable {
    using Bucket = HashBucket<K, V>;
    using ListPos = typename Bucket::iterator;
    using ConstListPos = typename Bucket::const_iterator;

    template <class Table, class Pos, class Value>
    class basic_iterator {
    public:
        basic_iterator(Pos b, size_t p, Table* h) : _b(b), _p(p), _h(h) {}
        basic_iterator& operator++() {
            if (++_b == _h->_buckets[_p]->end()) skipToNextEntry(_p + 1);
            return *this;
        }
        basic_iterator operator++(int) {
            basic_iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const basic_iterator& o) const { return _p == o._p && _b == o._b; }
        bool operator!=(const basic_iterator& o) const { return !(*this == o); }
        Value& operator*() const { return _b->_value; }
        Value& value() const { return _b->_value; }
        void value(const V& v) const
            requires(!std::is_const_v<Value>)
        {
            _b->_value = v;
        }
        const K& key() const { return _b->_key; }
        // Writable key: the cached hash stays, so a changed key must keep its hash.
        K& nonconst_key() const
            requires(!std::is_const_v<Value>)
        {
            return _b->_key;
        }

    private:
        friend class Hashtable;
        // Stands on the first entry of the first non-empty bucket from p on, or at the end.
        void skipToNextEntry(size_t p) {
            const size_t n = _h->_buckets.size();
            for (; p < n; ++p) {
                Bucket* bucket = _h->_buckets[p];
                if (bucket && !bucket->empty()) {
                    _p = p;
                    _b = bucket->begin();
                    return;
                }
            }
            _p = n;
            _b = _h->_end;
        }

        Pos _b;
        size_t _p;
        Table* _h;
    };

public:
    using iterator = basic_iterator<Hashtable, ListPos, V>;
    using const_iterator = basic_iterator<const Hashtable, ListPos, const V>;

    explicit Hashtable(int size = 19, float load_factor = 0.75f)
        : _buckets(next_prime(size > 0 ? static_cast<unsigned long>(size) : 0), nullptr),
          _count(0),
          _load_factor(load_factor) {
        if (!(load_factor > 0.0f)) hashtableBadLoadFactor(load_factor);
        _max_count = compute_max_count();
        allocateLastBucket();
    }
    Hashtable(const Hashtable&) = delete;
    Hashtable& operator=(const Hashtable&) = delete;

    virtual ~Hashtable() {
        clear();
        for (Bucket* bucket : _buckets) delete bucket;
    }

    // Adds the key, or replaces the value of an equal key. Always 1.
    int insert(const K& key, const V& value) {
        if (_count + 1 >= _max_count) resize(next_prime(bucket_count() + 1));
        const uint64_t h = hash(key);
        Bucket*& bucket = _buckets[bucket_num(h)];
        if (!bucket) bucket = new Bucket;
        for (auto& node : *bucket) {
            if (_equals(node._key, key)) {
                node._value = value;
                return 1;
            }
        }
        bucket->emplace_back(key, value, h);
        ++_count;
        return 1;
    }

    V* find(const K& key) {
        Bucket* bucket = find_bucket(key);
        if (!bucket) return nullptr;
        ListPos pos = find_bucket_iterator(key, bucket);
        return pos == bucket->end() ? nullptr : &pos->_value;
    }
    const V* find(const K& key) const { return const_cast<Hashtable*>(this)->find(key); }

    iterator find_iterator(const K& key) {
        const uint64_t p = bucket_num(hash(key));
        Bucket* bucket = _buckets[p];
        if (!bucket) return end();
        ListPos pos = find_bucket_iterator(key, bucket);
        return pos == bucket->end() ? end() : iterator(pos, p, this);
    }

    bool erase(const K& key) {
        Bucket* bucket = find_bucket(key);
        if (!bucket) return false;
        ListPos pos = find_bucket_iterator(key, bucket);
        if (pos == bucket->end()) return false;
        bucket->erase(pos);
        --_count;
        return true;
    }

    // Removes every entry; the bucket array and the bucket lists stay.
    void clear() {
        for (Bucket* bucket : _buckets)
            if (bucket) bucket->clear();
        _count = 0;
    }

    // Relinks every entry (the same entry, never a copy) into n buckets by
    // its cached hash.
    void resize(unsigned long n) {
        if (n == 0 || n == bucket_count()) return;
        std::vector<Bucket*> fresh(n, nullptr);
        for (Bucket* old : _buckets) {
            if (!old) continue;
            while (!old->empty()) {
                Bucket*& target = fresh[bucket_num(old->front()._hash, n)];
                if (!target) target = new Bucket;
                target->splice(target->end(), *old, old->begin());
            }
        }
        for (Bucket* old : _buckets) delete old;
        _buckets.swap(fresh);
        _max_count = compute_max_count();
        allocateLastBucket();
    }

    size_t size() const { return _count; }
    bool empty() const { return _count == 0; }
    size_t bucket_count() const { return _buckets.size(); }

    void swap(Hashtable& other) {
        _buckets.swap(other._buckets);
        std::swap(_count, other._count);
        std::swap(_load_factor, other._load_factor);
        std::swap(_max_count, other._max_count);
        std::swap(_end, other._end);
    }

    iterator begin() {
        iterator it(_end, 0, this);
        it.skipToNextEntry(0);
        return it;
    }
    iterator end() { return iterator(_end, bucket_count(), this); }
    const_iterator begin() const {
        const_iterator it(_end, 0, this);
        it.skipToNextEntry(0);
        return it;
    }
    const_iterator end() const { return const_iterator(_end, bucket_count(), this); }

    uint64_t hash(const K& key) const { return _hash_function(key); }
    size_t bucket_num(uint64_t h) const { return static_cast<size_t>(h % bucket_count()); }
    static size_t bucket_num(uint64_t h, size_t n) { return static_cast<size_t>(h % n); }
    size_t compute_max_count() const {
        return static_cast<size_t>(static_cast<float>(bucket_count()) * _load_factor);
    }

    // The bucket the key falls into; null when it was never allocated.
    Bucket* find_bucket(const K& key) const { return _buckets[bucket_num(hash(key))]; }
    ListPos find_bucket_iterator(const K& key, Bucket* bucket) const {
        ListPos pos = bucket->begin();
        while (pos != bucket->end() && !_equals(pos->_key, key)) ++pos;
        return pos;
    }

private:
    // The last bucket always exists so that its end position can stand for
    // the end of the whole table.
    void allocateLastBucket() {
        Bucket*& last = _buckets.back();
        if (!last) last = new Bucket;
        _end = last->end();
    }

    std::vector<Bucket*> _buckets;
    size_t _count;
    float _load_factor;
    size_t _max_count;
    H _hash_function;
    E _equals;
    ListPos _end;
};

#endif
