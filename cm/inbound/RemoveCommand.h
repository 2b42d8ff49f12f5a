#ifndef CM_REMOVECOMMAND_H
#define CM_REMOVECOMMAND_H

#include "UserCommand.h"
#include "util/string.h"

// The cancel request of cvcancel (RemoveCmd 39): removes the selected steps
// through ScanSteps::terminate_step, which files each in REMOVE_PENDING and
// sends its schedd the terminate order. The reply comes after the
// selection: -1 when a step was found that the requester may not remove
// (the connection's proven user acts on his own steps, an administrator on
// any), else 0; after -1 nothing is removed. Under the external scheduler
// an idle interactive first step is made NOTRUN instead, alone.
class RemoveCommand : public UserCommand {
public:
    RemoveCommand(CvStream& s, Machine* peer) : UserCommand(s, peer) {}

    void do_command() override;
    int check_step(cmStep* step) override;
    void process_step(cmStep* step) override;

    // The request's message text, kept in each removed step's messages.
    string _messages;
    // 0 once any step the host filter let through failed the permission
    // test; 1 while every such step passed it.
    int authorized = 1;
    // Lets an owner remove a container step.
    bool remove_flag = false;

private:
    void notRunForExternalScheduler(cmStep* step);
};

#endif
