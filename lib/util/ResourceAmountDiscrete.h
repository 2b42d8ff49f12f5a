#ifndef CV_UTIL_RESOURCEAMOUNTDISCRETE_H
#define CV_UTIL_RESOURCEAMOUNTDISCRETE_H

#include "util/BitVector.h"
#include "util/SpaceValues.h"
#include "util/Vector.h"
#include "util/VirtualSpaces.h"

// A resource whose amounts are sets of units (CPU numbers) rather than
// counts: a set bit means the unit is in use. Like ResourceAmount it keeps the
// set now, one set per virtual space (stored by slot) and the set the step
// under consideration requires. The per-space sets are kept sparsely
// (SpaceValues): a space never written reads its predecessor's set.
class ResourceAmountDiscrete {
public:
    ResourceAmountDiscrete();
    virtual ~ResourceAmountDiscrete() = default;

    // Requirement transfers: "increase" frees the required units, "decrease"
    // takes them; the real forms do not grow the sets.
    virtual void increaseVirtualResourcesByRequirements();
    virtual void decreaseVirtualResourcesByRequirements() { increaseVirtual(amountRequirement); }
    virtual void increaseRealResourcesByRequirements();
    virtual void decreaseRealResourcesByRequirements();
    virtual void resetRequirement() { amountRequirement.reset(0); }
    virtual void increaseRequirement(const BitArray& units);
    virtual void decreaseRequirement(const BitArray& units);

    const BitArray& getReal() const { return amountReal; }
    const BitArray& getRequirement() const { return amountRequirement; }
    // The units in use in any space from the current to the last interfering one.
    BitArray getVirtual() const;
    // The set of space v as stored (through the space's slot).
    const BitArray& getVirtual(int space) const;

    // The real forms change the real set and the spaces 0 to `last` (the
    // last interfering one when not given; -1 changes the real set alone),
    // growing the sets to the units' size first.
    void increaseReal(const BitArray& units);
    void increaseReal(const BitArray& units, int last);
    void decreaseReal(const BitArray& units);
    void decreaseReal(const BitArray& units, int last);
    // The spaces from the current to the last interfering one.
    void increaseVirtual(const BitArray& units);
    void decreaseVirtual(const BitArray& units);
    // Space v starts again from the set of the space before it (the real set
    // for space 0).
    void resetVirtual(int space);

    // Grows the real set, the per-space sets 0 .. spaces in use - 1 and the
    // requirement to n units.
    void resize(int n);
    // Clears the real set and the per-space sets 0 .. spaces in use - 1.
    void reset();

private:
    void growToUnits(const BitArray& units);

    VirtualSpaces& vs;
    BitArray amountReal;
    SpaceValues<BitArray> amountResolved;
    BitArray amountRequirement;
};

#endif
