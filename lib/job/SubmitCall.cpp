#include "job/SubmitCall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
int own_umask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0) return static_cast<int>(std::strtol(line.c_str() + 6, nullptr, 8)) & 0777;
    return -1;
}

// One JobArrivedCmd transaction to the schedd; false with the reason when it
// could not be completed.
bool exchange(JobSubmission& request, SubmissionReply& reply, std::string& why) {
    std::string path = std::string(CvConfig::this_cluster->get_comm_directory().data()) + "/" + SCHEDD_UNIX_SOCKET_NAME;
    string error;
    const int fd = connect_daemon_socket(path.c_str(), security_settings(), error);
    if (fd < 0) {
        why = std::string("cannot reach the schedd at ") + path + ": " + error.data();
        return false;
    }
    FileDesc desc(fd);
    CvStream stream(&desc, XDR_ENCODE);
    stream.set_timeout(SUBMIT_TIMEOUT_MS);
    TransactionHeader header;
    header.route = make_route_flag(JobArrivedCmd, 0, 0);
    header.host = official_hostname();
    if (!header.encode(stream) || !request.route(stream) || !stream.endofrecord(TRUE)) {
        why = "the job could not be sent to the schedd";
        return false;
    }
    stream.decode();
    if (!reply.route(stream)) {
        why = "the schedd did not answer the submission";
        return false;
    }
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
