/*
 * Tracks how much of one resource is there now and in each virtual space, tests whether more would
 * fit, and books or returns a requirement. The requirement is built up on its own and touches no
 * amount until one of the ...ByRequirements methods moves its bounded value into the spaces or the
 * real amount. The connotation decides whether that move adds or subtracts. Default windows are
 * read from the shared VirtualSpaces object at each call, so the current and last interfering
 * space must be set before testing or booking, and stay unchanged between a booking and its
 * return.
 */
#include "util/ResourceAmount.h"

#include <type_traits>

#include "util/AppendDecimal.h"

namespace {

// Arithmetic in the amount's own width, wrapping instead of overflowing.
template <class T>
T wrapAdd(T a, T b) {
    using U = std::make_unsigned_t<T>;
    // Signed overflow is undefined in C++, so the sum is formed unsigned: for int, 2147483647 + 1
    // gives -2147483648.
    return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}

template <class T>
T wrapSub(T a, T b) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
}

}  // namespace

// The initializers rely on vs being declared before amountResolved: the reference is already bound
// when it is passed on.
template <class T>
ResourceAmount<T>::ResourceAmount(_amount_connotation connotation)
    : vs(virtual_spaces()), amountReal(0), amountResolved(vs, T(0)), amountRequirement(0), amountConnotation(connotation) {}

template <class T>
ResourceAmount<T>::ResourceAmount(const ResourceAmount& other)
    : vs(other.vs),
      amountReal(other.amountReal),
      amountResolved(other.amountResolved),
      amountRequirement(other.amountRequirement),
      amountConnotation(other.amountConnotation) {}

template <class T>
ResourceAmount<T>& ResourceAmount<T>::operator=(const ResourceAmount& other) {
    // vs is not assigned, since a reference cannot be rebound: the target stays with the
    // VirtualSpaces it was constructed with.
    amountReal = other.amountReal;
    amountResolved = other.amountResolved;
    amountRequirement = other.amountRequirement;
    amountConnotation = other.amountConnotation;
    return *this;
}

template <class T>
void ResourceAmount<T>::store(int space, T value) {
    amountResolved.change(space, space, [&](T& v) { v = value; });
}

template <class T>
T ResourceAmount<T>::boundByAmountConnotation(const T& a, const T& b) const {
    if (amountConnotation == FREE_CONNOTATION) return a < b ? a : b;
    return a > b ? a : b;
}

template <class T>
bool ResourceAmount<T>::fits(T in_space, T amount, T limit) const {
    // With 6 used, an amount of 3 and a limit of 10, 9 <= 10 fits. With 6 free, an amount of 3 and
    // a limit of 4, 3 >= 4 does not.
    if (amountConnotation == USED_CONNOTATION) return wrapAdd(in_space, amount) <= limit;
    return wrapSub(in_space, amount) >= limit;
}

template <class T>
T ResourceAmount<T>::getVirtual(const int& first, const int& last) const {
    return windowBound(first, last);
}

template <class T>
T ResourceAmount<T>::getVirtual() const {
    return windowBound(vs.getCurrentVirtualSpace(), vs.getLastInterferingVirtualSpace());
}

template <class T>
T ResourceAmount<T>::windowBound(int first, int last) const {
    // The tightest space speaks for the window: amounts 7, 3, 5 give 3 when free and 7 when used.
    if (amountConnotation == FREE_CONNOTATION)
        return amountResolved.fold(first, last, [](const T& a, const T& b) { return a < b ? a : b; });
    return amountResolved.fold(first, last, [](const T& a, const T& b) { return a > b ? a : b; });
}

template <class T>
bool ResourceAmount<T>::testVirtual(const T& amount, const T& limit) const {
    int failing_space;
    return testVirtual(amount, limit, failing_space);
}

