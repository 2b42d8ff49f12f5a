#include "util/ResourceAmountDiscrete.h"

namespace {

void growTo(BitArray& set, int n) {
    if (set.size() < n) set.resize(n);
}

}  // namespace

ResourceAmountDiscrete::ResourceAmountDiscrete()
    : vs(virtual_spaces()), amountReal(0, 0), amountResolved(2, 3), amountRequirement(0, 0) {}

template <class Change>
void ResourceAmountDiscrete::forSpaces(int first, int last, Change change) {
    for (int s = first; s <= last; s++) change(amountResolved[vs.mappedSlot(s)]);
}

const BitArray& ResourceAmountDiscrete::getVirtual(int space) const {
    const int slot = vs.vsMap(space);
    if (slot < 0 || slot >= amountResolved.capacity()) return amountResolved[0];
    return amountResolved[slot];
}

BitArray ResourceAmountDiscrete::getVirtual() const {
    BitArray units(0, 0);
    for (int s = vs.getCurrentVirtualSpace(); s <= vs.getLastInterferingVirtualSpace(); s++) {
        const int slot = vs.vsMap(s);
        if (slot >= 0 && slot < amountResolved.size()) units |= amountResolved[slot];
    }
    return units;
}

void ResourceAmountDiscrete::growToUnits(const BitArray& units) {
    if (amountReal.size() < units.size()) resize(units.size());
}

void ResourceAmountDiscrete::increaseReal(const BitArray& units) {
    growToUnits(units);
    amountReal |= units;
    forSpaces(0, vs.getLastInterferingVirtualSpace(), [&](BitArray& set) { set |= units; });
}

void ResourceAmountDiscrete::decreaseReal(const BitArray& units) {
    growToUnits(units);
    amountReal -= units;
    forSpaces(0, vs.getLastInterferingVirtualSpace(), [&](BitArray& set) { set -= units; });
}

void ResourceAmountDiscrete::increaseVirtual(const BitArray& units) {
    forSpaces(vs.getCurrentVirtualSpace(), vs.getLastInterferingVirtualSpace(), [&](BitArray& set) { set |= units; });
}

void ResourceAmountDiscrete::decreaseVirtual(const BitArray& units) {
    forSpaces(vs.getCurrentVirtualSpace(), vs.getLastInterferingVirtualSpace(), [&](BitArray& set) { set -= units; });
}

void ResourceAmountDiscrete::increaseRealResourcesByRequirements() {
    amountReal -= amountRequirement;
    forSpaces(0, vs.getLastInterferingVirtualSpace(), [&](BitArray& set) { set -= amountRequirement; });
}

void ResourceAmountDiscrete::decreaseRealResourcesByRequirements() {
    amountReal |= amountRequirement;
    forSpaces(0, vs.getLastInterferingVirtualSpace(), [&](BitArray& set) { set |= amountRequirement; });
}

void ResourceAmountDiscrete::increaseRequirement(const BitArray& units) {
    if (units.size() >= amountRequirement.size()) growTo(amountRequirement, units.size());
    amountRequirement |= units;
}

void ResourceAmountDiscrete::decreaseRequirement(const BitArray& units) {
    if (units.size() >= amountRequirement.size()) growTo(amountRequirement, units.size());
    amountRequirement -= units;
}

void ResourceAmountDiscrete::resetVirtual(int space) {
    // Copied first: growing access for the target may move the source.
    const BitArray from = space == 0 ? amountReal : getVirtual(space - 1);
    amountResolved[vs.mappedSlot(space)] = from;
}

void ResourceAmountDiscrete::resize(int n) {
    growTo(amountReal, n);
    for (int k = 0; k < vs.getNumberVirtualSpaces(); k++) growTo(amountResolved[k], n);
    growTo(amountRequirement, n);
}

void ResourceAmountDiscrete::reset() {
    amountReal.reset(0);
    for (int k = 0; k < vs.getNumberVirtualSpaces(); k++) amountResolved[k].reset(0);
}
