#ifndef CV_PEERS_SCHEDD_SCHEDDCHECKPOINT_H
#define CV_PEERS_SCHEDD_SCHEDDCHECKPOINT_H

#include <condition_variable>
#include <mutex>
#include <string>

#include "config/OutboundTransAction.h"
#include "process/CommandTable.h"
#include "process/InboundTransAction.h"

// The checkpoint of a running step, from cvckpt's request to the end the
// step's master reports (docs/schedd.md, "Checkpoints"). One runs per step
// at a time; the schedd keeps it in memory only.
struct CheckpointRun {
    std::string step_id;
    int type = 0;            // CkptType_t: continue, terminate or hold
    std::string user;        // who asked (the step's owner or an administrator)
    std::string machine;     // the machine whose startd was asked
    bool started = false;    // the master reported the tool started

    // The caller waiting for the outcome (cvckpt without -r) is woken once
    // it is known, or without one when the schedd stops.
    std::mutex mtx;
    std::condition_variable known;
    bool done = false;
    bool has_outcome = false;
    int rc = 0;
    std::string text;

    void finish(bool with_outcome, int code, const std::string& message);
    // False when the schedd stopped before the outcome was known.
    bool waitForOutcome(int& code, std::string& message);
};

// cvckpt's request (CheckpointJobCmd, 52): string step id, int kind
// (CkptType_t: 1 continue, 2 terminate, 3 hold), int wait (1 wait for the
// outcome). Answered with int 0 and an empty text when the checkpoint is
// under way, else int 1 and the refusal; with wait, once the checkpoint
// ended, a second record: int the tool's return code, string its error
// text. A schedd that stops first ends the connection without it.
class CheckpointRequestTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

// A checkpoint notice (CkptUpdateCmd, 93): the start or a failed start from
// the startd that was asked, the end from the master of its machine.
// Daemon-only; nothing is answered.
class CheckpointNoticeTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

// The checkpoint order to the startd of the step's first machine
// (JobCkptCmd, 62): string step id, int kind, string checkpoint directory,
// string the step's job id in the checkpoint product, long soft and hard
// checkpoint time limit. The startd answers int 1 and an empty text when it
// passed the order to its master, else 0 and why; tried six times.
class StartdCheckpointOrder : public OutboundTransAction {
public:
    StartdCheckpointOrder(std::string step_id, int type, std::string ckpt_dir, std::string tool_job_id,
                          long soft_limit, long hard_limit, std::string machine);
    void do_command() override;
    int reInit(int attempts) override;

private:
    std::string step_id_;
    int type_;
    std::string ckpt_dir_;
    std::string tool_job_id_;
    long soft_limit_;
    long hard_limit_;
    std::string machine_;
};

// The user hold of a step after its checkpoint (HoldCmd to the central
// manager, in the name of the user who asked); once the central manager
// answered 0 the step is vacated, so it comes back held.
class CheckpointHoldRequest : public OutboundTransAction {
public:
    CheckpointHoldRequest(std::string step_id, std::string user);
    void do_command() override;
    int reInit(int attempts) override;

private:
    std::string step_id_;
    std::string user_;
};

void enterCheckpointCommands(CommandTable& table);

#endif
