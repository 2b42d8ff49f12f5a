#ifndef CM_MOVEJOBINBOUNDTRANSACTION_H
#define CM_MOVEJOBINBOUNDTRANSACTION_H

#include "util/string.h"
#include "UserCommand.h"

class CvMoveJobParms;

// The move request of cvmovejob (MoveJobCmd 143), for administrators only:
// every step of the job must be movable now (idle, held or waiting outside
// the queues, not being moved already, not interactive, scale-across or a
// flexible reservation's container). Then all of them carry the move-job
// hold, which keeps them from starting, and one move order with all of
// them goes to the schedd of the job's first step. The reply comes after
// the checks: 0 when the job is being moved, else the refusal's code (-1
// not allowed or not movable, -2 no such job, -32 not movable now), each
// followed by its text (empty for 0), both as elements; a refused move
// changes nothing.
class MoveJobInboundTransaction : public UserCommand {
public:
    MoveJobInboundTransaction(CvStream& s, Machine* peer) : UserCommand(s, peer) {}
    // Releases the steps found and runs the negotiator once.
    ~MoveJobInboundTransaction() override;

    void do_command() override;
    int check_step(cmStep* step) override;
    // Checks every step of `steps`, then marks them all; answers 0, or the
    // first failed check's code with its text in `refusal`.
    int process_step_list(Vector<cmStep*>* steps, CvMoveJobParms* parms, string& refusal);

    Vector<cmStep*> step_list{0, 5};

private:
    int send_move_reply(int result, const string& text);
    int check_movable(cmStep* step, const string& job_id, string& refusal);
};

#endif
