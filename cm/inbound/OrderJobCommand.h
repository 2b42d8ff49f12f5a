#ifndef CM_ORDERJOBCOMMAND_H
#define CM_ORDERJOBCOMMAND_H

#include "UserCommand.h"

// The favour-job request of cvfavorjob (OrderJobCmd 42), for administrators
// only: marks the named steps favoured (FLAG_ORDERED), so that they go
// ahead of the steps that are not, or takes the mark away. Each changed
// step is filed again in its queues and its schedd gets its flags
// (JobFlagsCommand). A requester who is not an administrator, and an
// unknown type, are answered -1 and nothing changes; otherwise the reply is
// 0 and steps already as asked are logged and skipped.
class OrderJobCommand : public UserCommand {
public:
    OrderJobCommand(CvStream& s, Machine* peer) : UserCommand(s, peer) {}
    ~OrderJobCommand() override;

    void do_command() override;
    int check_step(cmStep* step) override;
    void process_step(cmStep* step) override;
};

#endif
