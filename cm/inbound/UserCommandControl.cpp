// The frame the job-control requests share: who asks (the connection's
// proven user), whether he is an administrator, whether he may act on a
// step, the selection of steps by the request's lists and the one-integer
// reply.
#include <strings.h>

#include "base/NotYetBuilt.h"
#include "UserCommand.h"
#include "steps/JobControlServices.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "job/Job.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {

NotYetBuilt paxel_administrators{"UserCommand::is_administrator: the PAXEL security service's administrator group"};

}  // namespace

// An empty claim passes without a call to set_requesting_user(), so CmdUser stays as it stands; a
// refused claim is logged beside it.
bool UserCommand::take_requester(const string& claimed) {
    if (claimed.length() == 0) return true;
    if (set_requesting_user(claimed)) return true;
    dprintfx(D_ALWAYS, "A request in the name of %s from %s is refused: the connection proved user %s.\n",
             peer_text(claimed.data()).data(), peer_text(machine() ? machine()->name.data() : "").data(),
             peer_text(CmdUser.data()).data());
    return false;
}

int UserCommand::is_administrator(const string& user) {
    if (user.length() == 0) return 0;
    const CvCluster* cluster = CvConfig::this_cluster;
    if (cluster && strcasecmp(cluster->get_sec_enablement().data(), "PAXEL") == 0) {
        note_not_yet_built(paxel_administrators);
        return 0;
    }
    JobControlServices* daemon = JobControlServices::current();
    // Without a running daemon nobody counts as an administrator.
    return daemon && daemon->isAdministrator(user) ? 1 : 0;
}

// Answers 2 for an administrator, 1 for the owner of the step's job and 0 for anyone else. The
// administrator test comes first, so an administrator gets 2 even for his own step or a null one.
int UserCommand::check_permission(const string& user, cmStep* step) {
    if (is_administrator(user)) return 2;
    Job* job = step ? step->job() : nullptr;
    if (job && user.length() > 0 && strcmpx(job->credential().uname().data(), user.data()) == 0) return 1;
    return 0;
}

bool UserCommand::passes_host_filter(cmStep* step) {
    // Only a check_host of 1 turns the filter on; otherwise even a step without a job passes.
    if (check_host != 1) return true;
    Job* job = step->job();
    if (!job) return false;
    // The first empty name ends the list: of "a", "", "b" only "a" is compared.
    for (int i = 0; i < CmdHostList.size() && CmdHostList[i].length() > 0; ++i)
        if (strcmpx(CmdHostList[i].data(), job->scheddHost().data()) == 0) return true;
    return false;
}

// The user list takes precedence over the job and step lists, and those over a host list standing
// alone. Beside other lists the hosts only set check_host for passes_host_filter(). False means
// that the request named nothing and no scan ran.
bool UserCommand::select_steps(Vector<cmStep*>* step_list) {
    check_host = 0;
    if (CmdUserList.size() > 0) {
        check_host = CmdHostList.size() > 0 ? 1 : 0;
        scan_userlist(step_list);
    } else if (CmdStepList.size() > 0 || CmdJobList.size() > 0) {
        check_host = CmdHostList.size() > 0 ? 1 : 0;
        if (CmdJobList.size() > 0) scan_cmdjoblist(step_list);
        if (CmdStepList.size() > 0) scan_cmdsteplist(step_list);
    } else if (CmdHostList.size() > 0) {
        scan_hostlist(step_list);
    } else {
        return false;
    }
    return true;
}

int UserCommand::send_reply(int value) {
    const int sent = send_ack(value);
    setStatus(sent ? 1 : 0);
    return sent;
}
