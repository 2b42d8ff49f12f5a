// Feeds arbitrary bytes as a schedd's buffered machine record to the
// central manager's schedd intake (the record applied on the machine's
// local queue). No input may crash, leak or hang it. The schedd is marked
// up already, so a record that reads whole changes no state and queues no
// order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "inbound/ScheddInfoLocalTransaction.h"
#include "daemon/cm.h"
#include "machines/cmMachine.h"
#include "config/Machine.h"
#include "util/Printer.h"

namespace {
cmMachine* scheddForFuzzing() {
    static cmMachine* schedd = [] {
        Printer::disablePrint();
        new cm;
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine("node1"));
        m->setFlag(cmMachine::SCHEDD_UP, true);
        m->schedd_state = 0;
        return m;
    }();
    return schedd;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cmMachine* schedd = scheddForFuzzing();
    if (size == 0 || size > (1u << 20)) return 0;
    auto* bytes = static_cast<char*>(std::malloc(size));
    std::memcpy(bytes, data, size);
    ScheddInfoLocalTransaction local(schedd, datum{bytes, static_cast<int>(size)});
    local.do_command();
    return 0;
}
