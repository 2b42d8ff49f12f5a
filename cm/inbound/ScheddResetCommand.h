#ifndef CM_SCHEDDRESETCOMMAND_H
#define CM_SCHEDDRESETCOMMAND_H

#include "InboundColTransAction.h"

// A schedd (re)started (ScheddResetCmd): it is marked up and asked for its
// jobs and reservations. The reset forwarded across clusters
// (RemoteScheddResetCmd) comes with multicluster scheduling and is refused
// until then. Not answered.
class ScheddResetCommand : public InboundColTransAction {
public:
    ScheddResetCommand(CvStream& s, Machine* peer) : InboundColTransAction(s, peer) {}
    void do_command() override;
};

#endif
