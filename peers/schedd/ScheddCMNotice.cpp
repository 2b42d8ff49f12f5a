#include "Schedd.h"
#include "ScheddRecordTransaction.h"
#include "config/CentralManagerNotice.h"
#include "fwork/AllCommands.h"
#include "fwork/CommandTable.h"
#include "fwork/MachineQueue.h"

// A central manager that has just come up sees the schedd up from the record
// sent at once, and asks it for all its jobs.
void Schedd::enterCentralManagerNotice(CommandTable& table) {
    CentralManagerNotice::setHandler([](const string&) {
        if (Schedd::theSchedd) Schedd::theSchedd->sendRecordNow();
    });
    table.enter(CMnotifyCmd, transaction_name(CMnotifyCmd), CommandDriver<CentralManagerNotice>::run);
}

void Schedd::sendRecordNow() {
    if (collector_) collector_->enQueue(new ScheddRecordTransaction(reportedState()));
}
