#ifndef CV_FAIRSHARE_FAIRSHAREDATA_H
#define CV_FAIRSHARE_FAIRSHAREDATA_H

#include <cstdint>

#include "sdo/Context.h"
#include "thread/Semaphore.h"
#include "util/string.h"

// One fair-share usage record of a user or a group, keyed by its key and
// shown in log lines (and in its lock's name) by its label. Counted
// references; the last release deletes it.
//
// The usage (CPU seconds and Quazel compute-node seconds) is decayed to the
// record's time stamp. The fields are guarded by the record's own lock
// (lockWrite/unlock) once the record is shared between threads.
class FairShareData : public Context {
public:
    // A record without usage (type user, index 0, time stamp 0).
    FairShareData(const string& key, const string& label);
    // A record of `name` of `type` (0 user, 1 group): its key and its label
    // are FairShare::formKey(name, type).
    FairShareData(const string& name, double cpu, int64_t time_stamp, int type, int index, double qzu);
    ~FairShareData() override;

    CV_Type sub_type() const override { return CV_FairShareDataType; }
    const char* type_name() const override { return "FairShareData"; }

    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    // Records are never updated in place from a list on a stream.
    int matches(Element*) const { return 0; }
    int enableRoute() const { return 1; }
    // A new string element holding the key.
    Element* key() const { return Element::allocate_string(key_); }

    const string& getKey() const { return key_; }
    const string& getLabel() const { return label_; }
    Semaphore& getLock() { return lock_; }

    const string& getName() const { return name_; }
    int getType() const { return type_; }
    int getIndex() const { return index_; }
    double getCpu() const { return cpu_; }
    double getQzu() const { return qzu_; }
    int64_t getTimeStamp() const { return time_stamp_; }

    // The record lock with its trace lines, naming `caller`.
    void lockWrite(const char* caller);
    void unlock(const char* caller);

    // Decays both usages to `to` (seconds since the epoch) with the
    // configured interval; a time not after the time stamp changes nothing.
    void update(int64_t to);
    // Adds, or subtracts, `other`'s usage after bringing both to the later of
    // the two time stamps; `other` itself is left as it is. A difference
    // that rounding would take below 0 is 0.
    void plus(const FairShareData& other);
    void minus(const FairShareData& other);

protected:
    // The usage fields of `from` (name, type, index, usages, time stamp).
    void copyUsage(const FairShareData& from);

private:
    // `other`'s usage decayed to `to` (not before its own time stamp).
    static void decayedUsage(const FairShareData& other, int64_t to, double& cpu, double& qzu);

    string key_;
    string label_;
    Semaphore lock_;
    string name_;
    int type_ = 0;
    int index_ = 0;
    double cpu_ = 0;
    double qzu_ = 0;
    int64_t time_stamp_ = 0;
};

#endif
