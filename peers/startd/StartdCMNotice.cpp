#include "Startd.h"
#include "config/CentralManagerNotice.h"
#include "fwork/AllCommands.h"
#include "fwork/CommandTable.h"

// A central manager that has just come up learns of this machine (or of
// every machine emulated here) and its steps from the report sent at once.
void Startd::enterCentralManagerNotice(CommandTable& table) {
    CentralManagerNotice::setHandler([](const string&) {
        if (Startd::theStartd) Startd::theStartd->reportMachine();
    });
    table.enter(CMnotifyCmd, transaction_name(CMnotifyCmd), CommandDriver<CentralManagerNotice>::run);
}
