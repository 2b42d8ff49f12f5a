#ifndef CV_PROCESS_CENTRALMANAGERNOTICE_H
#define CV_PROCESS_CENTRALMANAGERNOTICE_H

#include "process/InboundTransAction.h"
#include "util/string.h"

// CMnotifyCmd (67) as a daemon receives it from the master of its machine:
// one XDR string, the central manager's host name, and no reply. The
// daemon's handler sends what the central manager keeps of it at once, so
// that a central manager that has just come up knows the daemon without
// waiting for its next update. A notice from another machine is refused.
class CentralManagerNotice : public InboundTransAction {
public:
    using Handler = void (*)(const string& central_manager);

    CentralManagerNotice(CvStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    void do_command() override;

    // What the daemon does with a notice; set once, before its listeners.
    static void setHandler(Handler handler);
};

#endif
