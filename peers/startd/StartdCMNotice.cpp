// The master's notice of the active central manager: the machine reports
// go to it from then on, and the report of this machine (or of every machine
// emulated here) at once, so that it knows them and their steps without
// waiting for the next update.
#include "Startd.h"
#include "process/CentralManagerNotice.h"
#include "config/Machine.h"
#include "config/MachineQueue.h"
#include "fwork/AllCommands.h"
#include "process/CommandTable.h"
#include "util/OfficialHostname.h"
#include "util/PeerText.h"
#include "util/Printer.h"

void Startd::enterCentralManagerNotice(CommandTable& table) {
    CentralManagerNotice::setHandler([](const string& central_manager) {
        if (Startd::theStartd) Startd::theStartd->followCentralManager(central_manager.data());
    });
    table.enter(CMnotifyCmd, transaction_name(CMnotifyCmd), CommandDriver<CentralManagerNotice>::run);
}

void Startd::followCentralManager(const std::string& name) {
    if (name.empty()) return;
    bool changed = false;
    {
        std::lock_guard<std::mutex> g(followed_mtx_);
        changed = followed_cm_.empty() || Machine::nameCompare(followed_cm_.c_str(), name.c_str()) != 0;
        followed_cm_ = name;
    }
    if (changed && collector_) {
        const bool local = Machine::nameCompare(name.c_str(), official_hostname().data()) == 0;
        targetCollector({string(name.c_str())}, local);
        dprintfx(D_ALWAYS, "Corv_startd: the central manager is %s now; the machine reports go to it.\n",
                 peer_text(name.c_str()).data());
    }
    reportMachine();
}
