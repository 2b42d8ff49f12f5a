/*
 * Sends and reads the short integers and record ends that close an exchange, switching the
 * stream's direction where an answer is sent or read.
 */
#include "fwork/Acknowledgement.h"

#include "sdo/IntegerElement.h"
#include "util/Printer.h"

int cv_send_ack(CvStream& stream, int ack) {
    stream.encode();
    int rc = stream.route(ack);
    if (rc <= 0) return rc;
    return stream.endofrecord(TRUE);
}

int cv_send_ending_integer(CvStream& stream, int value) {
    IntegerElement ending(value);
    int ok = 1;
    if (!stream.route(ending)) {
        dprintfx(D_ALWAYS, "Cannot send ending integer indicator\n");
        ok = 0;
    }
    // The record is ended even if the integer failed, so both failures can be logged.
    if (!stream.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "Cannot send end of record\n");
        ok = 0;
    }
    return ok;
}

int cv_read_ack(CvStream& stream, int& ack) {
    ack = -1;
    stream.decode();
    int read = stream.route(ack);
    if (!read) ack = -1;
    int skipped = stream.skiprecord();
    return read && skipped;
}

int cv_finish_order(CvStream& stream, int& ack) {
    ack = -1;
    // If the order's record could not be ended, no answer is read and ack stays -1.
    if (!stream.endofrecord(TRUE)) return 0;
    return cv_read_ack(stream, ack) && ack == 1;
}

int cv_send_notice(CvStream& stream) { return stream.endofrecord(TRUE); }
