#include "CMnotifyCommand.h"

#include <atomic>
#include <cstring>

#include "Master.h"
#include "NotBuiltCommands.h"
#include "config/ConfigKeywords.h"
#include "config/CvCluster.h"
#include "config/Machine.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {

std::atomic<bool> g_forward_logged{false};

}  // namespace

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
    finish_request();
    Machine* peer = machine();
    const string sender = peer ? peer->name : string();
    Vector<string> none;
    const Vector<string>& list = CvConfig::this_cluster ? CvConfig::this_cluster->get_central_manager_list() : none;
    const CMnotifyVerdict verdict = cmnotify_verdict(sender.data(), official_hostname().data(), list);
    if (verdict == CMNOTIFY_REFUSED) {
        dprintfx(D_ALWAYS, "CMnotify from %s refused: the sender is not a configured central manager.\n",
                 peer_text(sender.data()).data());
        setStatus(0);
        return;
    }
    if (Master::theMaster) Master::theMaster->recordCMnotify(sender);
    dprintfx(D_ALWAYS, "CMnotify: the central manager on %s is up (%s).\n", peer_text(sender.data()).data(),
             verdict == CMNOTIFY_LOCAL ? "this machine" : "a configured central manager");
    if (!g_forward_logged.exchange(true))
        dprintfx(D_ALWAYS, "Notifying the other masters of the central manager: not available in this build.\n");
    setStatus(1);
}

void enterMasterCommands(CommandTable& table) {
    table.enter(CMnotifyCmd, "CMnotify", CommandDriver<CMnotifyCommandIn>::run);
    enterNotBuiltCommands(table);
}
