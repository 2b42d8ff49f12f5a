/*
 * Decides whether a control request may act and turns its code into a call on the master.
 * ControlCommand::do_command decodes the parameters, takes a verdict from the identity of the
 * connection, answers the requester and only then dispatches through act, so the outcome of the
 * action itself is never reported back. control_code_name and act switch over the same codes and
 * have to be extended together. A daemon's savelog report takes a shorter path, straight to the
 * master.
 */
#include "ControlCommand.h"

#include "util/PeerText.h"
#include "util/Printer.h"
#include "fwork/AllCommands.h"
#include "process/ConnectionServer.h"
#include "sdo/CvStream.h"
#include "config/CvCluster.h"
#include "config/Machine.h"
#include "job/CtlParms.h"
#include "Master.h"

ControlVerdict control_verdict(const PeerIdentity& identity, bool cluster_machine, const Vector<string>& admins) {
    // The first failing test names the verdict, so an administrator on a machine outside the
    // cluster gets CONTROL_UNKNOWN_MACHINE. Blank list entries never match: with the list {"",
    // "ann"}, user "ann" passes at index 1, and "bob" falls through to CONTROL_NOT_ADMINISTRATOR.
    if (!identity.established() || identity.user.length() == 0) return CONTROL_NO_IDENTITY;
    if (!cluster_machine) return CONTROL_UNKNOWN_MACHINE;
    for (int i = 0; i < admins.size(); ++i)
        if (admins[i].length() > 0 && admins[i] == identity.user) return CONTROL_ALLOWED;
    return CONTROL_NOT_ADMINISTRATOR;
}

const char* control_code_name(int type) {
    switch (type) {
        case CTL_SHUTDOWN: return "SHUTDOWN";
        case CTL_RECYCLE: return "RECYCLE";
        case CTL_REREAD_CONFIG: return "RECONFIG";
        case CTL_DRAIN: return "DRAIN";
        case CTL_DRAINSTARTD: return "DRAINSTARTD";
        case CTL_DRAINSCHEDD: return "DRAINSCHEDD";
        case CTL_DRAINCLASS: return "DRAINCLASS";
        case CTL_FLUSH: return "FLUSH";
        case CTL_SUSPEND: return "SUSPEND";
        case CTL_RESUME: return "RESUME";
        case CTL_RESUMESTARTD: return "RESUMESTARTD";
        case CTL_RESUMESCHEDD: return "RESUMESCHEDD";
        case CTL_RESUMECLASS: return "RESUMECLASS";
        case CTL_CAPTURE: return "CAPTURE";
        case CTL_DUMPLOGS: return "DUMPLOGS";
        case CTL_DUMPLOCKS: return "DUMPLOCKS";
        default: return nullptr;
    }
}

namespace {

ControlVerdict verdictForConnection(const CtlParms& request) {
    const ConnectionPeer* connection = cv_connection_peer();
    CvCluster* c = CvConfig::this_cluster;
    // Without a connection or a loaded cluster there is nothing to judge by, so the request is
    // refused.
    if (!connection || !c) return CONTROL_NO_IDENTITY;
    const PeerIdentity& identity = connection->origin.identity;
    // A differing name in the request is only logged; the verdict below uses the connection's user
    // either way.
    if (request.getName().length() > 0 && !(request.getName() == identity.user))
        dprintfx(D_ALWAYS, "Control request names the user \"%s\"; its connection is \"%s\"'s.\n",
                 peer_text(request.getName().data()).data(), peer_text(identity.user.data()).data());
    return control_verdict(identity, connection->configured, c->get_administrator_list());
}

void act(Master& master, int type, CtlParms* request) {
    switch (type) {
        case CTL_SHUTDOWN: master.shutdownCmd(); break;
        case CTL_RECYCLE: master.recycleByRequest(); break;
        case CTL_REREAD_CONFIG: master.reconfigByRequest(); break;
        // A plain drain shares the startd's case and does not reach the schedd, which needs
        // CTL_DRAINSCHEDD. CTL_RESUME below is paired in the same way.
        case CTL_DRAIN:
        case CTL_DRAINSTARTD: master.sendDrainCommand(Master::TO_STARTD); break;
        case CTL_DRAINSCHEDD: master.sendDrainCommand(Master::TO_SCHEDD); break;
        case CTL_DRAINCLASS: master.sendDrainClassCommand(Master::TO_STARTD, request); break;
        case CTL_FLUSH: master.sendFlushCommand(); break;
        case CTL_SUSPEND: master.sendSuspendCommand(); break;
        case CTL_RESUME:
        case CTL_RESUMESTARTD: master.sendResumeCommand(Master::TO_STARTD); break;
        case CTL_RESUMESCHEDD: master.sendResumeCommand(Master::TO_SCHEDD); break;
        case CTL_RESUMECLASS: master.sendResumeClassCommand(Master::TO_STARTD, request); break;
        case CTL_CAPTURE: master.sendAcctEventCommand(request); break;
        case CTL_DUMPLOGS: master.sendDumplogsCommand(); break;
        case CTL_DUMPLOCKS: master.sendDumplocksCommand(); break;
        default: break;
    }
}

}  // namespace

