/*
 * One table drives both ends: registration walks it to enter the codes, and the shared handler
 * finds its own code in it again, so a further row is enough to refuse another command.
 */
#include "NotBuiltCommands.h"

#include "fwork/AllCommands.h"
#include "../cm/base/NotYetBuilt.h"

namespace {

struct NotBuiltCommand {
    AllCommands code;
    const char* name;
    NotYetBuilt service;
};

NotBuiltCommand g_commands[] = {
    {HierarchicalFailureCmd, "HierarchicalFailure", {"Corv_master: hierarchical messages (HierarchicalFailure)"}},
    {HierarchicalMessageCmd, "HierarchicalMessage", {"Corv_master: hierarchical messages (HierarchicalMessage)"}},
};

NotBuiltCommand* find(unsigned int code) {
    for (NotBuiltCommand& c : g_commands)
        if (static_cast<unsigned int>(c.code) == code) return &c;
    return nullptr;
}

}  // namespace

const char* not_built_service(unsigned int code) {
    const NotBuiltCommand* c = find(code);
    return c ? c->service.service : nullptr;
}

void NotBuiltCommandIn::do_command() {
    finish_request();
    // find hands out the table's own entry, not a copy, so each request of a code passes the same
    // service object.
    if (NotBuiltCommand* c = find(static_cast<unsigned int>(command()))) note_not_yet_built(c->service);
    setStatus(0);
}

void enterNotBuiltCommands(CommandTable& table) {
    for (const NotBuiltCommand& c : g_commands) table.enter(c.code, c.name, CommandDriver<NotBuiltCommandIn>::run);
}
