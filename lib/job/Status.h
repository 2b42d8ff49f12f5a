#ifndef CV_JOB_STATUS_H
#define CV_JOB_STATUS_H

#include "sdo/Context.h"
#include "util/string.h"

// The status of one machine within a step: its state and the state's name
// ("RUNNING", "SOME_RUNNING", ...). A new Status is empty.
class Status : public Context {
public:
    Status() = default;

    CV_Type sub_type() const override { return CV_StatusType; }
    const char* type_name() const override { return "Status"; }
    int encode(CvStream& stream) override;
    Element* fetch(CV_Specification id) override;
    using Context::fetch;
    int do_insert(CV_Specification id, Element* element) override;

    int state() const { return state_; }
    void state(int s) { state_ = s; }
    const string& stateName() const { return state_name_; }
    void stateName(const string& name) { state_name_ = name; }

private:
    int state_ = 0;
    string state_name_;
};

#endif