template <class T>
bool ResourceAmount<T>::testVirtual(const T& amount, const T& limit, int& failing_space) const {
    // Also serves as the "nothing failed yet" flag that the run callback tests below.
    failing_space = -1;
    const int current = vs.getCurrentVirtualSpace();
    const int last = vs.getLastInterferingVirtualSpace();
    // The current space seeds the running bound, so the walk over the runs starts one space later.
    T r = getVirtual(current);
    if (!fits(r, amount, limit)) {
        failing_space = current;
        return false;
    }
    // Every space of a run leaves the bound where the run's first space
    // left it: the first failing space is the first of the first run that
    // fails.
    amountResolved.forEachRun(current + 1, last, [&](int s, const T& v) {
        // The walk goes on after a failure, so later runs must not overwrite the first failing
        // space.
        if (failing_space >= 0) return;
        // Example for a used amount, with amount 3 and limit 10: the current space holds 5 (8
        // fits), a run from space 4 holds 8 (11 fails), so failing_space becomes 4.
        r = boundByAmountConnotation(r, v);
        if (!fits(r, amount, limit)) failing_space = s;
    });
    return failing_space < 0;
}

template <class T>
T ResourceAmount<T>::getBoundedAmountRequirement() const {
    // A requirement of -4 books as 0. An unsigned T comes back unchanged here;
    // ResourceAmountUnsigned overrides this to treat values that are negative when read as signed
    // as 0.
    if constexpr (std::is_signed_v<T>) return amountRequirement > 0 ? amountRequirement : 0;
    return amountRequirement;
}

template <class T>
void ResourceAmount<T>::increaseReal(const T& amount) {
    // Goes through the virtual two-argument form, so a subclass that overrides that one is
    // honoured here too.
    increaseReal(amount, vs.getLastInterferingVirtualSpace());
}

template <class T>
void ResourceAmount<T>::increaseReal(const T& amount, const int& last) {
    amountReal = wrapAdd(amountReal, amount);
    // Starts at space 0, not at the current space: a real change shifts the spaces before the
    // current one as well, and what is planned on top of the real amount is kept.
    amountResolved.change(0, last, [&](T& v) { v = wrapAdd(v, amount); });
}

template <class T>
void ResourceAmount<T>::decreaseReal(const T& amount) {
    decreaseReal(amount, vs.getLastInterferingVirtualSpace());
}

template <class T>
void ResourceAmount<T>::decreaseReal(const T& amount, const int& last) {
    amountReal = wrapSub(amountReal, amount);
    // Wraps below zero for an unsigned T; ResourceAmountUnsigned replaces this form with one that
    // stops at 0.
    amountResolved.change(0, last, [&](T& v) { v = wrapSub(v, amount); });
}

template <class T>
void ResourceAmount<T>::setReal(const T& amount) {
    setReal(amount, vs.getLastInterferingVirtualSpace());
}

template <class T>
void ResourceAmount<T>::setReal(const T& amount, const int& last) {
    amountReal = amount;
    // Unlike the increase and decrease forms, this overwrites: differences planned between spaces
    // 0 and last are lost.
    amountResolved.change(0, last, [&](T& v) { v = amount; });
}

template <class T>
void ResourceAmount<T>::increaseVirtual(const T& amount) {
    increaseVirtual(amount, vs.getCurrentVirtualSpace(), vs.getLastInterferingVirtualSpace());
}

template <class T>
void ResourceAmount<T>::increaseVirtual(const T& amount, const int& first, const int& last) {
    amountResolved.change(first, last, [&](T& v) { v = wrapAdd(v, amount); });
}

template <class T>
void ResourceAmount<T>::decreaseVirtual(const T& amount) {
    decreaseVirtual(amount, vs.getCurrentVirtualSpace(), vs.getLastInterferingVirtualSpace());
}

template <class T>
void ResourceAmount<T>::decreaseVirtual(const T& amount, const int& first, const int& last) {
    amountResolved.change(first, last, [&](T& v) { v = wrapSub(v, amount); });
}

template <class T>
void ResourceAmount<T>::resetVirtual(const int& space) {
    // Only this one space is rewritten. To restart several in a row, go in ascending order, as
    // each takes over what its predecessor holds at that moment.
    const T from = space == 0 ? amountReal : stored(space - 1);
    store(space, from);
}

