#ifndef CV_UTIL_RESOURCEAMOUNTUNSIGNED_H
#define CV_UTIL_RESOURCEAMOUNTUNSIGNED_H

#include "util/ResourceAmount.h"

// An unsigned amount (T) whose requirement may have been driven below zero
// when read as the signed type S, and whose real decreases never go below 0.
template <class T, class S>
class ResourceAmountUnsigned : public ResourceAmount<T> {
    using Base = ResourceAmount<T>;

public:
    ResourceAmountUnsigned() : Base(Base::USED_CONNOTATION) {}
    explicit ResourceAmountUnsigned(typename Base::_amount_connotation connotation) : Base(connotation) {}

    T getBoundedAmountRequirement() const override {
        return static_cast<S>(this->amountRequirement) < 0 ? T(0) : this->amountRequirement;
    }

    void decreaseReal(const T& amount) override { decreaseReal(amount, this->vs.getLastInterferingVirtualSpace()); }

    // The real amount loses at most what it has; each space loses the same,
    // but never more than it holds itself.
    void decreaseReal(const T& amount, const int& last) override {
        const T d = this->amountReal < amount ? this->amountReal : amount;
        this->amountReal -= d;
        this->amountResolved.change(0, last, [&](T& held) { held = held > d ? held - d : T(0); });
    }
};

#endif
