/*
 * Manages the single owned pointer to a forwarded request's parameters.
 */
#include "job/CmdParms.h"

CmdParms::~CmdParms() { delete remote_cmd_parms; }

void CmdParms::setRemoteCmdParms(Element* parms) {
    // Setting the held pointer again must not free it.
    if (parms == remote_cmd_parms) return;
    delete remote_cmd_parms;
    remote_cmd_parms = parms;
}
