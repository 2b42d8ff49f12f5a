// The submit call's connection to the schedd, kept between the submissions
// of one process: used again while the schedd keeps it, replaced when the
// schedd ended it, never shared by a child process or by two threads at
// once, and a request that went whole is never sent again (its job might
// be queued twice). A stand-in schedd on the socket shows on which
// connection, from which process, each request came.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/CvConfig.h"
#include "config/Machine.h"
#include "fwork/TransactionHeader.h"
#include "job/CvError.h"
#include "job/Job.h"
#include "job/JobManagement.h"
#include "job/JobSubmission.h"
#include "job/SubmitCall.h"
#include "peers/DaemonFixture.h"
#include "sdo/CvStream.h"
#include "support/Bounds.h"
#include "support/ForkAlone.h"
#include "util/FileDesc.h"

namespace {

constexpr const char* kJob = "#!/bin/sh\n#@ executable = /bin/true\n#@ queue\n";

// Reads whole submissions with the library's own codec and answers each as
// its mode says.
class StandInSchedd {
public:
    enum Mode {
        ANSWER,               // answers each request and keeps the connection
        ANSWER_THEN_CLOSE,    // ends each connection after its first answer
        SECOND_UNANSWERED,    // ends the first connection on its second request, unanswered
    };
    struct Request {
        int connection;  // in the order they were accepted, from 0
        pid_t pid;       // the process that connected
    };

    StandInSchedd(const std::string& path, Mode mode) : mode_(mode) {
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        unlink(path.c_str());
        bound_ = bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(listen_fd_, 64) == 0;
        if (pipe2(wake_, O_CLOEXEC) != 0) bound_ = false;
        if (bound_) acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~StandInSchedd() {
        if (acceptor_.joinable()) {
            (void)!write(wake_[1], "x", 1);
            acceptor_.join();
        }
        {
            std::lock_guard<std::mutex> hold(mtx_);
            for (int fd : open_) shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : served_) t.join();
        close(listen_fd_);
        close(wake_[0]);
        close(wake_[1]);
    }

    bool listening() const { return bound_; }

    std::vector<Request> requests() {
        std::lock_guard<std::mutex> hold(mtx_);
        return requests_;
    }

    // Whether `n` requests came within `ms`.
    bool requestsWithin(size_t n, int ms) {
        std::unique_lock<std::mutex> hold(mtx_);
        return received_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return requests_.size() >= n; });
    }

    // Whether every connection it accepted was closed within `ms`.
    bool noneOpenWithin(int ms) {
        std::unique_lock<std::mutex> hold(mtx_);
        return closed_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return open_.empty(); });
    }

private:
    void acceptLoop() {
        for (int index = 0;; ++index) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 || fds[1].revents) return;
            const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard<std::mutex> hold(mtx_);
            open_.insert(fd);
            served_.emplace_back([this, fd, index] { serve(fd, index); });
        }
    }

    void serve(int fd, int index) {
        ucred cred{};
        socklen_t len = sizeof cred;
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
        auto desc = std::make_unique<FileDesc>(fd);
        {
            CvStream stream(desc.get(), XDR_DECODE);
            stream.set_timeout(test_support::scaledMs(20000));
            for (int on_this = 1;; ++on_this) {
                char c;
                if (recv(fd, &c, 1, MSG_PEEK) != 1) break;   // the client's end
                stream.decode();
                TransactionHeader header;
                JobSubmission request;
                if (!header.decode(stream) || !request.route(stream) || !stream.skiprecord()) break;
                int number = 0;
                {
                    std::lock_guard<std::mutex> hold(mtx_);
                    requests_.push_back({index, cred.pid});
                    number = static_cast<int>(requests_.size());
                }
                received_.notify_all();
                if (mode_ == SECOND_UNANSWERED && index == 0 && on_this == 2) break;
                SubmissionReply reply;
                reply.rc = SubmissionReply::ACCEPTED;
                reply.schedd_host = "stand-in";
                reply.job_number = number;
                reply.step_count = 1;
                stream.encode();
                if (!reply.route(stream) || !stream.endofrecord(TRUE) || mode_ == ANSWER_THEN_CLOSE) break;
            }
        }
        std::lock_guard<std::mutex> hold(mtx_);
        open_.erase(fd);
        desc.reset();   // closed before the close is told
        closed_.notify_all();
    }

    const Mode mode_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    bool bound_ = false;
    std::thread acceptor_;
    std::mutex mtx_;   // the fields below
    std::condition_variable closed_;
    std::condition_variable received_;
    std::set<int> open_;
    std::vector<std::thread> served_;
    std::vector<Request> requests_;
};

