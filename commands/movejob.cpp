// cvmovejob: asks the central manager to move one idle job to another
// cluster of the multicluster. The central manager decides whether the job
// may move; what refused it is printed from the call's error object. Exits
// 0 when the move was taken and 1 otherwise.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "util/Catalog.h"
#include "util/Printer.h"
#include "job/CvError.h"
#include "job/CvMoveJob.h"
#include "CommandFrame.h"
#include "cmdutil.h"

namespace {

const char* const MyName = "cvmovejob";
constexpr int kMoveJobVersion = 410;

std::string fragment(int number, const char* text) { return cv_catgets(1, number, text); }

void usage() {
    std::string line = cv_catgets(1, 42, "Usage: %1$s");
    const size_t at = line.find("%1$s");
    if (at != std::string::npos) line.replace(at, 4, MyName);
    line += fragment(45, " {") + fragment(49, " -?") + fragment(48, " |") + fragment(47, " -H") + fragment(48, " |") +
            fragment(50, " -v") + fragment(48, " |") + fragment(128, " -C") + fragment(130, " cluster_name") +
            fragment(89, " -j") + fragment(129, " job_id") + fragment(46, " }");
    dprintfx(D_ALWAYS, "%s\n", line.c_str());
}

[[noreturn]] void usage_exit() {
    usage();
    exit(1);
}

[[noreturn]] void extended_help() {
    usage();
    dprintfx(D_ALWAYS, "\n");
    dprintfx(CMD_MSG, 1, 62, "Options:\n");
    dprintfx(CMD_MSG, 1, 64, " -?  Provides a short usage message.\n");
    dprintfx(D_ALWAYS, "\n");
    dprintfx(CMD_MSG, 1, 63, " -H  Provides extended help information.\n");
    dprintfx(D_ALWAYS, "\n");
    dprintfx(CMD_MSG, 1, 120,
             " -v  Outputs the name of the command, release number, service level, service level date,\n"
             "     and operating system used to build the command.\n");
    dprintfx(D_ALWAYS, "\n");
    dprintfx(CMD_MSG, 1, 67, " -q  Specifies quiet mode: print no messages other than error messages.\n");
    dprintfx(D_ALWAYS, "\n");
    dprintfx(D_ALWAYS, "%s%s", fragment(128, " -C").c_str(), fragment(130, " cluster_name").c_str());
    dprintfx(CMD_MSG, 56, 1, "\n\n     Specifies a single cluster name that the job will be moved to.\n");
    dprintfx(D_ALWAYS, "\n");
    dprintfx(D_ALWAYS, "%s%s", fragment(89, " -j").c_str(), fragment(129, " job_id").c_str());
    dprintfx(CMD_MSG, 56, 2, "\n\n     Specifies a job id to be moved.\n.");
    dprintfx(D_ALWAYS, "\n");
    exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    CommandPrinters printers(MyName, CommandPrinters::SET_E, 0);
    Printer::setDefPrinter(printers.out_printer);
    if (refuse_non_ascii_arguments(argc, argv, MyName)) return 1;
    // -? anywhere, the command's own name included, before any option.
    for (int i = 0; i < argc; ++i)
        if (strcmp(argv[i], "-?") == 0) usage(), exit(0);
    char* cluster_name = nullptr;
    char* job_id = nullptr;
    opterr = 0;
    for (int letter; (letter = getopt(argc, argv, "v?HC:j:")) != -1;) {
        switch (letter) {
            case 'H': extended_help();
            case 'v': print_version_line(MyName), exit(0);
            case 'C': cluster_name = optarg; break;
            case 'j': job_id = optarg; break;
            default: usage_exit();
        }
    }
    if (!cluster_name || !job_id) usage_exit();
    CV_move_job_param request{cluster_name, job_id};
    CV_move_job_param* requests[] = {&request, nullptr};
    CvError* error = nullptr;
    // What the library prints during the call goes to standard error.
    Printer::setDefPrinter(printers.err_printer);
    const int result = cv_move_job(kMoveJobVersion, &error, requests);
    Printer::setDefPrinter(printers.out_printer);
    if (error) error->explain(0);
    delete error;
    release_configuration();
    printers.release();
    return result == 0 ? 0 : 1;
}
