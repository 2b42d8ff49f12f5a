/*
 * Applies a buffered schedd record by wrapping its bytes in a stream that scheddInfo can read. The
 * constructor takes the buffer and a machine reference, do_command frees the buffer once it is
 * applied, and the destructor frees what is left and drops the reference.
 */
#include "ScheddInfoLocalTransaction.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "machines/cmMachine.h"
#include "sdo/CvStream.h"

ScheddInfoLocalTransaction::ScheddInfoLocalTransaction(cmMachine* machine, datum record)
    : OutboundTransAction(ScheddInfoTransaction, CvStreamSocket), cm_machine(machine), data(record) {
    cm_machine->get_ref("ScheddInfoLocalTransaction::ScheddInfoLocalTransaction(cmMachine*, datum)");
}

ScheddInfoLocalTransaction::~ScheddInfoLocalTransaction() {
    std::free(data.dptr);
    cm_machine->rel_ref("virtual ScheddInfoLocalTransaction::~ScheddInfoLocalTransaction()");
}

// The buffer holds the record without its mark; the stream reads it as the
// one record it is.
void ScheddInfoLocalTransaction::do_command() {
    if (!data.dptr || data.dsize <= 0) return;
    std::vector<char> framed(4 + static_cast<size_t>(data.dsize));
    // The top bit marks the last fragment and the rest is the length, written high byte first: 5
    // bytes give 80 00 00 05.
    const unsigned int mark = 0x80000000u | static_cast<unsigned int>(data.dsize);
    for (int i = 0; i < 4; ++i) framed[static_cast<size_t>(i)] = static_cast<char>(mark >> (24 - 8 * i));
    std::memcpy(framed.data() + 4, data.dptr, static_cast<size_t>(data.dsize));
    CvStream stream(framed.data(), framed.size());
    setStatus(cm_machine->scheddInfo(stream));
    std::free(data.dptr);
    // Without this reset the destructor would free the same bytes again.
    data = datum{nullptr, 0};
}
