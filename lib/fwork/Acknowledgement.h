#ifndef CV_FWORK_ACKNOWLEDGEMENT_H
#define CV_FWORK_ACKNOWLEDGEMENT_H

#include "sdo/CvStream.h"

// A transaction's status word: 1 from the start, 0 once the transaction has
// failed; any other value also counts as success.
class TransactionStatus {
public:
    int word() const { return word_; }
    void set(int word) { word_ = word; }
    bool failed() const { return word_ == 0; }
    // Takes the result of a stream operation: a failed one (0) fails the
    // transaction, a successful one leaves the word alone. Answers `result`.
    int note(int result) {
        if (result == 0) word_ = 0;
        return result;
    }

private:
    int word_ = 1;
};

// The answer of a job-state report, a daemon state report or a user request:
// switches the stream to encoding, writes `ack` as one XDR int and, when that
// worked, ends the record and sends it. Answers the end of record's result,
// or the failed write's.
int cv_send_ack(CvStream& stream, int ack);

// Ends a query reply: the integer element `value` (1 for an administrator,
// 0 otherwise), then the end of record. Failures are logged, not returned to
// the transaction's status: answers 1 when both steps worked, else 0.
int cv_send_ending_integer(CvStream& stream, int value);

// Reads the peer's one-int answer: switches to decoding, reads an int into
// `ack` (preset to -1, so a failed read leaves -1) and skips the rest of the
// record. Answers non-zero when both the read and the skip worked.
int cv_read_ack(CvStream& stream, int& ack);

// Finishes an outbound order whose payload has been written: ends the
// record, then reads the answer. Answers 1 only when every step worked and
// the peer answered 1; `ack` holds what the peer answered (-1 if nothing).
int cv_finish_order(CvStream& stream, int& ack);

// A notice without answer: one empty record, the command code being the
// whole message. Answers the end of record's result.
int cv_send_notice(CvStream& stream);

#endif
