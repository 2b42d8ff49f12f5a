/*
 * Each order works in two steps: do_command writes its record and hands the stream's results to
 * noteResult, and reInit answers RETRY to stay queued or DEQUEUE to be dropped. The three
 * constructors choose a stream socket and the same daemon kind. Only the on/off switch turns its
 * stream round to read an answer.
 */
#include "RelayCommands.h"

#include "util/Printer.h"
#include "sdo/Element.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "fwork/RouteWords.h"
#include "job/CtlParms.h"

RelayOrder::RelayOrder(AllCommands code, bool retry) : OutboundTransAction(code, CvStreamSocket), retry_(retry) {
    setDaemonKind(CV_XactMaster);
}

void RelayOrder::do_command() { noteResult(stream->endofrecord(TRUE)); }

int RelayOrder::reInit(int) { return retry_ ? RETRY : DEQUEUE; }

ControlParmsOrder::ControlParmsOrder(AllCommands code, CtlParms* parms)
    : OutboundTransAction(code, CvStreamSocket), ctlparms(parms) {
    setDaemonKind(CV_XactMaster);
    // Holds the request until the destructor, since each retry routes it again.
    ctlparms->get_ref(__PRETTY_FUNCTION__);
}

ControlParmsOrder::~ControlParmsOrder() { ctlparms->rel_ref(__PRETTY_FUNCTION__); }

void ControlParmsOrder::do_command() {
    if (noteResult(stream->route(*ctlparms))) noteResult(stream->endofrecord(TRUE));
}

int ControlParmsOrder::reInit(int) { return RETRY; }

// Only exactly 1 means on; 0, 2 or -1 all switch off.
BinaryControlCommand::BinaryControlCommand(AllCommands code, int on_off)
    : OutboundTransAction(code, CvStreamSocket), _on_off(on_off == 1) {
    setDaemonKind(CV_XactMaster);
}

void BinaryControlCommand::do_command() {
    const char* name = transaction_name(static_cast<unsigned int>(command()));
    dprintfx(D_CM, "Turning %s %s.\n", name, _on_off ? "on" : "off");
    Element* value = Element::allocate_int(_on_off ? 1 : 0);
    const int sent = stream->route(value);
    // Released before the result is tested, so the early return below leaks nothing.
    value->deallocate();
    if (!noteResult(sent)) {
        dprintfx(D_ALWAYS, "Error sending control value for %s command\n", name);
        return;
    }
    if (!noteResult(stream->endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "Unable to send endofrecord for %s command\n", name);
        return;
    }
    stream->decode();
    int answer = -1;
    // Only the answer's arrival counts; its value is not looked at.
    if (noteResult(stream->route(answer))) stream->skiprecord();
}

// Tested before it is lowered: 3, 2 and 1 answer RETRY, and the fourth call answers DEQUEUE.
int BinaryControlCommand::reInit(int) { return retries_left-- > 0 ? RETRY : DEQUEUE; }
