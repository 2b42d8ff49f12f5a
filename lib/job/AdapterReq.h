#ifndef CV_JOB_ADAPTERREQ_H
#define CV_JOB_ADAPTERREQ_H

#include <strings.h>

#include "util/string.h"

// One network statement of a step: the network it names, the protocol, the
// subsystem (note that IP is 0 here and 1 in a network usage record), how
// the adapter is shared, how many instances a task takes and its service
// class (its communication level). A step's
// network usages are built from these (cmStep::buildNetworkUsage).
class AdapterReq {
public:
    enum Subsystem { IP = 0, US = 1 };
    enum Sharing { SHARED = 0, STEP_SHARED = 1, NOT_SHARED = 2 };
    enum BuffSpec { BUFF_SPEC = 0, BUFF_NOT_SPEC = 1 };
    enum GrpsSpec { GRPS_SPEC = 0, GRPS_NOT_SPEC = 1 };
    enum ServiceClass { LOW = 0, AVERAGE = 1, HIGH = 2, UNSPECIFIED = 3 };

    string name;
    string comm;
    Subsystem _subsystem = US;
    Sharing _sharing = SHARED;
    int instances = 1;
    int collectiveGroups = 0;
    int immediateSendBuffers = 0;
    BuffSpec immedSendBuffSpec = BUFF_NOT_SPEC;
    GrpsSpec collGrpsSpec = GRPS_NOT_SPEC;
    int endPoints = 0;
    ServiceClass _service_class = UNSPECIFIED;

    ServiceClass serviceClass() const { return _service_class; }

    // The network named is a switch network: every one ("tro_all"), the
    // one the attempt tries ("tro_single"), or an "ib" network (letter
    // case ignored).
    bool namesSwitchNetwork() const {
        const char* n = name.data();
        return strcasecmp(n, "tro_all") == 0 || strcasecmp(n, "tro_single") == 0 ||
               (name.length() > 3 && strncasecmp(n, "ib", 2) == 0);
    }
    bool namesEverySwitchNetwork() const { return strcasecmp(name.data(), "tro_all") == 0; }
    // The statement takes one switch network, the one its step was started
    // on, which the statement alone does not tell.
    bool namesOneSwitchNetwork() const { return namesSwitchNetwork() && !namesEverySwitchNetwork(); }
};

#endif
