#ifndef CM_USERCOMMAND_H
#define CM_USERCOMMAND_H

#include "steps/ScanSteps.h"
#include "process/CvUserCommand.h"
#include "util/Vector.h"
#include "util/string.h"

class Element;
class cmStep;

// The base of every request a command sends about users, hosts, steps,
// jobs or other objects: queries, job control, reservations and the
// administrative machine requests. A subclass fills the selection lists from
// the decoded request, gathers the selected steps into one vector (one scan
// per kind of list, each entry with a reference, filtered through its
// check_step), then processes it (ScanSteps::process_step_list) or, for a
// query, routes the steps' jobs back (route_joblist) and ends the reply
// (send_ending_integer). The step vector must be released (release_refs or
// process_step_list) before the transaction ends.
class UserCommand : public CvUserCommand, public ScanSteps {
public:
    UserCommand(CvStream& s, Machine* peer);
    ~UserCommand() override;

    // The steps named in CmdStepList.
    void scan_cmdsteplist(Vector<cmStep*>* step_list);
    // The steps of the jobs named in CmdJobList. A subclass's check_step sets
    // CmdStepFound when it meets a step, accepted or not.
    void scan_cmdjoblist(Vector<cmStep*>* step_list);
    // The steps whose job is owned by a user of CmdUserList.
    void scan_userlist(Vector<cmStep*>* step_list);
    // The steps whose schedd runs on a host of CmdHostList, up to the first
    // empty name.
    void scan_hostlist(Vector<cmStep*>* step_list);
    // Releases the reference of every entry; the entries stay.
    void release_refs(Vector<cmStep*>* step_list);
    // Sends the jobs (ending the request record first when it is not) of the selected steps on the request's stream, each job
    // once, in first-seen order. While a job is routed, step_ids_list holds
    // the identifiers of every selected step, and only the steps this
    // request enables (enableRoute) go out. Answers 1 when every job was
    // sent (or there was none), 0 at the first failure. The vector and its
    // references are left as they are.
    int route_joblist(Vector<cmStep*>* step_list, int cmdT);
    // Ends a query reply with the ending integer: 1 when the requesting user
    // is an administrator, else 0 (also when the request names nobody).
    void send_ending_integer();
    // The ending integer's value for this request.
    int ending_integer_value();
    // Reads the selection of a machine or machine-group query (its flag
    // into CmdT, its names into CmdHostList) and turns the stream to
    // encoding. False, logged, when the request cannot be read: such a
    // request gets no answer.
    bool receive_host_selection();

    // ---- the job-control frame (UserCommandControl.cpp) ----

    // Takes the name the decoded request carries as the requester: the
    // connection's proven user stays CmdUser unless the peer may act for the
    // name (a daemon forwarding a request). False when the name is refused.
    bool take_requester(const string& claimed);
    // 1 when `user` is a Corvane administrator: a user of ADMINISTRATOR_LIST.
    // Under SEC_ENABLEMENT "PAXEL" nobody is (the security service's group
    // cannot be asked in this build).
    static int is_administrator(const string& user);
    // Who may act on the step: 0 nobody, 1 the job's owner, 2 an
    // administrator.
    static int check_permission(const string& user, cmStep* step);
    // With check_host set, the step's job must have its schedd on a host of
    // CmdHostList (up to the first empty name).
    bool passes_host_filter(cmStep* step);
    // The steps the lists select: by users, else by jobs then steps, else by
    // hosts; check_host is set when a host list narrows another list. False
    // (nothing scanned) when every list is empty.
    bool select_steps(Vector<cmStep*>* step_list);
    // Ends the request record and answers one integer (and the end of
    // record); the send's result becomes the transaction's status.
    int send_reply(int value);
    // A request refused without a reply: the transaction counts as failed
    // and its connection is closed, so the requester sees it end.
    void end_without_reply() { setStatus(0); }

private:
    // A reply starts once the request record is ended: the stream then
    // encodes.
    void begin_reply();

public:
    Vector<string> CmdUserList;
    Vector<string> CmdHostList;
    Vector<string> CmdStepList;
    Vector<string> CmdJobList;
    Vector<string> CmdGroupList;
    Vector<string> CmdClassList;
    Vector<string> CmdReservationList;
    Vector<string> CmdBlockList;
    Vector<string> CmdMidplaneList;
    Vector<string> step_ids_list;
    Vector<string> CmdDataList;
    Vector<int> CmdOpList;
    int CmdT = 0;
    int CmdValue = 0;
    int CmdStepFound = 0;
    int check_host = 0;
    // The decoded elements of the request; this base frees the list's
    // storage, never the elements.
    Vector<Element*> CmdElemList;
};

#endif
