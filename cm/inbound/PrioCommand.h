#ifndef CM_PRIOCOMMAND_H
#define CM_PRIOCOMMAND_H

#include "UserCommand.h"

// The priority request of cvprio (PrioCmd 38): sets the user priority of
// the named steps, or moves it by an amount, kept within 0 to 100. A user
// changes only his own steps (an administrator any); the reply is -1 when a
// step found was another user's or when no step was found, else 0, and
// the steps the requester may change change either way. Each changed step
// is filed again in its queues and its schedd gets the new priority
// (JobPrioCommand).
class PrioCommand : public UserCommand {
public:
    PrioCommand(CvStream& s, Machine* peer) : UserCommand(s, peer) {}
    // Runs the negotiator once the request changed the queues.
    ~PrioCommand() override;

    void do_command() override;
    int check_step(cmStep* step) override;
    void process_step(cmStep* step) override;

    // The priority the request gives a step whose priority is `current`.
    int calc_new_prio(int current) const;

    // 0 once any step found failed the permission test.
    int authorized = 1;
};

#endif
