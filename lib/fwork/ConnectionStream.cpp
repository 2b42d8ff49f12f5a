/*
 * Follows the record marks as bytes pass through, so that it knows whether the connection stands
 * inside a record or between two. That position decides how much a read may ask for, when the
 * deadline of a whole record starts and stops, and whether a close by the peer is looked for.
 */
#include "fwork/ConnectionStream.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "util/FileDesc.h"

ConnectionStream::ConnectionStream(FileDesc* fd) : CvStream(fd, XDR_DECODE) {}

// Must be called right after the transfer, while errno is still its own. Nothing resets lost_ once
// it is set.
void ConnectionStream::note_transfer(long result) {
    if (result == 0 || (result < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) lost_ = true;
}

// A record's deadline runs from its first byte (or from the wait that saw
// it begin) until its last fragment has been read.
int ConnectionStream::read_mark(unsigned char* buf, int n) {
    if (between_records()) begin_read_deadline();
    // The mark itself may arrive in pieces: with three bytes in, one more is asked for.
    const int want = n < 4 - mark_got_ ? n : 4 - mark_got_;
    const int got = CvStream::read(buf, want);
    if (got <= 0) return got;
    std::memcpy(mark_ + mark_got_, buf, static_cast<size_t>(got));
    mark_got_ += got;
    if (mark_got_ == 4) {
        // The mark is big-endian, with the top bit flagging the last fragment: 80 00 00 1c is a
        // last fragment of 28 bytes.
        fragment_left_ = ((static_cast<uint32_t>(mark_[0]) & 0x7f) << 24) | (static_cast<uint32_t>(mark_[1]) << 16) |
                         (static_cast<uint32_t>(mark_[2]) << 8) | static_cast<uint32_t>(mark_[3]);
        last_fragment_ = (mark_[0] & 0x80) != 0;
        mark_got_ = 0;
        // An empty last fragment has no body to read, so the record ends here.
        if (fragment_left_ == 0 && last_fragment_) end_read_deadline();
    }
    return got;
}

int ConnectionStream::read_body(unsigned char* buf, int n) {
    const int want = static_cast<uint32_t>(n) < fragment_left_ ? n : static_cast<int>(fragment_left_);
    const int got = CvStream::read(buf, want);
    if (got > 0) fragment_left_ -= static_cast<uint32_t>(got);
    if (fragment_left_ == 0 && last_fragment_) end_read_deadline();
    return got;
}

int ConnectionStream::read(void* buf, int n) {
    if (n <= 0) return CvStream::read(buf, n);
    auto* bytes = static_cast<unsigned char*>(buf);
    const int got = fragment_left_ > 0 ? read_body(bytes, n) : read_mark(bytes, n);
    note_transfer(got);
    return got;
}

int ConnectionStream::write(const void* buf, int n) {
    const int put = CvStream::write(buf, n);
    // A write of 0 bytes is not end of input, so only failures are passed on.
    if (put < 0) note_transfer(put);
    return put;
}

int ConnectionStream::send(const void* buf, int n) {
    const int put = CvStream::send(buf, n);
    if (put < 0) note_transfer(put);
    return put;
}

bool ConnectionStream::peer_closed() {
    FileDesc* fd = descriptor();
    if (!fd || fd->fd() < 0) return true;
    char byte;
    // The peeked byte stays in the socket for the next read.
    const ssize_t got = ::recv(fd->fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

int ConnectionStream::wait_for_record() {
    FileDesc* fd = descriptor();
    if (!fd || fd->fd() < 0 || lost_) return -1;
    if (!between_records()) return 1;
    if (await_descriptor(false, deadline_from_now()) <= 0) return -1;
    // A descriptor is readable at end of input too; the peek tells that from a new record.
    if (peer_closed()) {
        lost_ = true;
        return 0;
    }
    begin_read_deadline();
    return 1;
}

bool ConnectionStream::holds_connection() {
    FileDesc* fd = descriptor();
    if (!fd || fd->fd() < 0 || lost_) return false;
    if (between_records() && peer_closed()) lost_ = true;
    return !lost_;
}

bool stream_holds_connection(CvStream& s) {
    if (s.get_fd() < 0) return false;
    auto* connection = dynamic_cast<ConnectionStream*>(&s);
    return !connection || connection->holds_connection();
}
