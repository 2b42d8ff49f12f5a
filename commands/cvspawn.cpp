// cvspawn, cvspawn.stdio and cvspawn.sshd: start work inside a job step
// that already runs (named by CORV_STEP_ID), on one of the step's machines,
// by asking that machine's startd; in place of a remote shell for parallel
// programs. The plain and stdio forms start a command as a task of the step
// and copy its output to standard output; the sshd form has the startd start
// an sshd for the step and prints its port.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "util/Catalog.h"
#include "job/CvJobControl.h"
#include "util/Printer.h"
#include "util/PrinterObj.h"
#include "job/TaskSpawn.h"
#include "CommandFrame.h"
#include "cmdutil.h"
#include "cvspawn_args.h"

namespace {

// The category of the command's traces.
constexpr uint64_t D_SPAWN_TRACE = 0x20000;
constexpr int kRelayBuffer = 8192;

std::string cmdName;
// The default printer while the command runs.
std::unique_ptr<Printer> printer;

void use_printer(Printer* p) {
    Printer::setDefPrinter(p);
    printer.reset(p);
}

// Every byte of `data` to `fd`, across partial writes and interruptions.
bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

[[noreturn]] void handler(int) { _exit(1); }

// With CV_COMMAND_DEBUG set (any value) every message and trace goes to
// /tmp/NAME.PID, never through a symbolic link; otherwise the messages go
// to standard error and the traces nowhere.
void set_printer() {
    if (getenv("CV_COMMAND_DEBUG")) {
        const std::string path = "/tmp/" + cmdName + "." + std::to_string(getpid());
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (FILE* file = fd >= 0 ? fdopen(fd, "a") : nullptr) {
            use_printer(new Printer(new PrinterToFile(file, path.c_str(), 1), D_ALWAYS | D_SPAWN_TRACE));
            return;
        }
        if (fd >= 0) close(fd);
    }
    use_printer(new Printer(new PrinterToStderr, D_ALWAYS));
}

// Copies what `fd` carries to standard output until its end; a time-out
// above 0 (milliseconds) ends a wait that long. Answers the bytes copied,
// or the failing wait's negative result.
long transferToStdout(int fd, int to_msecs) {
    long total = 0;
    char buf[kRelayBuffer];
    for (;;) {
        if (to_msecs > 0)
            dprintfx(D_SPAWN_TRACE, "%s - DEBUG - entering select for file descriptor %d, timeout = %d.%06d seconds.\n",
                     cmdName.c_str(), fd, to_msecs / 1000, (to_msecs % 1000) * 1000);
        else
            dprintfx(D_SPAWN_TRACE, "%s - DEBUG - entering select for file descriptor %d, No timeout.\n",
                     cmdName.c_str(), fd);
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, to_msecs > 0 ? to_msecs : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return ready;
        if (ready == 0) {
            dprintfx(D_SPAWN_TRACE, "%s - DEBUG - select timed out for file descriptor %d.\n", cmdName.c_str(), fd);
            return total;
        }
        std::memset(buf, 0, sizeof buf);
        dprintfx(D_SPAWN_TRACE, "%s - DEBUG - entering read for file descriptor %d attempting to read %d bytes.\n",
                 cmdName.c_str(), fd, kRelayBuffer);
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            dprintfx(D_SPAWN_TRACE, "%s - DEBUG - encountered EOF from file descriptor %d.\n", cmdName.c_str(), fd);
            return total;
        }
        if (n < 0) {
            dprintfx(D_SPAWN_TRACE, "%s - DEBUG - encountered rc = %d, errno = %d, from file descriptor %d.\n",
                     cmdName.c_str(), static_cast<int>(n), errno, fd);
            return total;
        }
        dprintfx(D_SPAWN_TRACE, "%s - DEBUG - read %d bytes from file descriptor %d.\n", cmdName.c_str(),
                 static_cast<int>(n), fd);
        if (!write_all(1, buf, static_cast<size_t>(n))) return total;
        total += n;
    }
}

int spawn_sshd(const char* host, const char* step_id) {
    if (!cv_configuration_loaded()) return -5;
    if (!step_id || !*step_id) return -1;
    if (!host) return -3;
    return cv_spawn_sshd(host, step_id);
}

// The catalog text of a failed spawn, or "" for a failure without one.
std::string spawn_failure(int result, const std::string& host) {
    string text;
    switch (result) {
        case CV_SPAWN_NO_STARTD:
            cv_catmsg(text, 21, 58,
                      "%1$s: 2512-942 A communication error occurred while trying to connect to Corv_startd on %2$s.\n",
                      cmdName.c_str(), host.c_str());
            break;
        case CV_SPAWN_ALL_STARTED:
            cv_catmsg(text, 21, 59, "%1$s: 2512-943 All tasks have already started on %2$s.\n", cmdName.c_str(),
                      host.c_str());
            break;
        case CV_SPAWN_STEP_NOT_FOUND:
            cv_catmsg(text, 21, 60, "%1$s: 2512-944 The step to start was not found on %2$s.\n", cmdName.c_str(),
                      host.c_str());
            break;
        case CV_SPAWN_STEP_ENDED:
            cv_catmsg(text, 21, 61, "%1$s: 2512-945 The step running on %2$s has already terminated.\n",
                      cmdName.c_str(), host.c_str());
            break;
        default: break;
    }
    return text.data();
}

