#include "util/ResourceAmountDiscrete.h"

namespace {

void growTo(BitArray& set, int n) {
    if (set.size() < n) set.resize(n);
}

// A union with units of which none is set changes a set only by widening
// it to the units' size: over a window whose every set is that wide
// already, it changes nothing. Taking a requirement without units (a step
// that asks for no particular CPU) is then not applied, which spares the
// change of the sparse sets and the copies of the sets its pins make.
bool unionLeavesAsItIs(const SpaceValues<BitArray>& sets, const BitArray& units, int first, int last) {
    if (units.anySet()) return false;
    bool narrower = false;
    sets.forEachRun(first, last, [&](int, const BitArray& set) {
        if (set.size() < units.size()) narrower = true;
    });
    return !narrower;
}

}  // namespace

ResourceAmountDiscrete::ResourceAmountDiscrete()
    : vs(virtual_spaces()), amountReal(0, 0), amountResolved(vs, BitArray(0, 0)), amountRequirement(0, 0) {}

const BitArray& ResourceAmountDiscrete::getVirtual(int space) const { return amountResolved.at(space); }

BitArray ResourceAmountDiscrete::getVirtual() const {
    BitArray units(0, 0);
    amountResolved.forEachRun(vs.getCurrentVirtualSpace(), vs.getLastInterferingVirtualSpace(),
                           [&](int, const BitArray& set) { units |= set; });
    return units;
}

void ResourceAmountDiscrete::growToUnits(const BitArray& units) {
    if (amountReal.size() < units.size()) resize(units.size());
}

void ResourceAmountDiscrete::increaseReal(const BitArray& units) {
    increaseReal(units, vs.getLastInterferingVirtualSpace());
}

void ResourceAmountDiscrete::increaseReal(const BitArray& units, int last) {
    growToUnits(units);
    amountReal |= units;
    amountResolved.change(0, last, [&](BitArray& set) { set |= units; });
}

void ResourceAmountDiscrete::decreaseReal(const BitArray& units) {
    decreaseReal(units, vs.getLastInterferingVirtualSpace());
}

void ResourceAmountDiscrete::decreaseReal(const BitArray& units, int last) {
    growToUnits(units);
    amountReal -= units;
    amountResolved.change(0, last, [&](BitArray& set) { set -= units; });
}

void ResourceAmountDiscrete::increaseVirtual(const BitArray& units) {
    const int first = vs.getCurrentVirtualSpace();
    const int last = vs.getLastInterferingVirtualSpace();
    if (last < first) return;
    {
        // A window reaching a space without a map entry stays the caller's
        // fault, as the change would find it.
        const VirtualSpaces::Reading reading(vs);
        vs.requireMapped(first, last);
    }
    if (unionLeavesAsItIs(amountResolved, units, first, last)) return;
    amountResolved.change(first, last, [&](BitArray& set) { set |= units; });
}

void ResourceAmountDiscrete::decreaseVirtual(const BitArray& units) {
    amountResolved.change(vs.getCurrentVirtualSpace(), vs.getLastInterferingVirtualSpace(), [&](BitArray& set) { set -= units; });
}

// Taking out a requirement without units leaves every set as it was (a
// difference never resizes a set): it is not applied, which spares the change
// of the sparse sets and the copies of the sets its pins make.
void ResourceAmountDiscrete::increaseVirtualResourcesByRequirements() {
    if (amountRequirement.anySet()) decreaseVirtual(amountRequirement);
}

void ResourceAmountDiscrete::increaseRealResourcesByRequirements() {
    amountReal -= amountRequirement;
    amountResolved.change(0, vs.getLastInterferingVirtualSpace(), [&](BitArray& set) { set -= amountRequirement; });
}

void ResourceAmountDiscrete::decreaseRealResourcesByRequirements() {
    amountReal |= amountRequirement;
    amountResolved.change(0, vs.getLastInterferingVirtualSpace(), [&](BitArray& set) { set |= amountRequirement; });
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
    amountResolved.change(space, space, [&](BitArray& set) { set = from; });
}

void ResourceAmountDiscrete::resize(int n) {
    growTo(amountReal, n);
    amountResolved.change(0, vs.getNumberVirtualSpaces() - 1, [&](BitArray& set) { growTo(set, n); });
    growTo(amountRequirement, n);
}

void ResourceAmountDiscrete::reset() {
    amountReal.reset(0);
    amountResolved.change(0, vs.getNumberVirtualSpaces() - 1, [](BitArray& set) { set.reset(0); });
}
