// The request, the wait for the allocation and the run. The signals that
// end cvrun (SIGINT, SIGTERM, SIGQUIT, and SIGCHLD once the command runs)
// only write their number into a pipe: the wait reads it and ends the run
// there, never inside a handler.
#include "cvrun_session.h"
#include "job/CvJobControl.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "util/Printer.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/Job.h"
#include "job/JobManagement.h"
#include "job/JobStep.h"
#include "job/Step.h"
#include "CommandFrame.h"
#include "Submit_cmd_print.h"
#include "cmdutil.h"
#include "cvrun_command.h"
#include "cvrun_events.h"
#include "cvrun_local.h"
#include "cvrun_options.h"
#include "cvrun_remote.h"

namespace {

constexpr uint64_t D_CVRUN_TRACE = 0x20002;
constexpr uint64_t D_CVRUN_DUMP = 0x400000;

JobManagement* jm = nullptr;
bool job_submitted = false;
int signal_pipe[2] = {-1, -1};
pid_t child_pid = 0;
std::string full_cmd_string;
std::string machine_file_name;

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

// Removed once, whichever way cvrun ends: at exit, or before the SIGKILL
// it sends itself.
void atexit_cleanup_machine_file() {
    if (machine_file_name.empty()) return;
    unlink(machine_file_name.c_str());
    machine_file_name.clear();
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

// The command and cvrun end by SIGKILL: the step left its running state,
// an unexpected event came, or a signal ended cvrun.
[[noreturn]] void exit_unexpectedly() {
    signal(SIGCHLD, SIG_DFL);
    if (child_pid > 0) {
        dprintfx(CMD_MSG, 67, 20, "%1$s: Sending SIGKILL to child program, %2$s.\n", CVRUN_NAME,
                 full_cmd_string.c_str());
        kill(child_pid, SIGKILL);
    }
    atexit_cleanup_machine_file();
    Printer::setDefPrinter(nullptr);
    kill(getpid(), SIGKILL);
    for (;;) pause();
}

// The termination routine: signal 0 is a failure (exit 255); the command's
// end (SIGCHLD) ends cvrun with its exit status, or by SIGKILL when a
// signal stopped or ended it; any other signal ends cvrun as it would have
// ended it.
[[noreturn]] void terminate_cvrun(int sig) {
    dprintfx(D_CVRUN_TRACE, "cvrun is terminating, sig = %d.\n", sig);
    int remembered = 0, exit_code = 0;
    if (sig == SIGCHLD) {
        int status = 0;
        pid_t reaped = -1;
        while ((reaped = waitpid(child_pid, &status, WUNTRACED)) < 0 && errno == EINTR) {}
        if (reaped != child_pid) {
            remembered = SIGKILL;
        } else if (WIFSTOPPED(status)) {
            dprintfx(CMD_MSG, 67, 21, "%1$s: The program, %2$s, was stopped by signal %3$d.\n", CVRUN_NAME,
                     full_cmd_string.c_str(), WSTOPSIG(status));
            remembered = WSTOPSIG(status);
        } else if (WIFSIGNALED(status)) {
            dprintfx(CMD_MSG, 21, 13, "%s: The program, %s, terminated with a signal %d.\n", CVRUN_NAME,
                     full_cmd_string.c_str(), WTERMSIG(status));
            remembered = WTERMSIG(status);
            child_pid = 0;
        } else {
            dprintfx(D_CVRUN_TRACE, "%s: The program, %s, exited normally and returned an exit code of %d.\n",
                     CVRUN_NAME, full_cmd_string.c_str(), WEXITSTATUS(status));
            exit_code = WEXITSTATUS(status);
            child_pid = 0;
        }
    }
    close_session();
    if (sig == 0) {
        Printer::setDefPrinter(nullptr);
        exit(255);
    }
    if (remembered || sig != SIGCHLD) exit_unexpectedly();
    Printer::setDefPrinter(nullptr);
    exit(exit_code);
}

// A byte of the signal pipe: the termination routine runs for it.
void take_signal() {
    unsigned char sig = 0;
    if (read(signal_pipe[0], &sig, 1) == 1) terminate_cvrun(sig);
}

// 0 status event, 1 timer, -1 error; a signal ends the run here.
int wait_for_event(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int left = -1;
        if (timeout_ms > 0) {
            left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            if (left <= 0) return CVRUN_TIMER_EVENT;
        }
        pollfd p[2] = {{signal_pipe[0], POLLIN, 0}, {jm->eventFd(), POLLIN, 0}};
        const int ready = poll(p, 2, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return CVRUN_ERROR_EVENT;
        if (ready == 0) return CVRUN_TIMER_EVENT;
        if (p[0].revents & POLLIN) take_signal();
        if (p[1].revents) return jm->event(0) == JobManagement::STATUS_EVENT ? CVRUN_STATUS_EVENT : CVRUN_ERROR_EVENT;
    }
}

// While the command runs: the step running again is said and waited on,
// anything else ends the command and cvrun. The command's own end comes as
// SIGCHLD through the signal pipe.
[[noreturn]] void wait_for_unexpected_event() {
    for (;;) {
        const int event = wait_for_event(0);
        std::string message;
        const bool goes_on = run_goes_on(event, jm->lastEvent().state, message);
        dprintfx(D_ALWAYS, "%s", message.c_str());
        if (!goes_on) {
            // The command may have ended meanwhile: its end decides then.
            pollfd p{signal_pipe[0], POLLIN, 0};
            if (poll(&p, 1, 0) == 1) take_signal();
            close_session();
            exit_unexpectedly();
        }
    }
}

// Ends with 2539-440 and 255 when no execute directory is configured.
std::string check_execute_dir() {
    const std::string dir = CvConfig::this_cluster ? CvConfig::this_cluster->get_execute_directory().data() : "";
    if (dir.empty()) {
        dprintfx(CMD_MSG, 30, 70, "%1$s: 2539-440 No execute directory specified in the Corv_config file.\n",
                 CVRUN_NAME);
        terminate_cvrun(0);
    }
    return dir;
}

// The machine file of the step's machines (one line per task, in task
// order) in the execute directory; false, said, when it cannot be written.
bool build_host_list(const std::string& step_id, const std::vector<std::string>& hosts) {
    dprintfx(D_CVRUN_TRACE, "buildHostList: Enter\n");
    const std::string dir = check_execute_dir();
    std::string path;
    int error = 0;
    const bool written = write_machine_file(dir, step_id, hosts, path, error);
    if (written) {
        machine_file_name = path;
        static const bool registered = atexit(atexit_cleanup_machine_file) == 0;
        (void)registered;
    } else {
        const std::string named = dir + "/" + step_id + ".machinefile";
        dprintfx(CMD_MSG, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", CVRUN_NAME, named.c_str(), 0,
                 error, strerror(error));
    }
    dprintfx(D_CVRUN_TRACE, "%s : TotalTaskCount: %d\n", "buildHostList", written ? static_cast<int>(hosts.size()) : 0);
    dprintfx(D_CVRUN_TRACE, "buildHostList: Exiting\n");
    return written;
}

std::string current_directory() {
    char cwd[PATH_MAX] = {0};
    return getcwd(cwd, sizeof cwd) ? cwd : "";
}

// Runs the command on this machine with the step's environment; returns
// only when it was not started.
void run_command_locally(Job* job, Step* step, const std::string& command, const SessionEvent& running) {
    dprintfx(D_CVRUN_TRACE, "\nResources are allocated, ready to invoke local interactive command, %s.\n",
             command.c_str());
    std::vector<std::string> hosts;
    for (const string& h : running.hosts) hosts.push_back(h.data());
    const bool written = build_host_list(running.step_id.data(), hosts);
    full_cmd_string = prepare_cmd_string(command, current_directory());
    if (!written) return;
    step->id(running.step_id);
    job->credential().setFromUid(getuid());
    set_sig_handler(SIGCHLD, note_signal);
    child_pid = fork();
    if (child_pid == 0) exec_local_command(job, step, full_cmd_string, hosts, machine_file_name);
    if (child_pid < 0) {
        // No command runs: the job's events alone end cvrun.
        child_pid = 0;
        dprintfx(D_ALWAYS, "%s: cannot start the command: %s\n", CVRUN_NAME, strerror(errno));
    }
    wait_for_unexpected_event();
}

// Runs the command on the step's first machine through ssh; returns only
// when it was not started.
void run_command_remotely(const std::string& command, const SessionEvent& running) {
    dprintfx(D_CVRUN_TRACE, "\nResources are allocated, ready to invoke remote interactive command, %s.\n",
             command.c_str());
    const std::string target = running.hosts.empty() ? "" : running.hosts[0].data();
    const std::string step_id = running.step_id.data();
    // Both reach the ssh client's words and the remote shell's line.
    if (!plain_word(target) || !plain_word(step_id)) {
        dprintfx(D_ALWAYS, "%s: the machine \"%s\" or step \"%s\" is no plain name; nothing runs.\n", CVRUN_NAME,
                 target.c_str(), step_id.c_str());
        return;
    }
    const int port = start_sshd_on_master(step_id, target);
    if (port < 0) return;
    const std::string prepared = prepare_cmd_string(command, current_directory());
    full_cmd_string = remote_command_line(port, target, step_id, prepared);
    const std::vector<std::string> args = remote_argv(port, target, step_id, prepared);
    set_sig_handler(SIGCHLD, note_signal);
    child_pid = fork();
    if (child_pid == 0) exec_remote_command(args);
    if (child_pid < 0) {
        child_pid = 0;
        dprintfx(D_ALWAYS, "%s: cannot start the command: %s\n", CVRUN_NAME, strerror(errno));
    }
    wait_for_unexpected_event();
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

void cvrun_settle_step(Job* job, Step* step, const CvrunOptions& options) {
    step->setPreemptable(false);
    if (options.iwait == WAIT_IMMEDIATE) step->flags(step->flags() | Step::FLAG_IMMEDIATE);
    if (dprintf_flag_is_set(D_CVRUN_DUMP)) print_job(job);
}

void cvrun_request_and_wait(Job* job, const std::string& job_text, const CvrunOptions& options) {
    cv_configuration_loaded();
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
    UiLink<JobStep>* link = nullptr;
    Step* step = job->getFirstJobStep(link);
    if (options.local)
        run_command_locally(job, step, options.cmd_string, got);
    else
        run_command_remotely(options.cmd_string, got);
    terminate_cvrun(0);
}
