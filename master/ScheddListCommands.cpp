// The active schedd list's traffic: the timer's request to the resource
// manager and its answer, and the list handed to requesters.
#include "ScheddListCommands.h"

#include "ActiveSchedds.h"
#include "Master.h"
#include "config/Machine.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "sdo/Element.h"
#include "util/Printer.h"
#include "util/Vector.h"

void ScheddHostTimer::IntervalAction() {
    // The request is only queued here; the answer is handled later in the transaction's
    // do_command, so the period changes whether or not the request succeeds.
    master_.queueResourceManager(new GetActiveScheddsOutboundTransaction());
    const int period = interval();
    const int next = schedd_host_period_after(period);
    // Once the period stops growing the interval is left untouched.
    if (next != period) update_interval(next);
}

GetActiveScheddsOutboundTransaction::GetActiveScheddsOutboundTransaction()
    : OutboundTransAction(GetActiveScheddsCmd, CvStreamSocket) {}

void GetActiveScheddsOutboundTransaction::do_command() {
    if (!noteResult(stream->endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "Unable to send endofrecord to central manager for active schedd request.\n");
        return;
    }
    dprintfx(D_CM, "Requesting list of active schedds from central manager.\n");
    stream->decode();
    std::vector<std::string> hosts;
    // The callback tells which names this master knows. find_machine returns a counted reference,
    // given back at once because only the machine's existence matters here.
    const bool read = read_active_schedds(*stream, [](const std::string& name) {
        Machine* m = Machine::find_machine(name.c_str());
        if (m) m->rel_ref(__PRETTY_FUNCTION__);
        return m != nullptr;
    }, hosts);
    if (!read) {
        // The reader reports failure through its own result, so it is passed on to noteResult by
        // hand. Returning here leaves the master's current list as it was.
        noteResult(0);
        dprintfx(D_ALWAYS, "Unable to receive active schedd name from central manager.\n");
        return;
    }
    stream->skiprecord();
    // An answer naming no known machine must not wipe out a usable list.
    if (hosts.empty()) return;
    dprintfx(D_CM, "Received %d active schedds from central manager.\n", static_cast<int>(hosts.size()));
    if (Master::theMaster) Master::theMaster.load()->setActiveSchedds(hosts);
}

void GetScheddListInboundTransaction::do_command() {
    finish_request();
    // Without a master the requester still gets an answer, an empty array.
    const std::vector<std::string> names =
        Master::theMaster ? Master::theMaster.load()->getActivePublicSchedds() : std::vector<std::string>();
    dprintfx(D_FUNC_ENTRY, "@@@ GetScheddListTx\n");
    stream->encode();
    Vector<string> list;
    // The names are copied into the string type that the array element is built from.
    for (const std::string& n : names) list.insert(string(n.c_str()));
    Element* array = Element::allocate_array(CV_StringType, list);
    if (noteResult(stream->route(*array))) noteResult(stream->endofrecord(TRUE));
    // Reached after a failed send too, so the array is given up either way.
    discard_new_element(array);
}

void enterScheddListCommands(CommandTable& table) {
    table.enter(GetScheddListTx, "GetScheddListTx",
                CommandDriver<GetScheddListInboundTransaction>::run);
}
