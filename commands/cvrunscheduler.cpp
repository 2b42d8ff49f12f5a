// cvrunscheduler: asks the central manager for a scheduling cycle now. The
// central manager decides whether it takes the request (only an
// administrator's, and only while its cycles are driven by requests); what
// refused it is printed from the call's error object. Exits 0 when the
// request was taken and 1 otherwise.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "util/Catalog.h"
#include "util/Printer.h"
#include "job/CvError.h"
#include "job/CvRunScheduler.h"
#include "CommandFrame.h"
#include "cmdutil.h"

namespace {

const char* const MyName = "cvrunscheduler";
constexpr int kRunSchedulerVersion = 410;

std::string fragment(int number, const char* text) { return cv_catgets(1, number, text); }

void usage() {
    std::string line = cv_catgets(1, 42, "Usage: %1$s");
    const size_t at = line.find("%1$s");
    if (at != std::string::npos) line.replace(at, 4, MyName);
    line += fragment(45, " {") + fragment(49, " -?") + fragment(48, " |") + fragment(47, " -H") + fragment(48, " |") +
            fragment(50, " -v") + fragment(48, " |") + fragment(43, " [") + fragment(66, "-q") + fragment(44, " ]") +
            fragment(46, " }");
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
    dprintfx(D_ALWAYS, "\n");
    dprintfx(CMD_MSG, 1, 64, " -?  Provides a short usage message.\n");
    dprintfx(D_ALWAYS, "\n");
    dprintfx(CMD_MSG, 1, 63, " -H  Provides extended help information.\n");
    dprintfx(D_ALWAYS, "\n");
    dprintfx(CMD_MSG, 1, 120,
             " -v  Outputs the name of the command, release number, service level, service level date,\n"
             "     and operating system used to build the command.\n");
    dprintfx(D_ALWAYS, "\n");
    dprintfx(CMD_MSG, 1, 67, " -q  Specifies quiet mode: print no messages other than error messages.\n");
    exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    CommandPrinters printers(MyName, CommandPrinters::SET_N, 0);
    Printer::setDefPrinter(printers.out_printer);
    if (refuse_non_ascii_arguments(argc, argv, MyName)) return 1;
    // -? anywhere, before any option.
    for (int i = 0; i < argc; ++i)
        if (strcmp(argv[i], "-?") == 0) usage(), exit(0);
    bool quiet = false;
    opterr = 0;
    // The letters with a value are declared so that they are refused with
    // the usage line, value or not.
    for (int letter; (letter = getopt(argc, argv, "qv?Hx:c:m:W:C:a:p:")) != -1;) {
        switch (letter) {
            case 'q': quiet = true; break;
            case 'H': extended_help();
            case 'v': print_version_line(MyName), exit(0);
            default: usage_exit();
        }
    }
    CvError* error = nullptr;
    Printer::setDefPrinter(printers.err_printer);
    const int result = cv_run_scheduler(kRunSchedulerVersion, &error);
    Printer::setDefPrinter(printers.out_printer);
    if (result == 0) {
        if (!quiet) dprintfx(CMD_MSG, 1, 74, "%1$s: request has been sent to Corvane.\n", MyName);
        delete error;
        release_configuration();
        printers.release();
        return 0;
    }
    if (error) error->explain(1);
    delete error;
    dprintfx(CMD_MSG, 1, 75, "%1$s: request has not been sent to Corvane.\n", MyName);
    return 1;
}
