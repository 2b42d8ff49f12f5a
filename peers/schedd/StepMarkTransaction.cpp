/*
 * Takes a priority or flags order for one step from the central manager, has the schedd keep it,
 * and answers 1 or 0. The request is read to its end before the step is marked.
 */
#include "StepMarkTransaction.h"

#include "util/PeerText.h"
#include "util/Printer.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "job/Step.h"
#include "Schedd.h"

void StepMarkTransaction::do_command() {
    const bool priority = command() == JobPrioCmd;
    string id;
    int value = 0;
    if (!stream->route(id) || !stream->route(value)) {
        dprintfx(D_ALWAYS, "Corv_schedd: a malformed %s is dropped.\n", transaction_name(command()));
        setStatus(0);
        return;
    }
    if (!noteResult(finish_request())) return;
    // The value the command does not carry is passed as -1: priority 5 gives (5, -1), flags
    // without FLAG_ORDERED give (-1, 0).
    const int prio = priority ? value : -1;
    const int ordered = priority ? -1 : ((static_cast<unsigned int>(value) & Step::FLAG_ORDERED) ? 1 : 0);
    const bool kept = Schedd::theSchedd->markStep(id.data(), prio, ordered);
    if (kept && priority)
        dprintfx(D_ALWAYS, "Corv_schedd: step %s has priority %d.\n", peer_text(id).data(), value);
    else if (kept)
        dprintfx(D_ALWAYS, "Corv_schedd: step %s is %s.\n", peer_text(id).data(),
                 ordered ? "favoured" : "not favoured");
    noteResult(send_ack(kept ? 1 : 0));
}
