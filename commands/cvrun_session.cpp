// The request and the wait for the allocation. The signals that end cvrun
// (SIGINT, SIGTERM, SIGQUIT) only write their number into a pipe: the wait
// reads it and ends the run there, never inside a handler.
#include "cvrun_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "util/Printer.h"
#include "job/JobManagement.h"
#include "job/Step.h"
#include "CommandFrame.h"
#include "cmdutil.h"
#include "cvrun_events.h"
#include "cvrun_options.h"

namespace {

constexpr uint64_t D_CVRUN_TRACE = 0x20002;

JobManagement* jm = nullptr;
bool job_submitted = false;
int signal_pipe[2] = {-1, -1};

void note_signal(int sig) {
    const int saved = errno;
    const unsigned char code = static_cast<unsigned char>(sig);
    (void)!write(signal_pipe[1], &code, 1);
    errno = saved;
}

void set_sig_handler(int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

// Ends the session (the schedd then ends the job) and gives back the
// configuration the request read.
void close_session() {
    if (jm) {
        if (job_submitted) jm->close();
        delete jm;
        jm = nullptr;
    }
    release_configuration();
}

// The termination routine for the ends before a command runs: signal 0 is
// a failure (exit 255); a signal ends cvrun as it would have ended it.
[[noreturn]] void terminate_cvrun(int sig) {
    dprintfx(D_CVRUN_TRACE, "cvrun is terminating, sig = %d.\n", sig);
    close_session();
    Printer::setDefPrinter(nullptr);
    if (sig == 0) exit(255);
    kill(getpid(), SIGKILL);
    for (;;) pause();
}

// 0 status event, 1 timer, -1 error; a signal ends the run here.
int wait_for_event(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int left = -1;
        if (timeout_ms > 0) {
            left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
            if (left <= 0) return CVRUN_TIMER_EVENT;
        }
        pollfd p[2] = {{signal_pipe[0], POLLIN, 0}, {jm->eventFd(), POLLIN, 0}};
        const int ready = poll(p, 2, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return CVRUN_ERROR_EVENT;
        if (ready == 0) return CVRUN_TIMER_EVENT;
        unsigned char sig = 0;
        if ((p[0].revents & POLLIN) && read(signal_pipe[0], &sig, 1) == 1) terminate_cvrun(sig);
        if (p[1].revents) return jm->event(0) == JobManagement::STATUS_EVENT ? CVRUN_STATUS_EVENT : CVRUN_ERROR_EVENT;
    }
}

}  // namespace

void cvrun_prepare_session() {
    jm = new JobManagement;
    jm->sessionType(JobManagement::INTERACTIVE_CVRUN_SESSION);
    if (jm->createListenSocket() < 0 || pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        dprintfx(CMD_MSG, 67, 6, "%1$s: 2539-251 Cannot create a listen socket.\n", CVRUN_NAME);
        delete jm;
        jm = nullptr;
        exit(255);
    }
    for (int sig : {SIGINT, SIGTERM, SIGQUIT}) set_sig_handler(sig, note_signal);
    for (int sig : {SIGTTIN, SIGTTOU}) set_sig_handler(sig, SIG_IGN);
}

void cvrun_request_and_wait(Job* job, const std::string& job_text, const CvrunOptions& options) {
    load_command_configuration();
    const int rc = jm->request(job, job_text.c_str());
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Submission failed due to internal error. JobManagement::request returned %d.\n", rc);
        for (const string& why : jm->messages()) dprintfx(D_ALWAYS, "%s: %s\n", CVRUN_NAME, why.data());
        close_session();
        exit(255);
    }
    job_submitted = true;
    const int event = wait_for_event(options.iwait > 0 ? options.iwait * 1000 : 0);
    const SessionEvent& got = jm->lastEvent();
    if (event == CVRUN_STATUS_EVENT && got.state == Step::STATE_RUNNING)
        dprintfx(D_CVRUN_TRACE, "%s: EXPECTED job step state %s received from resource manager.\n", CVRUN_NAME,
                 Step::stateName(got.state));
    std::string message;
    const int allocated = allocation_outcome(event, got.state, !got.hosts.empty(), options.iwait, message);
    if (!message.empty()) dprintfx(D_ALWAYS, "%s", message.c_str());
    if (allocated < 0) {
        dprintfx(D_CVRUN_TRACE, "\nResources were NOT allocated.\n");
        terminate_cvrun(0);
    }
    // Running the command on the allocated machines is not built yet.
    dprintfx(D_ALWAYS, "%s: running the command on the allocated machines is not available yet.\n", CVRUN_NAME);
    terminate_cvrun(0);
}