// A stand-in schedd in a process of its own: a forked process runs no other
// thread, and it keeps its user whatever this one changes to. It answers
// `count` requests, tells them, and goes once they have been read.
class StandInProcess {
public:
    StandInProcess(const std::string& socket_path, size_t count) : count_(count) {
        if (pipe(report_) != 0 || pipe(done_) != 0) return;
        pid_ = test_support::forkAlone();
        if (pid_ == 0) serve(socket_path);
        close(report_[1]);
        close(done_[0]);
    }
    ~StandInProcess() {
        close(report_[0]);
        close(done_[1]);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }

    // true once the stand-in listens on a socket any user may reach
    bool ready() {
        char ready = 0;
        return pid_ > 0 && read(report_[0], &ready, 1) == 1 && ready == 1;
    }

    // The requests the stand-in answered, empty when it told fewer.
    std::vector<StandInSchedd::Request> requests() {
        std::vector<StandInSchedd::Request> out(count_);
        for (StandInSchedd::Request& r : out)
            if (read(report_[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) return {};
        return out;
    }

private:
    [[noreturn]] void serve(const std::string& socket_path) {
        close(report_[0]);
        close(done_[1]);
        StandInSchedd schedd(socket_path, StandInSchedd::ANSWER);
        const char ready = schedd.listening() && chmod(socket_path.c_str(), 0777) == 0 ? 1 : 0;
        if (write(report_[1], &ready, 1) != 1 || !ready) _exit(1);
        if (!schedd.requestsWithin(count_, test_support::scaledMs(20000))) _exit(1);
        for (const StandInSchedd::Request& r : schedd.requests())
            if (write(report_[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(1);
        char end;
        (void)!read(done_[0], &end, 1);   // the last answer is read before the stand-in goes
        _exit(0);
    }

    const size_t count_;
    int report_[2] = {-1, -1};   // the stand-in's readiness and requests
    int done_[2] = {-1, -1};     // closed when this side is done with it
    pid_t pid_ = -1;
};

class SubmitConnectionTest : public peer_test::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        useConfiguration();
        job = dir + "/job.cmd";
        std::ofstream(job) << kJob;
        socket_path = dir + "/" + SCHEDD_UNIX_SOCKET_NAME;
    }
    void TearDown() override {
        CvConfig::clear_configuration();
        unsetenv("CORV_CONFIG");
        DaemonFixture::TearDown();
        Machine::clear_machine_table();   // reading the configuration put this host in it
    }

    // The call's result, with the number answered or the error's text.
    int submit(int& number, std::string& error) {
        JobManagement* jm = nullptr;
        Job* parsed = nullptr;
        CvError* err = nullptr;
        const int rc = cv_submit_xtnd(job.c_str(), &jm, &parsed, nullptr, nullptr, 10, nullptr, &err, 1);
        number = parsed ? parsed->number() : -1;
        if (parsed) parsed->rel_ref(__PRETTY_FUNCTION__);
        delete jm;
        error = err ? err->text().data() : "";
        delete err;
        return rc;
    }

    std::string job, socket_path;
};

std::vector<int> connections_of(const std::vector<StandInSchedd::Request>& requests) {
    std::vector<int> out;
    for (const auto& r : requests) out.push_back(r.connection);
    return out;
}

// What the schedd does with the connection decides whether the next
// submission of the process comes on it or on a new one; each submission
// that was answered counts once, and one that was not is never sent again.
TEST_F(SubmitConnectionTest, ASubmissionComesOnTheKeptConnectionOrANewOneAndGoesOnce) {
    struct Case {
        const char* what;
        StandInSchedd::Mode mode;
        std::vector<int> results;       // of three submissions in a row
        std::vector<int> connections;   // on which each request came
    };
    const Case cases[] = {
        {"a kept connection carries the next submission", StandInSchedd::ANSWER, {0, 0, 0}, {0, 0, 0}},
        {"a connection the schedd ended is replaced", StandInSchedd::ANSWER_THEN_CLOSE, {0, 0, 0}, {0, 1, 2}},
        // The second request went whole on the kept connection and was not
        // answered: the schedd may have queued it, so it fails and is not
        // sent again; the next one comes on a new connection.
        {"an unanswered request is not sent again", StandInSchedd::SECOND_UNANSWERED, {0, -1, 0}, {0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StandInSchedd schedd(socket_path, c.mode);
        ASSERT_TRUE(schedd.listening()) << strerror(errno);
        std::vector<int> results;
        for (size_t i = 0; i < c.results.size(); ++i) {
            int number = 0;
            std::string error;
            results.push_back(submit(number, error));
            // the next submission comes once the schedd ended the connection
            if (c.mode == StandInSchedd::ANSWER_THEN_CLOSE) {
                ASSERT_TRUE(schedd.noneOpenWithin(test_support::scaledMs(20000)));
            }
            if (results.back() == 0) {
                EXPECT_EQ(number, static_cast<int>(schedd.requests().size()));
            } else {
                EXPECT_NE(error.find("the schedd did not answer the submission"), std::string::npos) << error;
            }
        }
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(connections_of(schedd.requests()), c.connections);
    }
}

// The schedd learns who submits when a connection is made: a process that
// changed its user since submits on a connection of its own, and so does it
// when it changes back. (The stand-in runs in a process of its own, which
// keeps its user.)
TEST_F(SubmitConnectionTest, AProcessThatChangedItsUserSubmitsOnAConnectionOfItsOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change its user";
    constexpr uid_t kNobody = 65534;
    StandInProcess schedd(socket_path, 3);
    ASSERT_TRUE(schedd.ready());
    // the other user reads the job
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(job.c_str(), 0644), 0);

    int number = 0;
    std::string error;
    std::vector<int> results;
    results.push_back(submit(number, error));
    ASSERT_EQ(seteuid(kNobody), 0) << strerror(errno);
    results.push_back(submit(number, error));
    ASSERT_EQ(seteuid(0), 0) << strerror(errno);
    results.push_back(submit(number, error));
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0})) << error;
    EXPECT_EQ(connections_of(schedd.requests()), (std::vector<int>{0, 1, 2}));
}

// A child process inherits the kept connection but never sends on it: its
// requests and its parent's would be mixed on one socket. (The stand-in runs
// in a process of its own: no thread runs here when the child is forked.)
TEST_F(SubmitConnectionTest, AChildProcessSubmitsOnAConnectionOfItsOwn) {
    StandInProcess schedd(socket_path, 3);
    ASSERT_TRUE(schedd.ready());

    int number = 0;
    std::string error;
    ASSERT_EQ(submit(number, error), 0) << error;
    const pid_t child = test_support::forkAlone();
    if (child == 0) _exit(submit(number, error) == 0 ? 0 : 1);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(submit(number, error), 0) << error;

    const std::vector<StandInSchedd::Request> requests = schedd.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].pid, getpid());
    EXPECT_EQ(requests[1].pid, child);
    EXPECT_NE(requests[1].connection, requests[0].connection);
    EXPECT_EQ(requests[2].connection, requests[0].connection);
}

// Threads that submit at once each get their own answer: one uses the kept
// connection, the others connect meanwhile; no request is cut or mixed.
TEST_F(SubmitConnectionTest, ThreadsSubmittingAtOnceEachGetTheirOwnAnswer) {
    StandInSchedd schedd(socket_path, StandInSchedd::ANSWER);
    ASSERT_TRUE(schedd.listening()) << strerror(errno);
    constexpr int kThreads = 6, kEach = 20;
    std::mutex mtx;
    std::vector<int> numbers;
    std::vector<std::string> errors;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                int number = 0;
                std::string error;
                const int rc = submit(number, error);
                std::lock_guard<std::mutex> hold(mtx);
                if (rc == 0) numbers.push_back(number);
                else errors.push_back(error);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(errors.empty()) << errors.front();
    // every request was read whole and answered to its own sender
    const std::set<int> distinct(numbers.begin(), numbers.end());
    EXPECT_EQ(distinct.size(), numbers.size());
    EXPECT_EQ(schedd.requests().size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
