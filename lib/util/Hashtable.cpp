/*
 * Picks bucket counts and hashes text for the Hashtable template, and reports a load factor its
 * constructor refuses.
 */
#include "util/Hashtable.h"

#include <algorithm>

#include "util/Printer.h"

const unsigned long primes[] = {
    17ul,        47ul,        113ul,       383ul,       743ul,       1583ul,       3191ul,
    6113ul,      12281ul,     24499ul,     49019ul,     98507ul,     190063ul,     394981ul,
    787333ul,    1574393ul,   3148697ul,   6291431ul,   12382907ul,  26165849ul,   50131667ul,
    101131577ul, 203007929ul, 406572913ul, 811482053ul, 1624299623ul, 3246913403ul,
};
const int num_primes = sizeof(primes) / sizeof(primes[0]);

// Binary search, so primes must stay ascending: 19 gives 47, 47 gives itself. At the largest prime
// the answer stops growing, and Hashtable::resize then returns without work.
unsigned long next_prime(unsigned long n) {
    const unsigned long* last = primes + num_primes;
    const unsigned long* p = std::lower_bound(primes, last, n);
    return p == last ? last[-1] : *p;
}

uint64_t hashText(const char* text) {
    uint64_t h = 0;
    if (!text) return h;
    // Read as unsigned, bytes above 127 add positively; "ab" gives 97 * 5 + 98 = 583.
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) h = h * 5 + *p;
    return h;
}

void hashtableBadLoadFactor(double load_factor) {
    cvexcept("Hashtable: load factor %g must be above 0", load_factor);
}
