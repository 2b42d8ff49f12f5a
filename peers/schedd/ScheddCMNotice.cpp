// The master's notice of the active central manager. A new one gets the
// queue's jobs, the step reports and the records from then on; the record
// sent at once makes it see the schedd up and ask for all jobs, which it
// does once. The one followed already (restarted on its machine) gets only
// the record, and asks again only when it lost the schedd. A central manager
// that is not followed gets no jobs, so no step is in two managers' hands.
#include "Schedd.h"
#include "ScheddRecordTransaction.h"
#include "process/CentralManagerNotice.h"
#include "config/Machine.h"
#include "config/MachineQueue.h"
#include "fwork/AllCommands.h"
#include "process/CommandTable.h"
#include "util/OfficialHostname.h"
#include "util/PeerText.h"
#include "util/Printer.h"

void Schedd::enterCentralManagerNotice(CommandTable& table) {
    CentralManagerNotice::setHandler([](const string& central_manager) {
        if (Schedd::theSchedd) Schedd::theSchedd->followCentralManager(central_manager.data());
    });
    table.enter(CMnotifyCmd, transaction_name(CMnotifyCmd), CommandDriver<CentralManagerNotice>::run);
}

void Schedd::followCentralManager(const std::string& name) {
    if (name.empty()) return;
    bool changed = false;
    {
        std::lock_guard<std::mutex> g(followed_mtx_);
        changed = followed_cm_.empty() || Machine::nameCompare(followed_cm_.c_str(), name.c_str()) != 0;
        followed_cm_ = name;
    }
    if (changed && cm_queue_) {
        const bool local = Machine::nameCompare(name.c_str(), official_hostname().data()) == 0;
        targetCentralManager({string(name.c_str())}, local);
        dprintfx(D_ALWAYS, "Corv_schedd: the central manager is %s now; jobs, reports and records go to it.\n",
                 peer_text(name.c_str()).data());
    }
    sendRecordNow();
}

bool Schedd::followsCentralManager(const std::string& sender) {
    std::lock_guard<std::mutex> g(followed_mtx_);
    return followed_cm_.empty() || Machine::nameCompare(followed_cm_.c_str(), sender.c_str()) == 0;
}

void Schedd::sendRecordNow() {
    if (collector_) collector_->enQueue(new ScheddRecordTransaction(reportedState()));
}
