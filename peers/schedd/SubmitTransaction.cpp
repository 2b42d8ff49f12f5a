/*
 * Reads a submission, has the schedd take it under the identity of the connection's peer, and
 * sends the reply.
 */
#include "SubmitTransaction.h"

#include "Schedd.h"
#include "job/JobSubmission.h"
#include "process/ConnectionServer.h"
#include "sdo/CvStream.h"
#include "util/Printer.h"

void SubmitTransaction::do_command() {
    JobSubmission request;
    const ConnectionPeer* peer = cv_connection_peer();
    // Without a peer there is no identity to submit under, so the request is dropped like an
    // unreadable one.
    if (!request.route(*stream) || !peer) {
        dprintfx(D_ALWAYS, "SubmitTransaction: malformed submission, fd = %d.\n", stream->get_fd());
        setStatus(0);
        return;
    }
    SubmissionReply reply;
    Schedd::theSchedd->submit(request, peer->origin.identity, reply);
    if (!noteResult(finish_request())) return;
    stream->encode();
    noteResult(reply.route(*stream) && stream->endofrecord(TRUE));
}
