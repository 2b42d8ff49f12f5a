#ifndef CV_FAIRSHARE_FAIRSHAREDATA_H
#define CV_FAIRSHARE_FAIRSHAREDATA_H

#include "sdo/Context.h"
#include "thread/Semaphore.h"
#include "util/string.h"

// One fair-share usage record of a user or a group, keyed by its key and
// shown in log lines (and in its lock's name) by its label. Counted
// references; the last release deletes it.
class FairShareData : public Context {
public:
    FairShareData(const string& key, const string& label);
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

private:
    string key_;
    string label_;
    Semaphore lock_;
};

#endif
