// cvq -H: the usage line, then every option's help text from the catalog
// in the order of the usage line. The list options (-X to -S) print their
// usage fragment before their text; the layout of blank lines follows the
// texts themselves (some carry their own line ends).
#include <cstdlib>

#include "util/Catalog.h"
#include "util/Printer.h"
#include "cmdutil.h"
#include "cvq_options.h"

namespace {

// One piece of the help: a catalog text and what follows it.
struct HelpText {
    int set, number;
    const char* text;
    const char* after;
};

// An option's help: its usage fragment (set 1) when it has one, then its
// texts.
struct OptionHelp {
    int fragment_number;
    const char* fragment;
    HelpText texts[13];
};

constexpr const char* kBlankLine = "\n\n";
constexpr const char* kLineEnd = "\n";
constexpr const char* kNothing = "";

const OptionHelp kOptions[] = {
    {0, nullptr, {{1, 64, " -?  Provides a short usage message.", kBlankLine}}},
    {0, nullptr, {{1, 63, " -H  Provides extended help information.", kBlankLine}}},
    {0,
     nullptr,
     {{1, 120,
       " -v  Outputs the name of the command, release number, service level,\n     service level date, and operating "
       "system used to build the command.",
       kBlankLine}}},
    {0,
     nullptr,
     {{1, 69, " -W  Specifies that the width of columns in tabular output will be\n     increased to fit widest entry.",
       kBlankLine}}},
    {0, nullptr, {{14, 435, " -x  Provides extended information about a selected job.", kBlankLine}}},
    {0,
     nullptr,
     {{14, 662,
       " -d  Displays the user-specified unfiltered job command\n     file keyword statements. You can only specify "
       "the "
       "-d flag\n     in combination with the -x flag.",
       kBlankLine}}},
    {0,
     nullptr,
     {{14, 436,
       " -s  Provides information on why a selected list of jobs remain in\n     the Hold, NotQueued, Idle or Deferred "
       "state.",
       kBlankLine}}},
    {0, nullptr, {{14, 829, " -p  Provides information on the step's preemption history\n", kBlankLine}}},
    {0,
     nullptr,
     {{14, 437, " -l  Specifies that a long listing be generated for each job for\n     which status is requested.",
       kBlankLine}}},
    {0,
     nullptr,
     {{14, 835,
       " -m  Specifies that a medium listing without node or task information be generated for each job for\n     "
       "which status is requested.",
       kBlankLine}}},
    {0,
     nullptr,
     {{14, 812,
       " -w  Provides PELTO FESK CPU and memory statistics (real, virtual and large page)\n     for running jobs only. "
       "This option only accepts a single hostname\n     and a single step id when used in conjunction with the -h "
       "flag.",
       kBlankLine}}},
    {193,
     " -X {cluster_list | all}",
     {{14, 673,
       "     List of clusters (or all) where cvq is to be executed.\n     This option must come after the joblist if "
       "both "
       "are to be used.\n\n",
       kNothing}}},
    {56,
     " -j joblist | joblist",
     {{14, 438,
       "     Is a blank-delimited list of job steps of the form \n     host.jobid.stepid where:\n\n     host   - name "
       "of "
       "the machine to which the job was submitted\n              (delimited by dot). Defaults to the local machine.\n"
       "     jobid  - job ID assigned to the job when it was submitted\n              using the cvsubmit command.\n"
       "     stepid - step ID assigned to the job step when it was submitted\n              using the cvsubmit "
       "command. "
       "Default is to include all\n              steps of the job.",
       kBlankLine}}},
    {57,
     " -u userlist",
     {{14, 439,
       "     Is a blank-delimited list of users. When used with -h option,\n     only the user's jobs monitored on the "
       "machines in the hostlist\n     are queried. When used alone, only the user's jobs monitored \n     on the "
       "schedd host are queried.",
       kBlankLine}}},
    {58,
     " -h hostlist",
     {{14, 440,
       "     Is a blank-delimited list of machines. If the -s flag is not\n     specified, all jobs monitored on the "
       "machines in the hostlist\n     are queried. If the -s flag is specified, the list of machines\n     is "
       "considered when determining why a job remains in Idle state.\n     When used with -u option, the userlist is "
       "used to further select\n     jobs for querying.",
       kBlankLine}}},
    {59,
     " -c classlist",
     {{14, 441,
       "     Is a blank-delimited list of classes. If -s option is specified,\n     this option is ignored. When used "
       "with "
       "-h option, only the classes\n     specified on the machines in the hostlist are queried. When\n     used "
       "alone, "
       "only the classes specified on the schedd host\n     are queried.",
       kBlankLine}}},
    {98,
     " -R",
     {{14, 625,
       "     Specifies a blank-delimited list of reservation IDs.\n     Input for the reservation IDs take the form "
       "[host.]rid[.r] where:",
       kBlankLine},
      {44, 19,
       "     host - Is the name of the schedd machine to which the reservation\n            was submitted. The default "
       "is the local machine.\n     rid  - Is the ID assigned to the reservation when it was created.\n            A "
       "reservation ID is required.\n     r    - Indicates that this is a reservation ID. Optional.",
       kBlankLine}}},
    {60,
     " -f category_list",
     {{14, 442,
       "     Specifies that a listing consisting of fields specified in\n     category_list be generated for each job "
       "for "
       "which status is\n     requested. The category_list is a blank delimited list and can be\n     any combinations "
       "and permutations of the following categories:\n\n     %%jn    Job Name\n     %%sn    Step Name\n     %%id    "
       "Step ID\n     %%o     Owner\n     %%st    Status\n     %%dq    Queue Date\n     %%dd    Dispatch Date\n     "
       "%%dc    Completion Date\n     %%dh    Hold Date\n     %%cc    Completion Code\n     %%p     User Priority\n   "
       "  %%is    Virtual Image Size\n     %%jt    Job Type (serial/parallel/pvm)\n     %%nh    Number of hosts "
       "allocated to job\n     %%c     Class\n     %%gl    Corvane Group\n     %%gu    Unix Group\n     %%a     "
       "Account "
       "Number\n     %%h     Host (First hostname if more than one host allocated to job)",
       kLineEnd},
      {14, 626, "     %%R     Reservation ID", kLineEnd},
      {14, 676, "     %%X     Scheduling Cluster\n", kNothing},
      {14, 677, "     %%Xs    Submitting Cluster\n", kNothing},
      {14, 689, "     %%Xf    Sending Cluster\n", kNothing},
      {14, 678, "     %%Xk    Requested Cluster\n", kNothing},
      {14, 681, "     %%Xu    Submitting User\n", kNothing},
      {14, 774, "     %%fj    Favored Job\n", kNothing},
      {14, 794, "     %%QZJS  QZ Job State\n", kNothing},
      {14, 795, "     %%QZBS  QZ Block State\n", kNothing},
      {14, 796, "     %%QZBN  QZ Block Name\n", kNothing},
      {14, 797, "     %%QZCN  Number of Quazel Compute Nodes\n", kLineEnd}}},
    {61,
     " -r category_list",
     {{14, 443,
       "     Specifies that a raw listing consisting of fields\n     specified in category_list be generated for each "
       "machine for which\n     status is requested. The supported categories of -r option are the\n     same as "
       "those associated with the -f option.\n\n     NOTE: -f, -r, -l options are mutually exclusive.",
       kLineEnd}}},
    {82,
     " -b",
     {{14, 713,
       "     Displays a summary listing of jobs with jobtype=quazel that includes Quazel information\n\n     NOTE: -f, "
       "-r, -w, -d and -l options are mutually exclusive with -b.",
       kBlankLine}}},
    {194, " -S <total | user | group | class>", {}},
};

}  // namespace

[[noreturn]] void cvq_extended_usage() {
    cvq_usage(0);
    dprintfx(CMD_MSG, 17, 6, "%1$s\n", "");
    dprintfx(CMD_MSG, 1, 62, "Options:");
    dprintfx(D_ALWAYS, "\n\n");
    for (const OptionHelp& option : kOptions) {
        if (option.fragment) {
            dprintfx(CMD_MSG, 1, option.fragment_number, option.fragment);
            dprintfx(D_ALWAYS, "\n\n");
        }
        for (const HelpText& h : option.texts) {
            if (!h.text) break;
            dprintfx(CMD_MSG, h.set, h.number, h.text);
            dprintfx(D_ALWAYS, "%s", h.after);
        }
    }
    exit(0);
}
