#include "CMnotifyCommand.h"

#include <cstring>

#include "CkptOrder.h"
#include "MigrateOrder.h"
#include "ConfigServices.h"
#include "ControlCommand.h"
#include "FailoverCommands.h"
#include "Master.h"
#include "NotBuiltCommands.h"
#include "ScheddListCommands.h"
#include "config/ConfigKeywords.h"
#include "config/CvCluster.h"
#include "config/Machine.h"
#include "util/PeerText.h"
#include "util/Printer.h"

CMnotifyVerdict cmnotify_verdict(const char* sender, const char* local_host, const Vector<string>& cm_list) {
    if (!sender || !*sender) return CMNOTIFY_REFUSED;
    if (local_host && Machine::nameCompare(sender, local_host) == 0) return CMNOTIFY_LOCAL;
    for (int i = 0; i < cm_list.size(); ++i) {
        const char* name = cm_list[i].data();
        const string& own = official_hostname();
        const char* listed = std::strcmp(name, LOCAL_HOST_TOKEN) == 0 ? own.data() : name;
        if (Machine::nameCompare(sender, listed) == 0) return CMNOTIFY_CONFIGURED;
    }
    return CMNOTIFY_REFUSED;
}

void CMnotifyCommandIn::do_command() {
    Machine* peer = machine();
    const string sender = peer ? peer->name : string();
    dprintfx(D_CM, "CMnotifyCommandIn::do_command: Received CMnotify from machine = %s\n",
             peer_text(sender.data()).data());
    Vector<string> none;
    const Vector<string>& list = CvConfig::this_cluster ? CvConfig::this_cluster->get_central_manager_list() : none;
    const CMnotifyVerdict verdict = cmnotify_verdict(sender.data(), official_hostname().data(), list);
    Master* master = Master::theMaster;
    if (verdict == CMNOTIFY_REFUSED || !master) {
        finish_request();
        dprintfx(D_ALWAYS, "CMnotify from %s refused: the sender is not a configured central manager.\n",
                 peer_text(sender.data()).data());
        setStatus(0);
        return;
    }
    if (verdict == CMNOTIFY_LOCAL) {
        // The central manager of this machine sends no name: it is this one.
        finish_request();
        master->recordCMnotify(sender);
        dprintfx(D_ALWAYS, "CMnotify: the central manager on %s is up (this machine).\n",
                 peer_text(sender.data()).data());
        dprintfx(D_CM, "CMnotifyCommandIn::do_command: Notification received from local CM. Forwarding "
                       "notifications to the cluster.\n");
        master->sendCMnotifications();
        setStatus(1);
        return;
    }
    string central_manager;
    if (!stream->route(central_manager)) {
        dprintfx(D_ALWAYS, "CM_NOTIFY: Cannot receive central manager name.\n");
        setStatus(0);
        return;
    }
    finish_request();
    dprintfx(D_ALWAYS, "CM_NOTIFY: Received new central manager: %s\n", peer_text(central_manager.data()).data());
    master->cm_notify(central_manager);
    setStatus(1);
}

void enterMasterCommands(CommandTable& table) {
    table.enter(CMnotifyCmd, "CMnotify", CommandDriver<CMnotifyCommandIn>::run);
    enterControlCommands(table);
    enterConfigServices(table);
    enterFailoverCommands(table);
    enterScheddListCommands(table);
    enterCkptCommands(table);
    enterMigrateCommands(table);
    enterNotBuiltCommands(table);
}
