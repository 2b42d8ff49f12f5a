#ifndef CM_INBOUNDCOMMANDS_H
#define CM_INBOUNDCOMMANDS_H

#include "fwork/AllCommands.h"

class CvStream;
class Machine;

// One code the central manager serves: its entry name, the transaction class
// that runs it, and the class's driver (null while that class is not in this
// build: the code is then served as an unknown one).
struct InboundCommand {
    using RunFn = int (*)(CvStream& s, Machine* m, void* parm);
    AllCommands code;
    const char* name;
    const char* transaction_class;
    RunFn run;
};

// The 71 codes of the central manager's command table, in code order.
const InboundCommand* inbound_commands(int* count);
// The row of `code`, or null for a code the central manager does not serve.
const InboundCommand* inbound_command(int code);

#endif
