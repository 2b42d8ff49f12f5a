#ifndef CV_JOB_MACHINEGROUPSTATUSRECORD_H
#define CV_JOB_MACHINEGROUPSTATUSRECORD_H

#include "config/MachineTotals.h"
#include "sdo/Context.h"
#include "util/Vector.h"
#include "util/string.h"

// A machine group as a machine-group query answers it (type
// CV_MachineGroupType): its name, the machines its MACHINE_LIST names and
// the totals of its last consolidation over its reported members.
class MachineGroupStatusRecord : public Context {
public:
    MachineGroupStatusRecord() = default;

    CV_Type sub_type() const override { return CV_MachineGroupType; }
    const char* type_name() const override { return "MachineGroupStatusRecord"; }
    int encode(CvStream& stream) override;
    Element* fetch(CV_Specification id) override;
    using Context::fetch;
    int do_insert(CV_Specification id, Element* element) override;

    string name;
    Vector<string> machine_list{0, 5};
    MachineTotals totals;

    // Makes received CV_MachineGroupType contexts records of this class.
    static void register_allocator();
};

#endif
