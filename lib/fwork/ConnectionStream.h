#ifndef CV_FWORK_CONNECTIONSTREAM_H
#define CV_FWORK_CONNECTIONSTREAM_H

#include <cstdint>

#include "sdo/CvStream.h"

// The stream of an accepted connection. It hands the record handle the
// peer's bytes one fragment at a time, never past the end of the record
// being read, so that between records nothing of the peer's is held in the
// handle: a connection the peer closed after its last record is then told
// apart from one that still carries records. It also remembers a transfer
// that failed for good (end of input, a broken connection).
//
// Each record read must arrive whole within timeout() of its beginning,
// however the peer spreads its bytes; waiting for the next record between
// records is bounded by timeout() too. Every such wait is a blocking wait.
class ConnectionStream : public CvStream {
public:
    // A decoding stream on `fd`, which must outlive it.
    explicit ConnectionStream(FileDesc* fd);

    int read(void* buf, int n) override;
    int write(const void* buf, int n) override;
    int send(const void* buf, int n) override;

    // Waits at most timeout() for the next record. Answers 1 when it has
    // begun to arrive, 0 when the peer closed the connection between
    // records, -1 on time-out or error.
    int wait_for_record();

    // False once the connection is closed, lost, or the peer closed it
    // between records.
    bool holds_connection();

private:
    bool between_records() const { return mark_got_ == 0 && fragment_left_ == 0; }
    // Between records, peeks without waiting: true when the peer has closed
    // and sent nothing more.
    bool peer_closed();
    void note_transfer(long result);
    int read_mark(unsigned char* buf, int n);
    int read_body(unsigned char* buf, int n);

    unsigned char mark_[4] = {};
    int mark_got_ = 0;
    uint32_t fragment_left_ = 0;
    bool last_fragment_ = false;
    bool lost_ = false;
};

// True while the stream's connection is usable: it has an open descriptor
// and, for a connection's stream, the connection still holds.
bool stream_holds_connection(CvStream& s);

#endif
