// The user-command base: the selection lists of a request, the scans that
// turn them into a vector of referenced steps, the routing of the selected
// steps' jobs back to the requester and the ending integer of a query.

#include "UserCommand.h"

#include <strings.h>

#include <algorithm>
#include <vector>

#include "base/NotYetBuilt.h"
#include "steps/JobControlServices.h"
#include "steps/StepsState.h"
#include "steps/cmJob.h"
#include "machines/cmMachine.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "sdo/CvStream.h"
#include "job/QueryParms.h"
#include "sdo/Element.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

NotYetBuilt paxel_admin_group{"UserCommand::send_ending_integer: the PAXEL administrator group"};

bool in_administrator_list(const string& user) {
    const CvCluster* cluster = CvConfig::this_cluster;
    if (!cluster) return false;
    const Vector<string>& admins = cluster->get_administrator_list();
    for (int i = 0; i < admins.size(); ++i)
        if (strcmpx(admins[i].data(), user.data()) == 0) return true;
    return false;
}

// Also false while no cluster configuration is loaded, so callers need no null check of their own.
bool copies_steps_for_query() {
    return CvConfig::this_cluster && CvConfig::this_cluster->get_copy_step_for_query();
}

}  // namespace

UserCommand::UserCommand(CvStream& s, Machine* peer) : CvUserCommand(s, peer) {}

UserCommand::~UserCommand() {
    for (Vector<string>* list : {&CmdUserList, &CmdHostList, &CmdStepList, &CmdJobList, &CmdGroupList, &CmdClassList,
                                 &CmdReservationList, &CmdBlockList, &CmdMidplaneList, &step_ids_list, &CmdDataList})
        list->clear();
    CmdOpList.clear();
    CmdElemList.clear();
}

// The lookup hands over a referenced step. An accepted step passes that reference on to the
// vector, a rejected one gives it back at once. Ids are not compared with each other: for the ids
// A, A, B with B rejected, the vector ends as A, A with two references on A, and release_refs
// later drops both.
void UserCommand::scan_cmdsteplist(Vector<cmStep*>* step_list) {
    static const char* const label = "void UserCommand::scan_cmdsteplist(Vector<cmStep*>*)";
    if (CmdStepList.size() == 0) {
        dprintfx(D_ALWAYS, "No steps in the steplist\n");
        return;
    }
    StepsState* steps_state = steps::state();
    for (int i = 0; i < CmdStepList.size(); ++i) {
        dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", label);
        cmStep* step = steps_state ? steps_state->global_steppath.find_r(&CmdStepList[i]) : nullptr;
        dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", label);
        if (!step) {
            dprintfx(D_ALWAYS, "Step %s does not exist\n", CmdStepList[i].data());
            continue;
        }
        if (check_step(step))
            step_list->insert(step);
        else
            step->rel_ref(label);
    }
}

void UserCommand::scan_cmdjoblist(Vector<cmStep*>* step_list) {
    if (CmdJobList.size() == 0) {
        dprintfx(D_ALWAYS, "No jobs in the joblist\n");
        return;
    }
    JobControlServices* daemon = JobControlServices::current();
    for (int i = 0; i < CmdJobList.size(); ++i) {
        // Reset for each job, since the filter sets it while jobSteps runs. A job whose steps were
        // all rejected therefore still counts as found, and only one that yielded no step at all
        // is logged as missing.
        CmdStepFound = 0;
        if (daemon) daemon->jobSteps(step_list, &CmdJobList[i], this);
        if (CmdStepFound == 0) dprintfx(D_ALWAYS, "Job %s does not exist\n", CmdJobList[i].data());
    }
}

// Works in two passes: the first walks the whole step tree under its read lock and keeps
// referenced candidates, the second filters them unlocked. A step without a job matches no user
// and is passed over.
void UserCommand::scan_userlist(Vector<cmStep*>* step_list) {
    static const char* const label = "void UserCommand::scan_userlist(Vector<cmStep*>*)";
    if (CmdUserList.size() == 0) {
        dprintfx(D_ALWAYS, "No users in the userlist\n");
        return;
    }
    StepsState* steps_state = steps::state();
    if (!steps_state) return;
    BTreeManager<cmStep, string>& steps = steps_state->global_steppath;
    // Collected under the path's lock, only the steps of the listed owners
    // (a job's owner never changes); the filter runs after the lock is
    // given up, on steps the collected references keep alive.
    std::vector<cmStep*> collected;
    LOCK_TRACE(lockNamedRead, &steps.lock, "global_steppath");
    BTreeManager<cmStep, string>::Cursor_t cursor(0, 5);
    for (cmStep* s = steps.first(cursor); s; s = steps.next(cursor)) {
        Job* job = s->job();
        bool listed = false;
        for (int i = 0; job && !listed && i < CmdUserList.size(); ++i)
            listed = strcmpx(job->credential().uname().data(), CmdUserList[i].data()) == 0;
        if (!listed) continue;
        // Taken while the tree is still locked; without it the step could be gone by the time the
        // second pass reads it.
        s->get_ref(label);
        collected.push_back(s);
    }
    LOCK_TRACE(unlockNamed, &steps.lock, "global_steppath");
    for (cmStep* step : collected) {
        Job* job = step->job();
        // Unlike the first pass, this loop does not stop at a match. With the list ann, bob, ann,
        // an accepted step owned by ann is checked twice and inserted twice, each entry with its
        // own reference.
        for (int i = 0; job && i < CmdUserList.size(); ++i) {
            if (strcmpx(job->credential().uname().data(), CmdUserList[i].data()) != 0) continue;
            if (!check_step(step)) continue;
            step->get_ref(label);
            step_list->insert(step);
        }
        // Drops the first pass's reference only; entries in the vector hold theirs separately, and
        // a rejected step keeps none from this scan.
        step->rel_ref(label);
    }
}

