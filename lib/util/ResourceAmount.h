#ifndef CV_UTIL_RESOURCEAMOUNT_H
#define CV_UTIL_RESOURCEAMOUNT_H

#include "util/SpaceValues.h"
#include "util/Vector.h"
#include "util/VirtualSpaces.h"
#include "util/string.h"

// One countable resource over the scheduler's time line: the amount now, the
// amount planned for each virtual space (kept sparsely: only the spaces where
// it changes hold a value of their own, see SpaceValues),
// the amount the step under consideration requires, and whether the amount
// counts what is free or what is used.
//
// Sums and differences wrap in the amount's own type (32-bit signed for int,
// 64-bit unsigned for unsigned long). Built for T = int and unsigned long.
template <class T>
class ResourceAmount {
public:
    enum _amount_connotation { FREE_CONNOTATION = 0, USED_CONNOTATION = 1 };

    explicit ResourceAmount(_amount_connotation connotation = FREE_CONNOTATION);
    ResourceAmount(const ResourceAmount& other);
    virtual ~ResourceAmount() = default;

    virtual ResourceAmount& operator=(const ResourceAmount& other);
    // "cVS:<current> Real:<real> Req:<requirement>" and " V<slot>:<amount>"
    // for every space in use, in time order.
    virtual operator string() const;

    // Does `amount` fit within `limit` in every space from the current to the
    // last interfering one? For a used amount `limit` is the most allowed, for
    // a free one the least that must be left. `failing_space` is the first
    // space that does not fit, -1 when all do.
    virtual bool testVirtual(const T& amount, const T& limit) const;
    virtual bool testVirtual(const T& amount, const T& limit, int& failing_space) const;

    virtual T getReal() const { return amountReal; }
    // The amount that holds over the spaces from the current to the last
    // interfering one (least free, most used).
    virtual T getVirtual() const;
    virtual T getVirtual(const int& space) const { return stored(space); }
    virtual T getVirtual(const int& first, const int& last) const;
    // The last space from first to last whose amount is below `bound`; -1
    // when none is. Where the latest such space is wanted, this is one read
    // back from the window's end instead of a halving by window bounds.
    int lastSpaceBelow(int first, int last, const T& bound) const {
        return amountResolved.lastWhere(first, last, [&bound](const T& v) { return v < bound; });
    }
    // See SpaceValues::prefetchHinted: for a caller about to visit several amounts.
    void prefetchVirtual() const { amountResolved.prefetchHinted(); }
    void prefetchVirtualFields() const { amountResolved.prefetchFields(); }
    // The requirement as it may be booked: never below zero for int.
    virtual T getBoundedAmountRequirement() const;
    virtual T getAmountRequirement() const { return amountRequirement; }

    // The real forms change the real amount and every space from 0 to `last`
    // (the last interfering space when not given).
    virtual void increaseReal(const T& amount);
    virtual void increaseReal(const T& amount, const int& last);
    virtual void decreaseReal(const T& amount);
    virtual void decreaseReal(const T& amount, const int& last);
    virtual void setReal(const T& amount);
    virtual void setReal(const T& amount, const int& last);
    // The virtual forms change the spaces from `first` to `last` (the current
    // to the last interfering space when not given).
    virtual void increaseVirtual(const T& amount);
    virtual void increaseVirtual(const T& amount, const int& first, const int& last);
    virtual void decreaseVirtual(const T& amount);
    virtual void decreaseVirtual(const T& amount, const int& first, const int& last);
    // Space v starts again from the amount of the space before it (the real
    // amount for space 0).
    virtual void resetVirtual(const int& space);

    // Giving the requirement back (more free, less used) or taking it.
    virtual void increaseVirtualResourcesByRequirements();
    virtual void decreaseVirtualResourcesByRequirements();
    // What a space that holds `value` holds once the two forms above give
    // the requirement back (`give_back`) or book it, worked out without
    // changing a space: a booking reads its spaces after the change from
    // what it read before. For an amount whose forms are this class's own.
    T afterRequirement(const T& value, bool give_back) const;
    virtual void increaseRealResourcesByRequirements();
    virtual void decreaseRealResourcesByRequirements();

    virtual void resetRequirement() { amountRequirement = 0; }
    virtual void increaseRequirement(const T& amount);
    virtual void decreaseRequirement(const T& amount);
    virtual void setAmountConnotation(const _amount_connotation& connotation) { amountConnotation = connotation; }
    // Smaller of a and b for a free amount, larger for a used one.
    virtual T boundByAmountConnotation(const T& a, const T& b) const;

protected:
    // The amount of space v; a space the map has no entry for reads space 0's.
    T stored(int space) const { return amountResolved.at(space); }
    void store(int space, T value);
    bool fits(T in_space, T amount, T limit) const;
    // getVirtual(first, last) without a virtual call: what both windowed
    // reads answer, the bound folded by the connotation.
    T windowBound(int first, int last) const;

    VirtualSpaces& vs;
    T amountReal;
    SpaceValues<T> amountResolved;
    T amountRequirement;
    _amount_connotation amountConnotation;
};

extern template class ResourceAmount<int>;
extern template class ResourceAmount<unsigned long>;

#endif
