#include "FairShare/FairShareData.h"

#include "util/Printer.h"
#include "util/RefCount.h"

FairShareData::FairShareData(const string& key, const string& label)
    : key_(key), label_(label), lock_(1, 0, Semaphore::SEM_DEFAULT) {}

FairShareData::~FairShareData() { dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Destructor called.\n", label_.data()); }

int FairShareData::get_ref(const char* label) {
    return named_get_ref(this, refs, FAIRSHARE_REFS, label_.data(), label);
}

int FairShareData::rel_ref(const char* label) {
    return named_rel_ref(this, refs, FAIRSHARE_REFS, label_.data(), label);
}
