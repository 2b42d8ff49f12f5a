// The submit call: the job command file is read and parsed here, then
// handed to this machine's schedd over its Unix socket on a connection the
// process keeps between submissions, and the schedd's answer (the job's
// number once the job is on its disk, or why not) returned.
#include "job/SubmitCall.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "util/FileDesc.h"
#include "util/Printer.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "fwork/RouteWords.h"
#include "fwork/TransactionHeader.h"
#include "security/DaemonSocket.h"
#include "security/SecuritySettings.h"
#include "config/ClusterSecurity.h"
#include "config/ConfigKeywords.h"
#include "config/ConfigReader.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/CvError.h"
#include "job/Job.h"
#include "job/JobCommandFile.h"
#include "job/JobManagement.h"
#include "job/JobSubmission.h"

extern char** environ;

namespace {

// How long the schedd may take to store the job and answer.
constexpr int SUBMIT_TIMEOUT_MS = 60000;

void fail(CvError** error, const std::string& text) {
    if (error) *error = new CvError(string(text.c_str()));
}

// The whole job command file; false with errno set when it cannot be read
// (a directory is no file to read).
bool read_file(const char* path, std::string& text) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    FileDesc file(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return errno = EISDIR, false;
    char buffer[65536];
    for (ssize_t n;;) {
        n = read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        text.append(buffer, static_cast<size_t>(n));
    }
}

// "<program>: cannot read the job command file <path>: <reason>", the
// way the command's other refusals begin.
std::string unreadable(const char* path, int error) {
    const char* program = dprintf_command();
    std::string text = program && *program ? std::string(program) + ": " : "";
    return text + "cannot read the job command file " + path + ": " + strerror(error);
}

// The configuration the process has, or the one CORV_CONFIG or /etc/Corv.cfg
// names when it has none yet.
bool have_configuration(std::string& why) {
    if (CvConfig::this_cluster) return true;
    string path = CvConfig::config_file_path();
    ConfigErrors errors;
    if (!CvConfig::load_configuration(path, errors) || !CvConfig::this_cluster) {
        why = std::string("cannot read the configuration ") + path.data() + ": " + errors.text().data();
        return false;
    }
    load_security_settings(*CvConfig::this_cluster);
    return true;
}

// The process's umask as /proc gives it (reading it with umask() would
// change it for a moment under the caller's other threads); -1 unknown.
// Read with one read into a string: a stream costs the submission more than
// the kernel's making of the file.
int own_umask() {
    std::string status;
    if (!read_file("/proc/self/status", status)) return -1;
    // Found after a line's end, so that the first line counts too: `at` is
    // where "Umask:" begins in `status`.
    const size_t at = ("\n" + status).find("\nUmask:");
    if (at == std::string::npos) return -1;
    return static_cast<int>(std::strtol(status.c_str() + at + 6, nullptr, 8)) & 0777;
}

// The connection a process keeps to its schedd between submissions: a
// process that hands in many jobs pays the schedd's accept, its connection
// thread and the peer's proof once instead of for every job. One submission
// uses it at a time; another that comes meanwhile, a process that inherited
// it across fork, or one that changed its user since, connects on its own.
// It is taken again only while quiet (the schedd has neither closed it nor
// sent anything on it) and used within KEPT_IDLE_LIMIT, far inside the
// schedd's wait for a connection's next transaction, so the schedd does not
// give up on it under a submission.
class KeptConnection {
public:
    static constexpr auto KEPT_IDLE_LIMIT = std::chrono::seconds(10);

    // The kept connection to `path` when it may carry a submission; null
    // otherwise (one that may not is closed).
    std::unique_ptr<FileDesc> take(const std::string& path) {
        std::unique_ptr<FileDesc> desc = std::move(desc_);
        if (!desc) return nullptr;
        const bool usable = owner_ == getpid() && user_ == geteuid() && real_user_ == getuid() && path == path_ &&
                            std::chrono::steady_clock::now() - last_used_ < KEPT_IDLE_LIMIT && quiet(desc->fd());
        return usable ? std::move(desc) : nullptr;
    }

    void keep(const std::string& path, std::unique_ptr<FileDesc> desc) {
        desc_ = std::move(desc);
        path_ = path;
        owner_ = getpid();
        user_ = geteuid();
        real_user_ = getuid();
        last_used_ = std::chrono::steady_clock::now();
    }

    std::mutex& in_use() { return mtx_; }

private:
    // Nothing to read: no end of the connection and no stray bytes.
    static bool quiet(int fd) {
        pollfd p = {fd, POLLIN | POLLRDHUP, 0};
        return poll(&p, 1, 0) == 0;
    }

