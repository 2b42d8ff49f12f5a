// A fair-share usage record: its usage decayed to its time stamp, the decay
// itself, and the arithmetic that merges one contribution into a sum. The
// decay rule and the record key come from FairShare.

#include "FairShare/FairShareData.h"

#include <algorithm>

#include "FairShare/FairShare.h"
#include "thread/LockTrace.h"
#include "thread/RefCount.h"
#include "util/Printer.h"

// No usage is passed in, so the name stays empty and the numeric fields keep their in-class zeros;
// plus() or copyUsage() can fill the record later.
FairShareData::FairShareData(const string& key, const string& label)
    : key_(key), label_(label), lock_(1, 0, Semaphore::SEM_DEFAULT) {}

// Members are initialised in declaration order, so key_ has to stay declared before label_, which
// is copied from it.
FairShareData::FairShareData(const string& name, double cpu, int64_t time_stamp, int type, int index, double qzu)
    : key_(FairShare::formKey(name, type)),
      label_(key_),
      lock_(1, 0, Semaphore::SEM_DEFAULT),
      name_(name),
      type_(type),
      index_(index),
      cpu_(cpu),
      qzu_(qzu),
      time_stamp_(time_stamp) {}

FairShareData::~FairShareData() { dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Destructor called.\n", label_.data()); }

int FairShareData::get_ref(const char* label) {
    return named_get_ref(this, refs, FAIRSHARE_REFS, label_.data(), label);
}

int FairShareData::rel_ref(const char* label) {
    return named_rel_ref(this, refs, FAIRSHARE_REFS, label_.data(), label);
}

void FairShareData::lockWrite(const char* caller) { lockFairShareDataWrite(&lock_, label_.data(), caller, __LINE__); }

void FairShareData::unlock(const char* caller) { unlockFairShareData(&lock_, label_.data(), caller, __LINE__); }

// Decays both usages with one factor and moves the time stamp along, so the same stretch of time
// is never counted twice. With an interval of 1 hour the time constant is 1200, so moving 1200
// seconds ahead leaves about 0.368 of each usage.
void FairShareData::update(int64_t to) {
    if (to <= time_stamp_) return;
    const double factor = FairShare::decayFactor(to - time_stamp_, FairShare::fair_share_interval());
    cpu_ *= factor;
    qzu_ *= factor;
    time_stamp_ = to;
}

void FairShareData::decayedUsage(const FairShareData& other, int64_t to, double& cpu, double& qzu) {
    const double factor = FairShare::decayFactor(to - other.time_stamp_, FairShare::fair_share_interval());
    cpu = other.cpu_ * factor;
    qzu = other.qzu_ * factor;
}

// Takes no lock itself; a caller with shared records holds them. With an interval of 1, 100 CPU
// seconds stamped 0 plus 50 stamped 1200 gives about 36.8 + 50 = 86.8, stamped 1200.
void FairShareData::plus(const FairShareData& other) {
    const int64_t to = std::max(time_stamp_, other.time_stamp_);
    update(to);
    double cpu = 0, qzu = 0;
    decayedUsage(other, to, cpu, qzu);
    cpu_ += cpu;
    qzu_ += qzu;
}

void FairShareData::minus(const FairShareData& other) {
    const int64_t to = std::max(time_stamp_, other.time_stamp_);
    update(to);
    double cpu = 0, qzu = 0;
    decayedUsage(other, to, cpu, qzu);
    cpu_ = std::max(0.0, cpu_ - cpu);
    qzu_ = std::max(0.0, qzu_ - qzu);
}

// The key, the label and the lock stay this record's own, so a table that files it by key still
// finds it.
void FairShareData::copyUsage(const FairShareData& from) {
    name_ = from.name_;
    type_ = from.type_;
    index_ = from.index_;
    cpu_ = from.cpu_;
    qzu_ = from.qzu_;
    time_stamp_ = from.time_stamp_;
}
