#ifndef CV_JOB_ADAPTERREQLIST_H
#define CV_JOB_ADAPTERREQLIST_H

#include <vector>

#include "job/AdapterReq.h"
#include "sdo/Context.h"

// A step's network statements as one value of its stream form. Each
// statement travels as its fields in a fixed order, its name first: a name
// begins the next statement, and the fields after it fill that one. A field
// a sender leaves out keeps its default, so a statement may gain fields
// without changing how the earlier ones read.
class AdapterReqList : public Context {
public:
    AdapterReqList() = default;

    CV_Type sub_type() const override { return CV_AdapterReqListType; }
    const char* type_name() const override { return "AdapterReqList"; }

    int encode(CvStream& stream) override;
    // Holds the number of statements to the stream's vector limit.
    int decode(CV_Specification id, CvStream& stream) override;
    // A field before the first name, a value of the wrong kind or outside
    // its range, or an unknown field refuses the list.
    int do_insert(CV_Specification id, Element* element) override;

    std::vector<AdapterReq> statements;
};

#endif
