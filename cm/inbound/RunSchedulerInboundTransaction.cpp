// The run-scheduler request: the administrator and interval tests, the
// reply, then the request for a cycle.
#include "RunSchedulerInboundTransaction.h"

#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/CmdParms.h"
#include "sdo/CvStream.h"
#include "sdo/Element.h"
#include "steps/JobControlServices.h"
#include "util/Printer.h"

namespace {

constexpr const char* kSignature = "RunSchedulerInboundTransaction::do_command";

int negotiator_interval() {
    const CvCluster* cluster = CvConfig::this_cluster;
    return cluster ? cluster->get_max_cm_cycle_delay() : 0;
}

bool checks_userid() {
    const CvCluster* cluster = CvConfig::this_cluster;
    return cluster && cluster->get_cm_check_userid();
}

}  // namespace

void RunSchedulerInboundTransaction::do_command() {
    // The connection's proven user: the one whose rights count.
    const string user = CmdUser;
    auto* parms = new CmdParms(CMD_FROM_USER);
    stream->decode();
    Element* into = parms;
    const bool read = Element::route_decode(*stream, into);
    dprintfx(D_FUNC_ENTRY, "@@@ RunScheduler\n");
    // The rights are the connection's own: a name the request carries is
    // only checked, never taken.
    if (!read || (checks_userid() && !take_requester(parms->getName())))
        dprintfx(D_ALWAYS, "%s: Error found processing RunSchedulerCommand.\n", kSignature);
    delete parms;
    int result = 0;
    if (!is_administrator(user)) {
        dprintfx(D_ALWAYS, "%s: %s has no permissions to issue RunScheduler command\n", kSignature, user.data());
        result = kNoPermission;
    } else if (negotiator_interval() != 0) {
        dprintfx(D_ALWAYS, "%s: Negotiator interval must be zero to issue RunScheduler command\n", kSignature);
        result = kIntervalNotZero;
    }
    finish_request();
    send_reply(result);
    if (result != 0) return;
    dprintfx(D_SCHED, "%s: Posting event to do negotiation.\n", kSignature);
    if (JobControlServices* daemon = JobControlServices::current()) daemon->requestNegotiation();
}
