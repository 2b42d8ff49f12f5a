#ifndef CV_PROCESS_CVUSERCOMMAND_H
#define CV_PROCESS_CVUSERCOMMAND_H

#include "process/InboundTransAction.h"
#include "util/string.h"

// A request from a command. CmdUser, the requesting user, starts as the
// user the connection proved (empty when the thread serves no connection);
// a request that names a user takes that name only when the connection's
// peer may act for it.
class CvUserCommand : public InboundTransAction {
public:
    CvUserCommand(CvStream& s, Machine* peer);
    ~CvUserCommand() override = default;

    // Takes `user`, the name the decoded request carries, as CmdUser. A name
    // the peer may not act for is refused (logged): CmdUser stays as it was
    // and the answer is false.
    bool set_requesting_user(const string& user);

    string CmdUser;
};

#endif
