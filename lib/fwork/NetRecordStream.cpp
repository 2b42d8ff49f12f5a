/*
 * Connects an XDR record handle to a descriptor or to memory. The handle calls back through static
 * functions chosen at creation, which turn its opaque pointer back into the stream object. The
 * descriptor side waits for readiness under a deadline before each transfer, while the memory side
 * copies from the caller's bytes or appends to a growing buffer.
 */
#include "fwork/NetRecordStream.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "util/FileDesc.h"
#include "util/Printer.h"

int NetRecordStream::timeout_interval = 300000;

// The destructor does not close or delete fd, which must stay valid while the stream uses it.
NetRecordStream::NetRecordStream(FileDesc* fd, xdr_op op, unsigned int send_size, unsigned int recv_size)
    : fd_(fd) {
    create_handle(op, send_size, recv_size, false);
}

NetRecordStream::NetRecordStream(xdr_op op) { create_handle(op, DEFAULT_BLOCK_SIZE, DEFAULT_BLOCK_SIZE, true); }

// Keeps the caller's pointer, not a copy, so the bytes must outlive the stream.
NetRecordStream::NetRecordStream(const void* bytes, size_t size)
    : input_(static_cast<const char*>(bytes)), input_size_(bytes ? size : 0) {
    create_handle(XDR_DECODE, DEFAULT_BLOCK_SIZE, DEFAULT_BLOCK_SIZE, true);
}

NetRecordStream::~NetRecordStream() {
    xdr_destroy(&handle_);
    free(mem_);
}

// The handle stores this, so the stream must not move. xdrrec_create leaves x_op unset, which is
// why the direction is set afterwards.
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
    // In and out value: the last call left the sender's length here, so the full room is restored
    // each time.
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
    peer_addr_len_ = std::min<socklen_t>(len, sizeof(peer_addr_));
    memcpy(&peer_addr_, addr, peer_addr_len_);
}

// The caller takes over the buffer and releases it with free; the stream starts again empty. Bytes
// the record handle has not flushed yet are not included, so the record must be ended first.
// Borrowed input is not given away.
datum NetRecordStream::take_bytes() {
    datum d{nullptr, 0};
    if (input_) return d;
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
    // Set once, so that retries after EAGAIN share one time limit.
    long deadline = deadline_from_now();
    for (;;) {
        if (!wait_ready(false, deadline)) return -1;
        int got = read(buf, n);
        if (got > 0) {
            input_arrived();
            return got;
        }
        if (got == 0) return -1;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            log_failure("read");
            return -1;
        }
    }
}

// The record handle needs the whole block written or a failure.
int NetRecordStream::drain_to_descriptor(const char* buf, int n) {
    if (!fd_) return -1;
    long deadline = deadline_from_now();
    int done = 0;
    while (done < n) {
        if (!wait_ready(true, deadline)) return -1;
        int put = write(buf + done, n - done);
        if (put > 0) {
            done += put;
        } else if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            log_failure("write");
            return -1;
        }
    }
    return n;
}

int NetRecordStream::fill_from_memory(void* buf, int n) {
    size_t left = memory_size() - read_pos_;
    // Exhausted memory is a failure too, for the same reason as in fill_from_descriptor.
    if (left == 0 || n <= 0) return -1;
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
        // Doubling keeps repeated appends cheap: with 3900 of 4000 bytes used, 200 more need 4100
        // and the buffer grows to 8000.
        size_t capacity = std::max(need, mem_capacity_ * 2);
        char* grown = static_cast<char*>(realloc(mem_, capacity));
        if (!grown) cvexcept("out of memory growing a stream buffer to %zu bytes", capacity);
        mem_ = grown;
        mem_capacity_ = capacity;
    }
    memcpy(mem_ + mem_size_, buf, static_cast<size_t>(n));
    mem_size_ = need;
    return n;
}

namespace {
// A monotonic clock keeps deadlines right when the system time is changed.
long monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}
}  // namespace

// A negative timeout gives -1, which wait_ready takes as no deadline.
long NetRecordStream::deadline_from_now() const { return timeout_ms_ < 0 ? -1 : monotonic_ms() + timeout_ms_; }

bool NetRecordStream::wait_ready(bool writing, long deadline) {
    for (;;) {
        // Recomputed each round, so an interrupted wait resumes with only what is left: a deadline
        // of 5000 at 4200 leaves 800 ms. A passed deadline gives 0, because -1 would mean no
        // limit.
        int left = deadline < 0 ? -1 : static_cast<int>(std::max(0L, deadline - monotonic_ms()));
        int rc = writing ? fd_->wait_writable(left) : fd_->wait_readable(left);
        if (rc > 0) return true;
        if (rc == 0) {
            dprintfx(D_ALWAYS, "NetRecordStream: the peer did not %s within %d ms, fd = %d.\n",
                     writing ? "take data" : "send data", timeout_ms_, get_fd());
            // Set after the message, which might change errno, so that the caller finds the
            // time-out there.
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR) {
            log_failure(writing ? "wait to write" : "wait to read");
            return false;
        }
    }
}

void NetRecordStream::log_failure(const char* what) {
    // Logging may change errno, so it is saved and restored for callers that test it.
    int err = errno;
    dprintfx(D_STREAM, "NetRecordStream: %s failed, errno = %d, fd = %d.\n", what, err, get_fd());
    errno = err;
}
