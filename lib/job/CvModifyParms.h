#ifndef CV_JOB_CVMODIFYPARMS_H
#define CV_JOB_CVMODIFYPARMS_H

#include <vector>

#include "sdo/CvFieldIds.h"
#include "job/CmdParms.h"

// The changes a modify request asks for (entry 0 of its operation list).
enum CV_modify_op {
    UNUSED_EXECUTION_FACTOR = 0,
    CONSUMABLE_CPUS = 1,
    CONSUMABLE_MEMORY = 2,
    WCLIMIT_ADD_MIN = 3,
    JOB_CLASS = 4,
    ACCOUNT_NO = 5,
    STEP_PREEMPTABLE = 6,
    SYSPRIO = 7,
    QZ_SIZE = 8,
    QZ_SHAPE = 9,
    QZ_CONNECTIVITY = 10,
    QZ_BLOCK = 11,
    QZ_ROTATE = 12,
    QZ_REQUIREMENTS = 13,
    QZ_NODE_CONFIGURATION = 14,
    RESOURCES = 15,
    NODE_RESOURCES = 16,
    CLUSTER_OPTION = 17,
    DSTG_RESOURCES = 18,
    QZ_PARTITION_TYPE = 19,
    QZ_USER_LIST = 20,
    STARTDATE = 21,
    WALL_CLOCK_LIMIT = 22,
    JOB_TRACE = 23,
    DYNAMIC_TRACE = 24,
    MAX_MODIFY_OP = 25,
};

// Bits the central manager adds to the forwarded operation list to tell the
// schedd which wall-clock limits grew.
constexpr int MODIFY_EXTERNAL_SCHEDULER = 0x1000;  // entry 0: a running step under the external scheduler
constexpr int MODIFY_HARD_LIMIT_GREW = 0x10000;    // entry 0
constexpr int MODIFY_SOFT_LIMIT_GREW = 0x100000;   // entry 0, or entry 1 for an idle step's WALL_CLOCK_LIMIT
// The operation of an operation-list entry, without those bits.
constexpr int MODIFY_OP_MASK = 0xfff;

// The parameter record of a modify request (JobModifyCmd), from cvmodify to
// the central manager and, forwarded, from the central manager to the
// step's schedd: the requesting user's name, the operation list, the value
// list (entry 0 the value, entry 1 the second value of WALL_CLOCK_LIMIT) and
// the step list (one step is changed: the first). It owns its values.
class CvModifyParms : public CmdParms {
public:
    explicit CvModifyParms(CmdType kind = CMD_FROM_USER);
    ~CvModifyParms() override;
    CvModifyParms(const CvModifyParms&) = delete;
    CvModifyParms& operator=(const CvModifyParms&) = delete;

    CV_Type sub_type() const override { return CV_CvModifyParmsType; }
    const char* type_name() const override { return "CvModifyParms"; }
    // The stream form: the name, the operation list (an integer array), each
    // value as a field of its own in order, and the step list.
    int encode(CvStream& stream) override;
    int decode(CV_Specification id, CvStream& stream) override;
    Element* fetch(CV_Specification id) override;
    using Context::fetch;
    int do_insert(CV_Specification id, Element* element) override;

    // Takes ownership of `value`.
    void addValue(Element* value) { values_.push_back(value); }
    // Value `i`, or null past the end.
    Element* value(int i) const { return i >= 0 && i < static_cast<int>(values_.size()) ? values_[i] : nullptr; }
    int valueCount() const { return static_cast<int>(values_.size()); }
    // Entry 0 of the operation list without the wall-clock bits; -1 when the
    // list is empty.
    int operation() const { return op_list.size() > 0 ? (op_list[0] & MODIFY_OP_MASK) : -1; }

    Vector<int> op_list{0, 5};
    Vector<string> step_list{0, 5};

private:
    std::vector<Element*> values_;
};

#endif
