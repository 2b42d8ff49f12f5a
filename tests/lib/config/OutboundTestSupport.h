#ifndef CV_TESTS_FWORK_OUTBOUNDTESTSUPPORT_H
#define CV_TESTS_FWORK_OUTBOUNDTESTSUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fwork/Acknowledgement.h"
#include "fwork/ConnectionStream.h"
#include "fwork/TransactionHeader.h"
#include "util/FileDesc.h"
#include "support/Bounds.h"

// Waits for a predicate that other threads make true; the bound only guards
// against a hang.
class Outcomes {
public:
    // Notifies under the lock, so that a waiter that saw the outcome and
    // destroys this object cannot do so while the notification runs.
    void changed(const std::function<void()>& update) {
        std::lock_guard<std::mutex> g(m_);
        update();
        cv_.notify_all();
    }
    bool wait_for(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, test_support::scaledBound(std::chrono::seconds(10)), done);
    }
    std::mutex& mutex() { return m_; }

private:
    std::mutex m_;
    std::condition_variable cv_;
};

inline int tcp_listener(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("tcp listener");
    port = ntohs(addr.sin_port);
    return fd;
}

// A loopback port that was bound and closed again: nothing listens on it.
inline int closed_tcp_port() {
    int port = 0;
    close(tcp_listener(port));
    return port;
}

inline int unix_listener(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0)
        throw std::runtime_error("unix listener");
    return fd;
}

// The receiving daemon: accepts connections one after the other and, for
// each record, reads the transaction header and one int, then answers
// `ack` (or, stalling, nothing until it is stopped).
class TestPeer {
public:
    explicit TestPeer(int listen_fd) : listen_(listen_fd) {
        if (pipe(stop_) != 0) throw std::runtime_error("pipe");
        thread_ = std::thread([this] { run(); });
    }
    ~TestPeer() {
        char c = 0;
        if (write(stop_[1], &c, 1) != 1) perror("stop");
        thread_.join();
        close(listen_);
        close(stop_[0]);
        close(stop_[1]);
    }

    std::atomic<int> ack{1};
    std::atomic<bool> stall{false};
    std::atomic<bool> close_after_each{false};
    // Records answered, each counted once the peer has chosen whether to
    // close after it.
    std::atomic<int> answered{0};

    int accepted() {
        std::lock_guard<std::mutex> g(m_);
        return accepted_;
    }
    // Connections the peer has closed.
    int closed() {
        std::lock_guard<std::mutex> g(m_);
        return closed_;
    }
    std::vector<TransactionHeader> headers() {
        std::lock_guard<std::mutex> g(m_);
        return headers_;
    }
    std::vector<int> payloads() {
        std::lock_guard<std::mutex> g(m_);
        return payloads_;
    }

private:
    // 1 when `fd` is readable, 0 when the peer is being stopped.
    int wait_readable(int fd) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        while (poll(p, 2, -1) < 0) {
        }
        return (p[1].revents & POLLIN) ? 0 : 1;
    }
    void run() {
        while (wait_readable(listen_)) {
            int fd = accept(listen_, nullptr, nullptr);
            if (fd < 0) continue;
            {
                std::lock_guard<std::mutex> g(m_);
                ++accepted_;
            }
            const bool more = serve(fd);   // closes fd
            {
                std::lock_guard<std::mutex> g(m_);
                ++closed_;
            }
            if (!more) return;
        }
    }
    // False when the peer is being stopped.
    bool serve(int fd) {
        FileDesc desc(fd);
        ConnectionStream s(&desc);
        s.set_timeout(10000);
        while (true) {
            if (!wait_readable(fd)) return false;
            if (s.wait_for_record() <= 0) return true;
            s.decode();
            TransactionHeader h;
            int v = 0;
            if (!h.decode(s) || !s.route(v) || !s.skiprecord()) return true;
            {
                std::lock_guard<std::mutex> g(m_);
                headers_.push_back(h);
                payloads_.push_back(v);
            }
            if (stall) {
                wait_readable(stop_[0]);
                return false;
            }
            const bool close_now = !cv_send_ack(s, ack) || close_after_each;
            ++answered;
            if (close_now) return true;
        }
    }

    int listen_;
    int stop_[2];
    std::mutex m_;
    int accepted_ = 0;
    int closed_ = 0;
    std::vector<TransactionHeader> headers_;
    std::vector<int> payloads_;
    std::thread thread_;
};

#endif