// An empty name ends the list: with n1, an empty name, then n2, only n1 is scanned. A host that is
// not known is skipped without a message.
void UserCommand::scan_hostlist(Vector<cmStep*>* step_list) {
    static const char* const label = "void UserCommand::scan_hostlist(Vector<cmStep*>*)";
    if (CmdHostList.size() == 0 || CmdHostList[0].length() == 0) {
        dprintfx(D_ALWAYS, "No hosts in the hostlist\n");
        return;
    }
    JobControlServices* daemon = JobControlServices::current();
    for (int i = 0; i < CmdHostList.size() && CmdHostList[i].length() > 0; ++i) {
        Machine* found = Machine::find_machine(CmdHostList[i].data());
        if (!found) continue;
        if (auto* machine = dynamic_cast<cmMachine*>(found); machine && daemon)
            daemon->scheddSteps(step_list, machine, this);
        // Pairs with find_machine, and runs also when the machine found is not a cmMachine and
        // nothing was scanned.
        found->rel_ref(label);
    }
}

// The entries still point at their steps afterwards, so they must not be used through this vector
// again, and a second call would release references it no longer owns.
void UserCommand::release_refs(Vector<cmStep*>* step_list) {
    for (int i = 0; i < step_list->size(); ++i)
        (*step_list)[i]->rel_ref("void UserCommand::release_refs(Vector<cmStep*>*)");
}

// First collects the ids of all selected steps and the distinct jobs behind them, then sends the
// jobs. Three steps of jobs J1, J2, J1 give three ids but two jobs, J1 then J2. The id list is
// complete before the first job goes out and is emptied on every way out.
int UserCommand::route_joblist(Vector<cmStep*>* step_list, int cmdT) {
    std::vector<Job*> jobs;
    for (int i = 0; i < step_list->size(); ++i) {
        cmStep* step = (*step_list)[i];
        step_ids_list.insert(step->id());
        Job* job = step->job();
        if (job && std::find(jobs.begin(), jobs.end(), job) == jobs.end()) jobs.push_back(job);
    }
    // With no job to send the reply is not started here; send_ending_integer starts it itself.
    if (jobs.empty()) {
        step_ids_list.clear();
        return 1;
    }
    // Keeps the low 24 bits of cmdT and replaces the top byte with 0x31: 0x12000005 becomes
    // 0x31000005.
    const RouteFlag_t route = (static_cast<RouteFlag_t>(cmdT) & 0xffffffu) | 0x31000000u;
    begin_reply();
    for (Job* job : jobs) {
        if (copies_steps_for_query())
            if (auto* cm_job = dynamic_cast<cmJob*>(job)) cm_job->copyStepsForQuery();
        stream->set_route_flag(route);
        stream->route_filter = this;
        // Held for the whole send, so the job's step list does not change while it is being
        // routed.
        job->stepListLockRead();
        const int sent = stream->route(*job);
        job->stepListUnlock();
        // Filter and flag are reset before the result is looked at, so the failure return below
        // does not leave the stream pointing at this transaction either.
        stream->route_filter = nullptr;
        stream->set_route_flag(0);
        if (!sent) {
            dprintfx(D_ALWAYS, "Cannot send job %s\n", job->id().data());
            step_ids_list.clear();
            return 0;
        }
    }
    step_ids_list.clear();
    return 1;
}

// The order of the tests matters: an empty user gets 0 first, and under PAXEL, in upper or lower
// case, the answer is 0 before the administrator list is consulted.
int UserCommand::ending_integer_value() {
    if (CmdUser.length() == 0) return 0;
    const CvCluster* cluster = CvConfig::this_cluster;
    if (cluster && strcasecmp(cluster->get_sec_enablement().data(), "PAXEL") == 0) {
        // The security service's administrator group cannot be asked in
        // this build: nobody counts as an administrator through it.
        note_not_yet_built(paxel_admin_group);
        return 0;
    }
    // CmdUser is the user the connection proved, or a name a daemon of the
    // cluster forwarded a request for (CvUserCommand::set_requesting_user):
    // never a name the request merely claims.
    return in_administrator_list(CmdUser) ? 1 : 0;
}

// May be called repeatedly: once the stream encodes, it returns at once. That lets route_joblist
// and send_ending_integer both call it while the request record is ended a single time, before the
// stream changes direction.
void UserCommand::begin_reply() {
    if (stream->encoding()) return;
    finish_request();
    stream->encode();
}

void UserCommand::send_ending_integer() {
    begin_reply();
    cv_send_ending_integer(*stream, ending_integer_value());
}

// On failure the stream stays in decoding and CmdHostList and CmdT keep their former values. On
// success the stream already encodes, so a later begin_reply does nothing.
bool UserCommand::receive_host_selection() {
    QueryParms request(CMD_FROM_USER);
    stream->decode();
    Element* into = &request;
    if (!Element::route_decode(*stream, into)) {
        dprintfx(D_ALWAYS, "QueryMachines cannot receive QueryParms.\n");
        return false;
    }
    // Copied into members because the decoded request is a local that ends with this method.
    CmdHostList = request.host_list;
    CmdT = request.getFlag();
    stream->encode();
    return true;
}
