#include "config/CvResource.h"

CvResource::CvResource(const string& name, unsigned long total_amount)
    : resource_name(name), total(total_amount), amounts(1, 5), reserved_amounts(1, 5) {
    set_mpl_id(0);
}

void CvResource::set_mpl_id(int context) {
    if (context < 0) return;
    current_context = context;
    // Both vectors get an entry for the context at once, so that reading it
    // later never has to grow them.
    (void)amounts[context];
    for (int c = reserved_amounts.size(); c <= context; c++) reserved_amounts[c] = 0;
}

void CvResource::consume(unsigned long n) {
    amount().increaseReal(n);
    const unsigned long r = reserved();
    setReserved(r < n ? 0 : r - n);
}

// Sums that wrap would make a huge request look small, so a wrapped sum
// counts as more than any total.
static bool addWithoutWrap(unsigned long a, unsigned long b, unsigned long& sum) {
    sum = a + b;
    return sum >= a;
}

bool CvResource::enoughWithTopDog(unsigned long n) const {
    unsigned long committed = 0;
    unsigned long wanted = 0;
    const bool wanted_fits = addWithoutWrap(n, top_dog_uses, wanted);
    if (!addWithoutWrap(amount().getReal(), reserved(), committed) || committed > total)
        return wanted_fits && wanted == 0;
    return wanted_fits && wanted <= total - committed;
}

bool CvResource::test_schedule_with_requirements(const StepResourceAmounts& step, int tasks) const {
    const unsigned long left = availableVirtual() - amount().getAmountRequirement() - step.byStepResources -
                               step.byStep - step.byTask * static_cast<unsigned long>(tasks);
    return static_cast<long>(left) >= 0;
}