// A zero requirement leaves every space as it is: it is not applied, which
// spares the change of the sparse values (two searches and two pins). A
// replay books requirements millions of times a cycle, so the window is
// changed through this class's own forms, without two virtual calls: no
// kind of amount changes its spaces otherwise (ResourceAmountUnsigned
// bounds its requirement and its real decreases only).
template <class T>
void ResourceAmount<T>::increaseVirtualResourcesByRequirements() {
    const T b = getBoundedAmountRequirement();
    if (b == T{}) return;
    const int first = vs.getCurrentVirtualSpace();
    const int last = vs.getLastInterferingVirtualSpace();
    // Returning 4 units raises a free amount by 4 but lowers a used amount by 4.
    if (amountConnotation == FREE_CONNOTATION)
        ResourceAmount::increaseVirtual(b, first, last);
    else
        ResourceAmount::decreaseVirtual(b, first, last);
}

template <class T>
void ResourceAmount<T>::decreaseVirtualResourcesByRequirements() {
    // Must stay the exact mirror of the increase form, and afterRequirement must agree with both,
    // or predicted and stored amounts drift apart.
    const T b = getBoundedAmountRequirement();
    if (b == T{}) return;
    const int first = vs.getCurrentVirtualSpace();
    const int last = vs.getLastInterferingVirtualSpace();
    if (amountConnotation == FREE_CONNOTATION)
        ResourceAmount::decreaseVirtual(b, first, last);
    else
        ResourceAmount::increaseVirtual(b, first, last);
}

template <class T>
T ResourceAmount<T>::afterRequirement(const T& value, bool give_back) const {
    const T b = getBoundedAmountRequirement();
    // True for returning to a free amount and for booking on a used one. Booking 2 on a value of 6
    // thus gives 8 when used and 4 when free.
    const bool adds = give_back == (amountConnotation == FREE_CONNOTATION);
    return adds ? wrapAdd(value, b) : wrapSub(value, b);
}

template <class T>
void ResourceAmount<T>::increaseRealResourcesByRequirements() {
    // The calls below are virtual, unlike those of the virtual-space forms, so a subclass's
    // bounded real decrease takes effect. Such a decrease may remove less than b, so a later
    // increase by b need not restore the old amount.
    const T b = getBoundedAmountRequirement();
    if (amountConnotation == FREE_CONNOTATION)
        increaseReal(b);
    else
        decreaseReal(b);
}

template <class T>
void ResourceAmount<T>::decreaseRealResourcesByRequirements() {
    const T b = getBoundedAmountRequirement();
    if (amountConnotation == FREE_CONNOTATION)
        decreaseReal(b);
    else
        increaseReal(b);
}

template <class T>
void ResourceAmount<T>::increaseRequirement(const T& amount) {
    amountRequirement = wrapAdd(amountRequirement, amount);
}

template <class T>
void ResourceAmount<T>::decreaseRequirement(const T& amount) {
    // The raw value may drop below zero and is kept that way, since bounding happens only on
    // reading. From 2, taking 5 leaves -3, which books as 0; adding 4 then gives 1, not 4.
    amountRequirement = wrapSub(amountRequirement, amount);
}

template <class T>
ResourceAmount<T>::operator string() const {
    string out("cVS:");
    append_decimal(out, vs.getCurrentVirtualSpace());
    out += " Real:";
    append_decimal(out, amountReal);
    out += " Req:";
    // Prints the raw requirement, which can be negative for int even though 0 would be booked.
    append_decimal(out, amountRequirement);
    for (int v = 0; v < vs.getNumberVirtualSpaces(); v++) {
        out += " V";
        // The label is the slot that vsMap gives for space v, while the amount is looked up by v
        // itself, so labels need not ascend.
        append_decimal(out, vs.vsMap(v));
        out += ":";
        append_decimal(out, stored(v));
    }
    return out;
}

// The member definitions live in this source file and the header declares these two instantiations
// extern, so using another T needs its own line here to link.
template class ResourceAmount<int>;
template class ResourceAmount<unsigned long>;
