#ifndef CV_JOB_STARTPARMS_H
#define CV_JOB_STARTPARMS_H

#include "job/CmdParms.h"
#include "sdo/CvFieldIds.h"

// The parameter record of an external scheduler's start request (StartCmd):
// the step to start, one machine name per task slot (in the order of the
// step's nodes and node instances), and the adapter or network usages the
// scheduler chose for it.
//
// Lists of one group are parallel, one entry per item:
// - adapter usages: devices, protocols and subsystems ("US" or "IP");
// - network usages: network_ids (decimal texts: 0 any switch network),
//   network_types ("switch", "multilink", "ethernet"), protocols,
//   subsystems ("us" or "ip"), windows_per_instance, instances_per_task and
//   exclusive.
// A request carries adapter usages or network usages, not both.
class StartParms : public CmdParms {
public:
    explicit StartParms(CmdType kind = CMD_FROM_USER) : CmdParms(kind) {}

    CV_Type sub_type() const override { return CV_StartParmsType; }
    const char* type_name() const override { return "StartParms"; }
    int encode(CvStream& stream) override;
    Element* fetch(CV_Specification id) override;
    using Context::fetch;
    int do_insert(CV_Specification id, Element* element) override;

    // One network usage, appended to its parallel lists.
    void addNetworkUsage(unsigned long network_id, const string& type, const string& protocol,
                         const string& subsystem, int windows, int instances, bool exclusive);
    // One adapter usage (a window of a task), appended to its parallel lists.
    void addAdapterUsage(const string& device, const string& protocol, const string& subsystem);

    string step_id;
    Vector<string> machines{0, 5};
    Vector<string> devices{0, 5};
    Vector<string> protocols{0, 5};
    Vector<string> subsystems{0, 5};
    Vector<string> network_ids{0, 5};
    Vector<string> network_types{0, 5};
    Vector<int> windows_per_instance{0, 5};
    Vector<int> instances_per_task{0, 5};
    Vector<int> exclusive{0, 5};

private:
    Vector<string>* textsOf(CV_Specification id);
    Vector<int>* numbersOf(CV_Specification id);
};

#endif
