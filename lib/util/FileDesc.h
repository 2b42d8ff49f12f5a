#ifndef CV_UTIL_FILEDESC_H
#define CV_UTIL_FILEDESC_H

#include <sys/socket.h>
#include <sys/types.h>

// An open file descriptor (a socket, a pipe, a file) owned by this object:
// the destructor closes it. Every operation retries when a signal
// interrupts it and answers -1 with errno set on failure.
class FileDesc {
public:
    explicit FileDesc(int fd);
    FileDesc(const FileDesc&) = delete;
    FileDesc& operator=(const FileDesc&) = delete;
    virtual ~FileDesc();

    int fd() const { return fd_; }
    int get_fd() const { return fd_; }

    // Makes a pipe: ends[0] reads, ends[1] writes. Both ends are closed on
    // exec, so a child started by argument vector sees only the descriptors
    // it is handed. Answers 0, or -1 with errno set and both ends null.
    static int pipe(FileDesc* ends[2]);

    // Waits until the descriptor is readable (or writable) for at most
    // `timeout_ms` milliseconds (negative: without limit). Answers 1 when it
    // is, 0 on time-out (errno ETIMEDOUT), -1 on error.
    int wait_readable(int timeout_ms);
    int wait_writable(int timeout_ms);

    // At most `n` bytes; 0 at end of input.
    ssize_t read(void* buf, size_t n);
    // May write fewer than `n` bytes. On a socket it never blocks and never
    // raises SIGPIPE (a closed peer gives EPIPE); callers wait with
    // wait_writable and write the rest.
    ssize_t write(const void* buf, size_t n);
    // Never raise SIGPIPE either.
    ssize_t send(const void* buf, size_t n, int flags);
    ssize_t recvfrom(void* buf, size_t n, int flags, sockaddr* from, socklen_t* fromlen);
    ssize_t sendto(const void* buf, size_t n, int flags, const sockaddr* to, socklen_t tolen);

    // Closes the descriptor now; later operations fail with EBADF.
    int close();

private:
    int wait_for(short events, int timeout_ms);

    int fd_;
    bool is_socket_;
};

#endif
