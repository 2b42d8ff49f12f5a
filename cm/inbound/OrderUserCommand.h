#ifndef CM_ORDERUSERCOMMAND_H
#define CM_ORDERUSERCOMMAND_H

#include "UserCommand.h"

class UserRec;

// The favour-user request of cvfavoruser (OrderUserCmd 41), for
// administrators only: marks users favoured, or takes the mark away, so
// that their steps go ahead of other users' steps. Each step of such a user
// leaves its class-group queues (and, when it waits, the queues of its
// state) before the mark changes and is filed again after, all under one
// Queues lock. A user without a record gets one. No order goes to the
// schedds. Refused with -1: a requester who is not an administrator, a name
// that is not a user name (nothing changes then).
class OrderUserCommand : public UserCommand {
public:
    OrderUserCommand(CvStream& s, Machine* peer) : UserCommand(s, peer) {}
    ~OrderUserCommand() override;

    void do_command() override;

    // Take the user's steps out of, and back into, the sorted queues the
    // user's mark is a key of. Both answer 0.
    int order_user_dequeue(Vector<cmStep*>* steps);
    int order_user_enqueue(Vector<cmStep*>* steps);

private:
    void order_user(const string& name);
    UserRec* current_user = nullptr;
};

#endif
