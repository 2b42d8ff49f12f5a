/*
 * Connects an XDR record handle to a descriptor or to memory. create_handle registers static
 * callbacks with this as their handle; XDR calls them when it needs input or has output to pass
 * on, and they forward to the fill and drain methods. Descriptor transfers first wait in
 * wait_ready, which repeats await_descriptor until the descriptor is ready, fails or passes its
 * deadline. Memory output collects in a growing buffer that take_bytes hands over, and memory
 * input advances a read position.
 */
#include "sdo/NetRecordStream.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>

#include "thread/BlockingWait.h"
#include "thread/Clock.h"
#include "util/FileDesc.h"
#include "util/Printer.h"

int NetRecordStream::timeout_interval = 300000;

NetRecordStream::NetRecordStream(FileDesc* fd, xdr_op op, unsigned int send_size, unsigned int recv_size)
    : fd_(fd) {
    create_handle(op, send_size, recv_size, false);
}

NetRecordStream::NetRecordStream(xdr_op op) { create_handle(op, DEFAULT_BLOCK_SIZE, DEFAULT_BLOCK_SIZE, true); }

// The bytes are borrowed, not copied, so they must outlive the reading. A null pointer counts as
// empty whatever size says.
NetRecordStream::NetRecordStream(const void* bytes, size_t size)
    : input_(static_cast<const char*>(bytes)), input_size_(bytes ? size : 0) {
    create_handle(XDR_DECODE, DEFAULT_BLOCK_SIZE, DEFAULT_BLOCK_SIZE, true);
}

NetRecordStream::~NetRecordStream() {
    xdr_destroy(&handle_);
    free(mem_);
}

void NetRecordStream::create_handle(xdr_op op, unsigned int send_size, unsigned int recv_size, bool in_memory) {
    xdrrec_create(&handle_, send_size, recv_size, this, in_memory ? MemoryRead : FileRead,
                  in_memory ? MemoryWrite : FileWrite);
    stream = &handle_;
    if (op == XDR_DECODE)
        decode();
    else
        stream->x_op = op;
}

int NetRecordStream::get_fd() { return fd_ ? fd_->fd() : -1; }

int NetRecordStream::read(void* buf, int n) { return fd_ ? static_cast<int>(fd_->read(buf, n)) : -1; }

int NetRecordStream::recvfrom(void* buf, int n) {
    if (!fd_) return -1;
    // recvfrom takes the length as capacity going in and returns the sender's address size in it,
    // which sendto later uses.
    peer_addr_len_ = sizeof(peer_addr_);
    return static_cast<int>(fd_->recvfrom(buf, n, 0, reinterpret_cast<sockaddr*>(&peer_addr_), &peer_addr_len_));
}

int NetRecordStream::write(const void* buf, int n) { return fd_ ? static_cast<int>(fd_->write(buf, n)) : -1; }

int NetRecordStream::send(const void* buf, int n) { return fd_ ? static_cast<int>(fd_->send(buf, n, 0)) : -1; }

int NetRecordStream::sendto(const void* buf, int n) {
    if (!fd_) return -1;
    return static_cast<int>(fd_->sendto(buf, n, 0, peer_address(), peer_addr_len_));
}

void NetRecordStream::set_peer_address(const sockaddr* addr, socklen_t len) {
    // Clamped so that the copy cannot run past peer_addr_.
    peer_addr_len_ = std::min<socklen_t>(len, sizeof(peer_addr_));
    memcpy(&peer_addr_, addr, peer_addr_len_);
}

datum NetRecordStream::take_bytes() {
    datum d{nullptr, 0};
    // A stream over borrowed input has no buffer of its own to give away.
    if (input_) return d;
    // Ownership passes to the caller, who releases the block with free() because it comes from
    // realloc. Clearing the fields keeps the destructor from freeing it as well. Only bytes the
    // XDR handle has already passed on are included.
    d.dptr = mem_;
    d.dsize = static_cast<int>(mem_size_);
    mem_ = nullptr;
    mem_size_ = mem_capacity_ = read_pos_ = 0;
    return d;
}

int NetRecordStream::FileRead(void* handle, void* buf, int n) {
    return static_cast<NetRecordStream*>(handle)->fill_from_descriptor(buf, n);
}

int NetRecordStream::FileWrite(void* handle, void* buf, int n) {
    return static_cast<NetRecordStream*>(handle)->drain_to_descriptor(static_cast<const char*>(buf), n);
}

int NetRecordStream::MemoryRead(void* handle, void* buf, int n) {
    return static_cast<NetRecordStream*>(handle)->fill_from_memory(buf, n);
}

int NetRecordStream::MemoryWrite(void* handle, void* buf, int n) {
    return static_cast<NetRecordStream*>(handle)->drain_to_memory(static_cast<const char*>(buf), n);
}

// The record handle takes 0 for "try again" and would spin on it, so the end
// of input is reported as a failure (-1) like any error.
int NetRecordStream::fill_from_descriptor(void* buf, int n) {
    if (!fd_) return -1;
    // A deadline that is already running is kept, so input trickling in does not restart it;
    // without one, this call gets its own.
    const int64_t deadline = read_deadline_ >= 0 ? read_deadline_ : deadline_from_now();
    for (;;) {
        if (!wait_ready(false, deadline)) break;
        int got = read(buf, n);
        if (got > 0) {
            input_arrived();
            return got;
        }
        // Zero bytes from a ready stream descriptor mean the peer has closed its end.
        if (got == 0) break;
        // Readiness can be gone by the time of the read; would-block therefore returns to the wait
        // under the same deadline.
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            log_failure("read");
            break;
        }
    }
    end_read_deadline();
    return -1;
}

