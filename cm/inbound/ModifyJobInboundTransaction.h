#ifndef CM_MODIFYJOBINBOUNDTRANSACTION_H
#define CM_MODIFYJOBINBOUNDTRANSACTION_H

#include <functional>

#include "util/Vector.h"
#include "util/string.h"
#include "UserCommand.h"

class CvModifyParms;
class cmStep;

// The modify request of cvmodify (JobModifyCmd): changes one attribute of
// one waiting (or, for the wall-clock limits, running) step. The requester
// is the connection's proven user: the step's owner or an administrator,
// and an administrator alone for the wall-clock limits, preemptability,
// system priority, start date and the dynamic trace window. An accepted
// change is answered 0 and forwarded to the step's schedd (one
// ModifyJobOutboundTransaction carrying the request); a refused one is
// answered -1 with a code, the name it concerns and, for requesters that
// take them, the explaining text; nothing of the step has changed then.
// An unknown operation, or a request that names no operation, value or
// step where one is needed, gets no reply (or -15) as below.
class ModifyJobInboundTransaction : public UserCommand {
public:
    ModifyJobInboundTransaction(CvStream& s, Machine* peer) : UserCommand(s, peer) {}
    // Runs the negotiator once the request is served.
    ~ModifyJobInboundTransaction() override;

    void do_command() override;
    // The scan interface's members: the request names its one step by
    // identifier, so they are not used by it.
    int check_step(cmStep* step) override;
    void process_step(cmStep* step) override {}

    // What an operation decided: 0 (accepted) or a refusal code, the name
    // placed beside it and its text; whether the schedd gets the change.
    struct Outcome {
        int code = 0;
        string name;
        string text;
        bool order = true;
    };
    static Outcome refusal(int code) {
        Outcome out;
        out.code = code;
        return out;
    }

    Vector<int> ack_vector{0, 5};
    Vector<string> step_vector{0, 5};
    Vector<string> error_messages{0, 5};

    // -1, then the three vectors (the texts only above protocol 149).
    void send_ack_vector();

    // The limit `limit` grown by `seconds`: -1 for a limit above the end of
    // time, else the sum, held to 0x7fffffff.
    static long extend_wall_clock_limit(long limit, long seconds);

private:
    void refuse(int code, const string& name, const string& text = string(""));
    void dynamic_trace(CvModifyParms& parms);
    // The checks every operation passes, in order; 0 or a refusal code.
    int check_request(cmStep* step, Outcome& out);
    Outcome apply(cmStep* step, CvModifyParms& parms);
    // The common end: the order to the schedd, the query copy, the tap.
    void forward(cmStep* step, CvModifyParms* parms);

    // ModifyStepAttributes.cpp
    Outcome modify_consumable(cmStep* step, CvModifyParms& parms);
    Outcome modify_class(cmStep* step, const string& name);
    Outcome modify_preemptable(cmStep* step, int value);
    Outcome modify_sysprio(cmStep* step, int value);
    Outcome modify_startdate(cmStep* step, int value);
    Outcome modify_cluster_option(cmStep* step, const string& value);
    // Takes the step out of its queues, runs `change`, and files it again.
    void requeue(cmStep* step, const std::function<void()>& change);

    // ModifyWallClock.cpp
    Outcome modify_wall_clock(cmStep* step, CvModifyParms& parms);
    int extend_hard_wall_clock_limit(cmStep* step, long seconds, int isExternal);
    int extend_soft_wall_clock_limit(cmStep* step, long seconds, int isExternal);

    // ModifyResources.cpp
    Outcome modify_resources(cmStep* step, const string& value);
    void leave_modify_hold(cmStep* step);

    // ModifyQuazel.cpp
    Outcome modify_quazel(cmStep* step, CvModifyParms& parms);

    int step_found = 0;
};

#endif
