#ifndef CV_CONFIG_CVRESOURCE_H
#define CV_CONFIG_CVRESOURCE_H

#include "util/ResourceAmountUnsigned.h"
#include "util/Vector.h"
#include "util/string.h"

// What a step asks of one consumable resource besides the requirement the
// resource has already accumulated: the amount of the step's own (step-level)
// requirements, the amount the step as a whole uses, and what one of its
// tasks uses.
struct StepResourceAmounts {
    unsigned long byStepResources = 0;
    unsigned long byStep = 0;
    unsigned long byTask = 0;
};

// A consumable resource of a machine or of the cluster. It has one total and,
// for each resource context (the scheduler's levels), a used amount over the
// time line, a reserved amount; and one amount set aside for top dogs. Every
// operation works on the entries of the current context. All amounts are
// unsigned 64-bit.
class CvResource {
public:
    using Amount = ResourceAmountUnsigned<unsigned long, long>;
    // The kind of a resource: a step's use of a preemptable resource is
    // given back when the step is suspended, a persistent one stays held.
    // ALLRES names both in a question about resources.
    enum _resource_type { ALLRES = 0, PERSISTENT = 1, PREEMPTABLE = 2 };
    using ResourceType_t = _resource_type;

    CvResource(const string& name, unsigned long total);
    CvResource(const CvResource&) = delete;
    CvResource& operator=(const CvResource&) = delete;

    const string& name() const { return resource_name; }
    ResourceType_t resourceType() const { return resource_type; }
    void resourceType(ResourceType_t type) { resource_type = type; }
    bool isPreemptable() const { return resource_type == PREEMPTABLE; }

    unsigned long initial() const { return total; }
    void initial(unsigned long amount) { total = amount; }

    // Configured with the ALL word ("ConsumableCpus(ALL)"): the total is
    // the machine's CPU count as its startd reports it, 0 until then.
    bool allWord() const { return all_word; }
    void allWord(bool on) { all_word = on; }
    // Set when the total was changed after the configuration gave it; the
    // holder clears it once it has passed the change on.
    bool isChanged() const { return changed; }
    void markChanged(bool on = true) { changed = on; }

    // Selects the resource context later operations work on; a negative
    // context is refused and leaves the current one.
    void set_mpl_id(int context);
    int mpl_id() const { return current_context; }

    // The used amount of the current context (real and per virtual space).
    Amount& amount() { return amounts[current_context]; }
    const Amount& amount() const { return amounts[current_context]; }
    unsigned long reserved() const { return reserved_amounts[current_context]; }
    void setReserved(unsigned long amount) { reserved_amounts[current_context] = amount; }
    unsigned long topDogUses() const { return top_dog_uses; }
    void setTopDogUses(unsigned long amount) { top_dog_uses = amount; }

    // Total less the used amount, 0 when more is used than there is.
    unsigned long availableReal() const { return remainder(amount().getReal()); }
    unsigned long availableVirtual() const { return remainder(amount().getVirtual()); }
    unsigned long usedVirtual() const { return amount().getVirtual() + reserved(); }

    // Uses `n` now, out of what was reserved for it (reserved never goes
    // below 0).
    void consume(unsigned long n);
    // Is there room for `n` beside what is used, reserved and set aside for
    // top dogs? An overcommitted resource has room only for nothing.
    bool enoughWithTopDog(unsigned long n) const;
    // Does what is virtually available cover the accumulated requirement and
    // what the step and `tasks` of its tasks use?
    bool test_schedule_with_requirements(const StepResourceAmounts& step, int tasks) const;

    void initializeRequirementsOnResources() { amount().resetRequirement(); }
    void increaseRequirementsOnResources(unsigned long n) { amount().increaseRequirement(n); }
    void decreaseRequirementsOnResources(unsigned long n) { amount().decreaseRequirement(n); }
    void initializeVirtualResources(int space) { amount().resetVirtual(space); }
    void increaseVirtualResourcesByRequirements() { amount().increaseVirtualResourcesByRequirements(); }
    void decreaseVirtualResourcesByRequirements() { amount().decreaseVirtualResourcesByRequirements(); }

private:
    unsigned long remainder(unsigned long used) const { return used > total ? 0 : total - used; }

    string resource_name;
    unsigned long total;
    // Indexed by resource context; reading a context extends them.
    mutable Vector<Amount> amounts;
    mutable Vector<unsigned long> reserved_amounts;
    unsigned long top_dog_uses = 0;
    int current_context = 0;
    ResourceType_t resource_type = PERSISTENT;
    bool all_word = false;
    bool changed = false;
};

#endif
