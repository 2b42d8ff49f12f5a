/*
 * Ties a command's request to the user its connection proved, and lets a name in the request
 * replace that user once the peer's authoriser agrees.
 */
#include "process/CvUserCommand.h"

#include "process/ConnectionServer.h"

CvUserCommand::CvUserCommand(CvStream& s, Machine* peer) : InboundTransAction(s, peer) {
    if (const ConnectionPeer* connection = cv_connection_peer()) CmdUser = connection->origin.identity.user;
}

bool CvUserCommand::set_requesting_user(const string& user) {
    const ConnectionPeer* connection = cv_connection_peer();
    string refusal;
    if (!connection || !connection->authoriser || !connection->authoriser->may_act_for(connection->origin, user, refusal))
        return false;
    // An empty name that was accepted leaves CmdUser unchanged.
    if (user.length() > 0) CmdUser = user;
    return true;
}
