/*
 * Turns a session event into a length-prefixed XDR record and back. The writer encodes first,
 * because the length is known only from the finished bytes; the reader takes the length, then
 * exactly that many bytes, and decodes them from memory.
 */
#include "job/SessionFrame.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sdo/CvStream.h"

std::string encode_session_frame(SessionEvent& event) {
    CvStream out(XDR_ENCODE);
    if (!event.route(out) || !out.endofrecord(TRUE)) return "";
    datum d = out.take_bytes();
    const uint32_t length = htonl(static_cast<uint32_t>(d.dsize));
    std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
    frame.append(d.dptr, static_cast<size_t>(d.dsize));
    free(d.dptr);
    return frame;
}

namespace {

// 1 when all `size` bytes came, 0 at the end before the first, -1 otherwise.
int read_exactly(int fd, char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 && done == 0) return 0;
        if (n <= 0) return -1;
        done += static_cast<size_t>(n);
    }
    return 1;
}

}  // namespace

int read_session_frame(int fd, SessionEvent& event) {
    uint32_t length = 0;
    const int head = read_exactly(fd, reinterpret_cast<char*>(&length), sizeof length);
    if (head <= 0) return head;
    length = ntohl(length);
    // Checked before the buffer is made, so a received length allocates at most 4194304 bytes.
    if (length == 0 || length > SESSION_FRAME_LIMIT) return -1;
    std::string bytes(length, '\0');
    // An end of input here answers 0, yet a body was announced, so it counts as an error.
    if (read_exactly(fd, bytes.data(), length) != 1) return -1;
    CvStream in(bytes.data(), bytes.size());
    event = SessionEvent();
    return event.route(in) ? 1 : -1;
}