// The record handle needs the whole block written or a failure. It hands
// over one fragment at a time, its mark first: the record's deadline runs
// from its first fragment to its last (the mark's top bit).
int NetRecordStream::drain_to_descriptor(const char* buf, int n) {
    if (!fd_) return -1;
    if (write_deadline_ < 0) write_deadline_ = deadline_from_now();
    // The mark is four bytes, most significant first: 80 00 00 0C announces a final fragment of 12
    // bytes, 00 00 00 0C one with more to follow.
    const bool last_fragment = n >= 4 && (static_cast<unsigned char>(buf[0]) & 0x80) != 0;
    int done = 0;
    while (done < n) {
        if (!wait_ready(true, write_deadline_)) {
            // Cleared on failure too, or the next write would inherit a deadline that has already
            // passed.
            write_deadline_ = -1;
            return -1;
        }
        int put = write(buf + done, n - done);
        if (put > 0) {
            done += put;
        } else if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            log_failure("write");
            write_deadline_ = -1;
            return -1;
        }
    }
    if (last_fragment) write_deadline_ = -1;
    return n;
}

int NetRecordStream::fill_from_memory(void* buf, int n) {
    size_t left = memory_size() - read_pos_;
    if (left == 0 || n <= 0) return -1;
    // A short read is fine: with 10 bytes left and n = 4000 it delivers 10, and the next call
    // reports the end.
    size_t step = std::min(left, static_cast<size_t>(n));
    memcpy(buf, memory_data() + read_pos_, step);
    read_pos_ += step;
    input_arrived();
    return static_cast<int>(step);
}

int NetRecordStream::drain_to_memory(const char* buf, int n) {
    if (input_ || n < 0) return -1;
    size_t need = mem_size_ + static_cast<size_t>(n);
    if (need > mem_capacity_) {
        // Doubling keeps repeated appends cheap: at capacity 4000 and size 3900, adding 200 needs
        // 4100 and allocates 8000.
        size_t capacity = std::max(need, mem_capacity_ * 2);
        // Kept in a separate pointer because a failed realloc leaves the old block allocated, and
        // mem_ must still refer to it.
        char* grown = static_cast<char*>(realloc(mem_, capacity));
        if (!grown) cvexcept("out of memory growing a stream buffer to %zu bytes", capacity);
        mem_ = grown;
        mem_capacity_ = capacity;
    }
    memcpy(mem_ + mem_size_, buf, static_cast<size_t>(n));
    mem_size_ = need;
    return n;
}

int64_t NetRecordStream::deadline_from_now() const {
    // A negative timeout becomes -1, which await_descriptor takes as waiting without limit.
    return timeout_ms_ < 0 ? -1 : Clock::nowMilliseconds() + timeout_ms_;
}

void NetRecordStream::begin_read_deadline() {
    // Starts the deadline only if none is running, so repeated calls do not extend it.
    if (read_deadline_ < 0) read_deadline_ = deadline_from_now();
}

// The installed clock decides when the deadline has passed: a poll that
// times out only looks at it again, so under a manual clock a wait ends
// when the clock is moved past the deadline.
int NetRecordStream::await_descriptor(bool writing, int64_t deadline) {
    if (!fd_) {
        errno = EBADF;
        return -1;
    }
    for (;;) {
        int left = -1;
        if (deadline >= 0) {
            const int64_t remaining = deadline - Clock::nowMilliseconds();
            if (remaining <= 0) {
                errno = ETIMEDOUT;
                return 0;
            }
            // The wait takes an int; a longer remainder is waited out in several rounds of the
            // loop.
            left = remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining);
        }
        int rc, wait_errno;
        {
            BlockingWait wait(writing ? "stream write" : "stream read");
            rc = writing ? fd_->wait_writable(left) : fd_->wait_readable(left);
            // Saved before the destructor of wait runs and restored after it, since that could
            // overwrite errno and wait_ready decides on it.
            wait_errno = errno;
        }
        errno = wait_errno;
        if (rc != 0) return rc;
    }
}

bool NetRecordStream::wait_ready(bool writing, int64_t deadline) {
    for (;;) {
        const int rc = await_descriptor(writing, deadline);
        if (rc > 0) return true;
        if (rc == 0) {
            dprintfx(D_ALWAYS, "NetRecordStream: the peer did not %s within %d ms, fd = %d.\n",
                     writing ? "take data" : "send data", timeout_ms_, get_fd());
            errno = ETIMEDOUT;
            return false;
        }
        // An interrupted wait is repeated against the same absolute deadline, so signals do not
        // lengthen it.
        if (errno != EINTR) {
            log_failure(writing ? "wait to write" : "wait to read");
            return false;
        }
    }
}

void NetRecordStream::log_failure(const char* what) {
    // Logging may change errno, so it is put back for callers that look at it afterwards.
    int err = errno;
    dprintfx(D_STREAM, "NetRecordStream: %s failed, errno = %d, fd = %d.\n", what, err, get_fd());
    errno = err;
}