void ControlCommand::do_command() {
    auto* request = new CtlParms(CMD_FROM_USER);
    request->get_ref(__PRETTY_FUNCTION__);
    dprintfx(D_FUNC_ENTRY, "@@@ Control\n");
    stream->decode();
    // route_decode takes a reference to an Element pointer, so it needs this variable of the base
    // type; request keeps the typed view of the same object.
    Element* into = request;
    if (!Element::route_decode(*stream, into)) {
        dprintfx(D_ALWAYS, "Master: Cannot receive command parameters, command not executed.\n");
        request->rel_ref(__PRETTY_FUNCTION__);
        setStatus(0);
        return;
    }
    dprintfx(D_CM, "Received Control command \n");
    const ControlVerdict verdict = verdictForConnection(*request);
    const bool allowed = verdict == CONTROL_ALLOWED;
    if (!allowed) {
        dprintfx(D_ALWAYS, "Only the Corvane administrator is permitted to issue control commands.\n");
        if (verdict == CONTROL_UNKNOWN_MACHINE)
            dprintfx(D_ALWAYS,
                     "Control request refused: the connection does not come from a machine of the "
                     "cluster.\n");
    }
    // The answer goes out first because a shutdown or recycle may end the process. A failed send
    // changes only the status: an allowed request is still carried out.
    setStatus(send_ack(allowed ? 0 : -1));
    Master* master = Master::theMaster;
    if (allowed && master) {
        // No null test is needed: CONTROL_ALLOWED is reached only when verdictForConnection found
        // a connection.
        const ConnectionPeer* connection = cv_connection_peer();
        const string user = connection->origin.identity.user;
        const int uid = static_cast<int>(connection->origin.identity.uid);
        const string host = machine() ? machine()->name : connection->origin.host;
        const int type = request->getType();
        // An unlisted code has already been answered with 0; it is logged as "unknown" and act
        // does nothing with it.
        const char* name = control_code_name(type);
        dprintfx(D_ALWAYS, "Got %s command from \"%s\" with uid = %d on machine \"%s\"\n", name ? name : "unknown",
                 peer_text(user.data()).data(), uid, peer_text(host.data()).data());
        act(*master, type, request);
    }
    request->rel_ref(__PRETTY_FUNCTION__);
}

void DisableSavelogCommandIn::do_command() {
    dprintfx(D_FUNC_ENTRY, "@@@ DisableSavelog\n");
    finish_request();
    if (Master* master = Master::theMaster) master->savelogFailure();
    setStatus(1);
}

void enterControlCommands(CommandTable& table) {
    table.enter(ControlCmd, "Control", CommandDriver<ControlCommand>::run);
    table.enter(DisableSavelogCmd, "DisableSavelog", CommandDriver<DisableSavelogCommandIn>::run);
}
