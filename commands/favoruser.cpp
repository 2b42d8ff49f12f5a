// cvfavoruser: an administrator's request that every job of the listed
// users be considered before other users' jobs (-u takes the favour back,
// and their jobs go back to the order of their own priorities). Exits 0 when the request was
// sent and 1 on every refusal.
#include <cstdlib>

#include "util/CvGetOpt.h"
#include "util/Printer.h"
#include "job/CvFavoruserParms.h"
#include "job/CvJobControl.h"
#include "CommandFrame.h"
#include "JobControlFrame.h"
#include "cmdutil.h"

namespace {

const char* const MyName = "cvfavoruser";

void usage() { dprintfx(CMD_MSG, 11, 1, "%1$s: Usage: cvfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n", MyName); }

[[noreturn]] void usage_exit() {
    usage();
    exit(1);
}

[[noreturn]] void extended_help() {
    usage();
    dprintfx(CMD_MSG, 11, 2,
             "Options:\n"
             "  -?  Provides a short usage message.\n"
             "  -H  Provides extended help information.\n"
             "  -v  Outputs the name of the command, release number, service level,\n"
             "      service level date, and operating system used to build the command.\n"
             "  -q  Specifies quiet mode: print no messages other than error messages.\n"
             "  -u  Unfavors the previously favored users, reordering their jobs by their own\n"
             "      priority levels; without -u the users' jobs are favored.\n"
             "  userlist  The blank-separated users whose jobs are given the highest priority.\n",
             MyName);
    exit(0);
}

struct FavoruserOptions {
    int type = CV_ORDER_USER;
    bool quiet = false;
    char** users = nullptr;
};

void parse(int argc, char** argv, FavoruserOptions& o) {
    CvGetOpt opts(argc, argv, "qu");
    int letter = 0;
    while (opts.next(&letter) != -1) {
        if (!opts.known()) usage_exit();
        switch (letter) {
            case 'q': o.quiet = true; break;
            case 'u': o.type = CV_UNORDER_USER; break;
            case '@': {
                char** cursor = opts.list();
                free_word_list(o.users);
                o.users = GetStrings(&cursor);
                break;
            }
            default: usage_exit();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    CommandPrinters printers(MyName, CommandPrinters::SET_N, 0);
    if (refuse_non_ascii_arguments(argc, argv, MyName)) return 1;
    if (argc < 2) usage_exit();
    help_prepass(argc, argv, MyName, usage, extended_help);
    load_configuration_or_say_so(printers, MyName);
    refuse_paxel(MyName);
    refuse_unless_administrator(MyName);
    FavoruserOptions o;
    parse(argc, argv, o);
    CvFavoruserParms parms(CMD_FROM_USER);
    if (parms.setCvFavoruserParms(o.type, o.users) != 0) usage_exit();
    CvFavoruserCommand command{string(MyName)};
    const int rc = command.sendTransaction(parms, active_central_manager().c_str());
    free_word_list(o.users);
    if (rc == CV_REQUEST_SENT) {
        if (!o.quiet)
            dprintfx(CMD_MSG, 11, 3, "%1$s: Favoruser command has been sent to the central manager.\n", MyName);
        release_configuration();
        printers.release();
        return 0;
    }
    if (rc == CV_REQUEST_REFUSED)
        dprintfx(CMD_MSG, 1, 19, "%1$s: 2512-025 Only the Corvane administrator is permitted to issue this command.\n",
                 MyName);
    if (!o.quiet)
        dprintfx(CMD_MSG, 11, 4, "%1$s: 2512-225 Favoruser command has not been sent to the central manager.\n",
                 MyName);
    return 1;
}