    std::mutex mtx_;   // held by the submission that uses the connection, and over take and keep
    std::unique_ptr<FileDesc> desc_;
    std::string path_;
    pid_t owner_ = 0;
    // The schedd learned who submits when the connection was made: a process
    // that changed its user since must prove the new one on a connection of
    // its own.
    uid_t user_ = 0;
    uid_t real_user_ = 0;
    std::chrono::steady_clock::time_point last_used_;
};

KeptConnection& kept_connection() {
    static KeptConnection* kept = new KeptConnection;   // never destroyed: a submission may run at exit
    return *kept;
}

std::unique_ptr<FileDesc> connect_schedd(const std::string& path, std::string& why) {
    string error;
    const int fd = connect_daemon_socket(path.c_str(), security_settings(), error);
    if (fd >= 0) return std::make_unique<FileDesc>(fd);
    why = "cannot reach the schedd at " + path + ": " + error.data();
    return nullptr;
}

enum class Exchanged { DONE, NOT_SENT, NOT_ANSWERED };

// One JobArrivedCmd transaction on `desc`. NOT_SENT: the schedd did not get
// the whole request, so it stored nothing; NOT_ANSWERED: it may have.
Exchanged exchange_on(FileDesc& desc, JobSubmission& request, SubmissionReply& reply) {
    CvStream stream(&desc, XDR_ENCODE);
    stream.set_timeout(SUBMIT_TIMEOUT_MS);
    TransactionHeader header;
    header.route = make_route_flag(JobArrivedCmd, 0, 0);
    header.host = official_hostname();
    if (!header.encode(stream) || !request.route(stream) || !stream.endofrecord(TRUE)) return Exchanged::NOT_SENT;
    stream.decode();
    return reply.route(stream) ? Exchanged::DONE : Exchanged::NOT_ANSWERED;
}

// One JobArrivedCmd transaction to the schedd; false with the reason when it
// could not be completed. A kept connection the schedd ended before it had
// the whole request is replaced by a new one and the request sent again;
// once the request went whole it is never sent twice, or the job might be
// queued twice.
bool exchange(JobSubmission& request, SubmissionReply& reply, std::string& why) {
    const std::string path =
        std::string(CvConfig::this_cluster->get_comm_directory().data()) + "/" + SCHEDD_UNIX_SOCKET_NAME;
    KeptConnection& kept = kept_connection();
    std::unique_lock<std::mutex> hold(kept.in_use(), std::try_to_lock);
    std::unique_ptr<FileDesc> desc = hold ? kept.take(path) : nullptr;
    Exchanged done = Exchanged::NOT_SENT;
    if (desc) done = exchange_on(*desc, request, reply);
    if (done == Exchanged::NOT_SENT) {
        desc = connect_schedd(path, why);
        if (!desc) return false;
        done = exchange_on(*desc, request, reply);
    }
    if (done == Exchanged::NOT_SENT) return why = "the job could not be sent to the schedd", false;
    if (done == Exchanged::NOT_ANSWERED) return why = "the schedd did not answer the submission", false;
    if (hold) kept.keep(path, std::move(desc));
    return true;
}

std::string joined(const std::vector<string>& lines) {
    std::string out;
    for (const string& l : lines) out += std::string(l.data()) + "\n";
    return out;
}

}  // namespace

int cv_submit_xtnd(const char* job_cmd_file, JobManagement** jm, Job** job, const char* monitor_program,
                   const char* monitor_arg, int job_version, void* parse_parms, CvError** error, int submit) {
    if (jm) *jm = nullptr;
    if (job) *job = nullptr;
    if (error) *error = nullptr;
    if (!job_cmd_file) return fail(error, "no job command file is named"), -1;
    std::string text;
    if (!read_file(job_cmd_file, text)) return fail(error, unreadable(job_cmd_file, errno)), -1;
    Vector<string> parse_errors;
    Job* parsed = cv_parse_string(text.c_str(), parse_errors);
    if (!parsed) {
        std::string lines;
        for (int i = 0; i < parse_errors.size(); ++i) lines += std::string(parse_errors[i].data()) + "\n";
        return fail(error, lines), 1;
    }
    if (submit) {
        std::string why;
        JobSubmission request = job_submission_of(text, job_version, monitor_program, monitor_arg);
        SubmissionReply reply;
        if (!have_configuration(why) || !exchange(request, reply, why)) {
            parsed->rel_ref(__PRETTY_FUNCTION__);
            return fail(error, why), -1;
        }
        if (reply.rc != SubmissionReply::ACCEPTED) {
            parsed->rel_ref(__PRETTY_FUNCTION__);
            return fail(error, joined(reply.messages)), 1;
        }
        parsed->scheddHost(reply.schedd_host);
        parsed->number(reply.job_number);
        string id = reply.schedd_host;
        id += ".";
        id += string(std::to_string(reply.job_number).c_str());
        parsed->id(id);
        if (jm) {
            *jm = new JobManagement;
            (*jm)->scheddHost(reply.schedd_host);
            (*jm)->jobNumber(reply.job_number);
        }
    }
    if (job)
        *job = parsed;
    else
        parsed->rel_ref(__PRETTY_FUNCTION__);
    return 0;
}

JobSubmission job_submission_of(const std::string& text, int job_version, const char* monitor_program,
                                const char* monitor_arg) {
    JobSubmission s;
    if (monitor_program) s.monitor_program = monitor_program;
    if (monitor_arg) s.monitor_arg = monitor_arg;
    s.job_version = job_version;
    s.umask = own_umask();
    s.command_file = string(text.c_str());
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) s.initial_dir = cwd;
    for (char** e = environ; e && *e && s.environment.size() < JobSubmission::MAX_ENVIRONMENT; ++e)
        s.environment.push_back(string(*e));
    return s;
}

char* write_stdin() {
    char path[] = "/tmp/cvsubmitXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return nullptr;
    char buffer[8192];
    bool ok = true;
    for (;;) {
        const ssize_t n = read(0, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = write(fd, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok = false;
            else done += w;
        }
        if (!ok) break;
    }
    if (close(fd) != 0) ok = false;
    if (!ok) {
        unlink(path);
        return nullptr;
    }
    return strdup(path);
}

void rm_temp_file(const char* name) {
    if (name) unlink(name);
}
