/*
 * Hands the connection's stream straight to the sending machine's scheddInfo and keeps its result
 * as the status.
 */
#include "ScheddInfoCommand.h"

#include "machines/cmMachine.h"
#include "util/Printer.h"

void ScheddInfoCommand::do_command() {
    if (refused) return;
    dprintfx(D_FUNC_ENTRY, "@@@ ScheddInfo  machine %s\n", peerMachine()->name.data());
    setStatus(peerMachine()->scheddInfo(*stream));
}
