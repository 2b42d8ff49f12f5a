#ifndef CM_HOLDCOMMAND_H
#define CM_HOLDCOMMAND_H

#include "UserCommand.h"
#include "util/string.h"

// The hold and release request of cvhold (HoldCmd 40): puts the selected
// steps on user or system hold, or releases one kind of hold. The request
// is answered once the steps are selected and before any is changed: -1
// for a system hold asked by a non-administrator and when a step named by
// id or by its user belongs to someone the requester may not act for
// (nothing is then changed), else 0; other users' steps met by a host
// selection, and the other per-step refusals, are logged and skipped. Each step
// changed is filed again and its flags go to its schedd (JobFlagsCommand).
// The requester is the connection's proven user: he may act on his own
// steps, an administrator on any.
class HoldCommand : public UserCommand {
public:
    HoldCommand(CvStream& s, Machine* peer) : UserCommand(s, peer) {}
    // Runs the negotiator once when the request changed the queues.
    ~HoldCommand() override;

    void do_command() override;
    int check_step(cmStep* step) override;
    void process_step(cmStep* step) override;

    // 2 exempts the request from the per-step permission test and lets a
    // move-job release clear the move-job hold; taken only from a daemon of
    // the cluster.
    int cmd_flag = 0;
    // 0 once a step named by id or user failed the permission test.
    int authorized = 1;
    // The request's audit text, kept with the step's hold messages.
    string _messages;

private:
    int check_release(cmStep* step);
    int check_hold(cmStep* step);
    void apply(cmStep* step);
    void refile_released(cmStep* step, bool user_hold_released);
};

#endif
