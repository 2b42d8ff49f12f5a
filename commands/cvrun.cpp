// cvrun: runs one command, or an interactive shell, under an interactive
// job described by -k statements or a job command file: the job's first
// step is requested from this machine's schedd over a session that stays
// open, and cvrun waits for its allocation. Running the command there is
// not built yet.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/Printer.h"
#include "job/Job.h"
#include "job/JobCommandFile.h"
#include "job/JobManagement.h"
#include "job/Step.h"
#include "CommandFrame.h"
#include "cmdutil.h"
#include "cvrun_options.h"
#include "cvrun_session.h"

namespace {

constexpr uint64_t D_CVRUN_TRACE = 0x20002;

// The job described, or null after the parser's own lines were printed.
Job* parse_job(const char* text, bool from_file) {
    Vector<string> errors;
    Job* job = from_file ? cv_parse_file(text, errors) : cv_parse_string(text, errors);
    for (int i = 0; i < errors.size(); ++i) dprintfx(D_ALWAYS, "%s: %s\n", CVRUN_NAME, errors[i].data());
    return job;
}

// Writes the -s file and exits: 0 when it holds the whole buffer.
[[noreturn]] void write_destination(const std::string& path, const std::string& buffer) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool written = fd >= 0;
    for (size_t done = 0; written && done < buffer.size();) {
        const ssize_t n = write(fd, buffer.data() + done, buffer.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) written = false;
        else done += static_cast<size_t>(n);
    }
    const int error = errno;
    if (fd >= 0 && ::close(fd) != 0 && written) written = false;
    if (!written) {
        dprintfx(CMD_MSG, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", CVRUN_NAME, path.c_str(),
                 0x41, error, strerror(error));
        exit(255);
    }
    dprintfx(CMD_MSG, 34, 102, "File %1$s was written.\n", path.c_str());
    exit(0);
}

// The whole file, or false when it cannot be read.
bool read_text(const std::string& path, std::string& text) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return n == 0;
}

// The job and the text it was parsed from, which the schedd parses again.
Job* describe_job(const CvrunOptions& o, std::string& text) {
    if (o.f_option) {
        // A file that cannot be read is reported by the parser.
        if (!read_text(o.source_jcf_file, text)) return parse_job(o.source_jcf_file.c_str(), true);
        return parse_job(text.c_str(), false);
    }
    if (o.keywords.empty()) {
        dprintfx(CMD_MSG, 67, 7, "%1$s: 2544-252 No job command file statements are specified.\n", CVRUN_NAME);
        cvrun_usage();
        exit(0);
    }
    text = form_jc_buffer(o.keywords);
    if (o.s_option) write_destination(o.destination_jcf_file, text);
    return parse_job(text.c_str(), false);
}

// The job's first step after the checks an interactive run needs; `local`
// cleared for a serial step.
Step* checked_first_step(Job* job, CvrunOptions& o) {
    if (!job) {
        dprintfx(D_CVRUN_TRACE, "Job object is NULL after parsing.\n");
        exit(255);
    }
    UiLink<JobStep>* link = nullptr;
    Step* step = job->getFirstJobStep(link);
    if (!step) {
        dprintfx(CMD_MSG, 67, 8, "%1$s: 2544-253 No job step was created for job submission.\n", CVRUN_NAME);
        exit(255);
    }
    if (step->mode() == Step::PARALLEL && !step->stepVars().mpichJob()) {
        dprintfx(CMD_MSG, 67, 14, "%1$s: 2544-259 This version of cvrun does not support %2$s jobs.\n", CVRUN_NAME,
                 "PARALLEL");
        exit(255);
    }
    if (step->mode() == Step::SERIAL && o.local) {
        if (!o.quiet) dprintfx(CMD_MSG, 67, 3, "%1$s: The -l flag is ignored for serial jobs.\n", CVRUN_NAME);
        o.local = false;
    }
    return step;
}

}  // namespace

int main(int argc, char** argv) {
    // Every message goes to standard error; only help and version to
    // standard output.
    CommandPrinters printers(CVRUN_NAME, CommandPrinters::SET_E, 0);
    Printer::setDefPrinter(printers.err_printer);
    if (refuse_non_ascii_arguments(argc, argv, CVRUN_NAME)) return 255;
    cvrun_help_prepass(argc, argv, printers.out_printer);
    Printer::setDefPrinter(printers.err_printer);
    CvrunOptions options = parse_cvrun_options(argc, argv);
    cvrun_prepare_session();
    std::string text;
    Job* job = describe_job(options, text);
    cvrun_settle_step(job, checked_first_step(job, options), options);
    cvrun_request_and_wait(job, text, options);
}