// Standard input: /dev/null takes descriptor 0 when it was closed.
void consume_stdin() {
    const int fd = open("/dev/null", O_RDONLY);
    if (fd < 0) {
        dprintfx(D_SPAWN_TRACE | D_CATALOG, 30, 118,
                 "%1$s: 2539-489 Unable to open /dev/null (errno = %2$d) to re-direct stdin. Continuing.\n",
                 cmdName.c_str(), errno);
    } else if (fd == 0) {
        dprintfx(D_SPAWN_TRACE, "DEBUG: Consumed fd = %d.\n", fd);
    } else {
        close(fd);
    }
}

int run_task(SpawnForm form, const std::string& host, const char* step_id, const std::string& command) {
    if (!cv_configuration_loaded()) {
        const std::string text = spawn_failure(CV_SPAWN_NO_STARTD, host);
        write_all(1, text.data(), text.size());
        cv_spawn_mpich_error(text.c_str());
        return 0;
    }
    const int fd = cv_spawn_mpich_task(host.c_str(), step_id, command.c_str(), form == SpawnForm::STDIO ? 1 : 0);
    const std::string failure = spawn_failure(fd, host);
    if (!failure.empty()) {
        write_all(1, failure.data(), failure.size());
        cv_spawn_mpich_error(failure.c_str());
    }
    dprintfx(D_SPAWN_TRACE, "%s - DEBUG - The remote process is started on host %s. The file descriptor is = %d.\n",
             cmdName.c_str(), host.c_str(), fd);
    if (fd > 0) {
        const long received = transferToStdout(fd, 0);
        dprintfx(D_SPAWN_TRACE,
                 "%s - DEBUG - %ld bytes of std i/o received from host %s. The file descriptor is = %d.\n",
                 cmdName.c_str(), received, host.c_str(), fd);
        close(fd);
    }
    return 0;
}

int spawn_main(int argc, char** argv) {
    const SpawnForm form = spawn_form(cmdName);
    if (form == SpawnForm::WRONG_NAME) {
        fprintf(stderr, "%s: Binary is named incorrectly. It must be cvspawn or cvspawn.stdio.  Cannot continue!\n",
                cmdName.c_str());
        fflush(stderr);
        return 255;
    }
    set_printer();
    signal(SIGXCPU, handler);
    signal(SIGXFSZ, handler);
    // What a parallel program's launcher sends to stop its remote tasks has
    // nothing to start here.
    if (find_args("kill", argc, argv)) return 0;
    if (argc > 1 && std::strcmp(argv[1], "-v") == 0) {
        use_printer(new Printer(new PrinterToStdout, D_ALWAYS));
        print_version_line(cmdName.c_str());
        return 0;
    }
    SpawnRequestArgs args = parse_spawn_args(form, argc, argv);
    for (const std::string& trace : args.traces) dprintfx(D_SPAWN_TRACE, "%s", trace.c_str());
    if (args.outcome == SpawnRequestArgs::NOT_ENOUGH) {
        dprintfx(D_ALWAYS, "%s: Not enough arguments specified.  Cannot continue!\n", cmdName.c_str());
        return 1;
    }
    const char* step_id = getenv("CORV_STEP_ID");
    if (!step_id) {
        dprintfx(D_ALWAYS, "%s: CORV_STEP_ID is not set! Cannot continue!\n", cmdName.c_str());
        return 255;
    }
    if (args.outcome == SpawnRequestArgs::OPTION_ERROR) {
        dprintfx(D_ALWAYS, "%s: Error processing arguments.  Cannot continue!\n", cmdName.c_str());
        return 255;
    }
    dprintfx(D_SPAWN_TRACE, "%s - DEBUG - host: %s, step_id: %s COMMAND: %s\n", cmdName.c_str(), args.host.c_str(),
             step_id, args.command.c_str());
    consume_stdin();
    if (form == SpawnForm::SSHD) {
        const int port = spawn_sshd(args.host.c_str(), step_id);
        dprintfx(D_SPAWN_TRACE, "%s - DEBUG - The sshd process is started on host %s, listening on port %d.\n",
                 cmdName.c_str(), args.host.c_str(), port);
        const std::string text = std::to_string(port);
        write_all(1, text.data(), text.size());
    } else {
        run_task(form, args.host, step_id, args.command);
    }
    dprintfx(D_SPAWN_TRACE, "%s - DEBUG - exiting for host %s!\n", cmdName.c_str(), args.host.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    cmdName = spawn_name(argv[0]);
    set_dprintf_command(cmdName.c_str());
    const int status = spawn_main(argc, argv);
    Printer::setDefPrinter(nullptr);
    printer.reset();
    release_configuration();
    return status;
}
