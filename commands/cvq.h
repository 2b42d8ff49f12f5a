#ifndef CV_COMMANDS_CVQ_H
#define CV_COMMANDS_CVQ_H

// What cvq's driver and its listings share: the display modes, the
// process-wide switches the options set, the step totals and the status
// lines the standard listing collects, and the listing entry points.

#include <string>
#include <vector>

#include "cvq_records.h"

class CvQueryJobQueueSummary;
class Printer;
struct CvqOptions;
class CvQueryJobs;
class FeskStat;
class Job;
class JobStep;
class JobSummary;

enum MajorDisplayOption {
    QRY_LONG = 1,
    QRY_STD = 2,
    QRY_FF = 4,
    QRY_RAW = 8,
    QRY_CONCISE = 16,
    QRY_HOST = 32,
    QRY_USERSJCF = 64,
    QRY_SUMMARY = 128,
};

enum MinorDisplayOption {
    QRY_REGULAR = 1,
    QRY_EXTENDED = 2,
    QRY_ENHANCED = 4,
    QRY_ENH_TASK = 8,
    QRY_CONCISE_STEP = 16,
    QRY_HOST_INFO = 32,
    QRY_FESKSTAT = 64,
    QRY_QZ = 128,
    QRY_PMPT = 256,
    QRY_USER = 1024,
    QRY_GROUP = 2048,
    QRY_CLASSES = 4096,
    QRY_TOTAL = 8192,
};

enum DispSpecs {
    DSP_STD_STEP_ID = 0, DSP_STD_OWNER, DSP_STD_QUEUE_DATE, DSP_STD_STATUS, DSP_STD_USER_PRIORITY, DSP_STD_CLASS,
    DSP_STD_HOST_NAME,
    DSP_PMPT_EVENT, DSP_PMPT_EVENT_DATE, DSP_PMPT_PREEMPTOR, DSP_PMPT_END_DATE, DSP_PMPT_STATUS,
    DSP_EXT_STEP_ID, DSP_EXT_OWNER, DSP_EXT_QUEUE_DATE, DSP_EXT_STATUS, DSP_EXT_USER_PRIORITY, DSP_EXT_CLASS,
    DSP_EXT_HOST_NAME, DSP_EXT_JOB_CPU,
    DSP_QZ_STEP_ID, DSP_QZ_OWNER, DSP_QZ_QUEUE_DATE, DSP_QZ_CV, DSP_QZ_JS, DSP_QZ_BS, DSP_QZ_BLOCK, DSP_QZ_SIZE,
    // The columns of the -f categories run from DSP_CAT_JOB_NAME to
    // DSP_CAT_QZ_SIZE; DSP_CAT_START_DATE belongs to no category.
    DSP_CAT_JOB_NAME = 28, DSP_CAT_START_DATE = 35, DSP_CAT_QZ_SIZE = 59,
    DSP_LAST_SPEC = 60,
};

struct CVQ_STATUS_LINE {
    int sort_key1;
    int sort_key2;
    long sort_key3;
    std::string status_line;
};

// ---- the driver's switches the listings read ----
extern int first_trip;
extern int query_all_jobs;
extern int W_option;
extern int Cmd_Debug;
extern int schedd_query;
extern int query_main;
extern int TotalJobSteps_cvqx, WaitingJobSteps_cvqx, PendingJobSteps_cvqx, RunningJobSteps_cvqx,
    HeldJobSteps_cvqx, PreemptedJobSteps_cvqx;
extern std::vector<CVQ_STATUS_LINE> query_status_lines;
extern DISPLAY_RECORD default_disp_recs[DSP_LAST_SPEC];

// "2512-010 Unable to allocate memory." and exit 1.
[[noreturn]] void OutOfMemory();
// "2512-176 Internal errors detected. Exiting." and exit 1.
[[noreturn]] void InternalErrors();
void set_rc(int rc);
int get_rc();
void NewLine();
// Prints one whole line (set 17, number 6).
void print_line(const std::string& text);

// ---- listings ----

void init_default_disp_recs();
// Lists `num_jobs` jobs of one answer, `first` and then the query's next
// objects, and ends with the totals line.
void DisplayJobInfo(CvQueryJobs* query, Job* first, int num_jobs, int* format_list, int format_list_size, int major_opt,
                    int minor_opt, int m_option);
// The same over jobs already at hand.
void DisplayJobList(const std::vector<Job*>& jobs, int major_opt, int minor_opt, int m_option,
                    const int* format_list = nullptr, int format_list_size = 0);
// ---- the step diagnosis (-s) ----

// Asks the central manager for the steps and prints one evaluation block
// per step (with `l_option`, each after its long listing). A failed query
// ends the command with 2512-301 and status 1, an empty answer with the
// no-status message and status 0.
void Process_CVQDS_Query(char** job_list, int job_list_len, char** step_list, int step_list_len, int l_option,
                         const char* central_manager);
// The evaluation blocks of the jobs' steps.
void DisplayStepDiagnosis(const std::vector<Job*>& jobs, int l_option);
// The state line and the sentences of the step's flag bits or its wait for
// preemptions: -1 for no step, 0 when nothing explains the step, else 1.
int NegotiatorFlagCheck(CVQ_STEP* s);
// The sentence of the first flag bit that applies to an idle or not-queued
// step; "\n" when none does.
std::string GetNegotiatorMessage(JobStep* step);
void ShowNonWaitingDiag(CVQ_STEP* s);
void ShowDeferredDiag(CVQ_STEP* s);
// A step under a modify hold: its state and why it is held; 1 when printed.
int PrintConsResModifyHold(CVQ_STEP* s);

// The columns of the -f categories at their starting widths.
void init_custom_disp_recs();
// One row of the custom listing (-f): the header, the separator, a step's
// values (SHOW_INFO), or only the widening of the columns to them
// (SHOW_SIZING, with -W).
void Display_F_Format(int show_type, CVQ_STEP* step, const int* format_list, int format_list_size);
// One line of the raw listing (-r): the step's values joined by "!".
void Display_R_Format(CVQ_STEP* step, const int* format_list, int format_list_size);
void DisplayStepStandard(int show_type, CVQ_STEP* step, int minor_opt);
void DisplayStepPmpt(int show_type, CVQ_STEP* step, int minor_opt);
void DisplayStepLong(int show_type, CVQ_STEP* step, int minor_opt, Job* job);
void DisplayQueryStatusLines();
// The totals line over total, waiting, pending, running, held and
// preempted steps: "in queue" when the query asked for every job, else
// "in query".
void PrintTotalsLine(const int counts[6]);

// ---- the schedd path (-x) ----

// One schedd to ask and the job and step ids to ask it for (none: its
// steps by the options' filters, or all of them).
struct CvqScheddRecord {
    std::string schedd_host;
    std::vector<std::string> job_list;
    std::vector<std::string> step_list;
};
// The machines whose schedd is not down, in the central manager's order,
// into `names`: their number, -1 when the central manager knows no
// machine, 0 for no answer. A failed query ends the command (2512-301).
int getActiveScheddList(std::vector<std::string>& names, const std::string& cm);
// With a job or step list: a record per schedd holding any of the named
// jobs, in the order the ids first name it, each with its ids in order (an
// id whose job the central manager does not know is dropped). Otherwise a
// record per host of `host_list`, or for this machine alone.
std::vector<CvqScheddRecord> CreateScheddRecords(char** job_list, char** step_list, char** host_list,
                                                 const std::string& cm);
// Asks each schedd of the records at once and lists their answers in the
// records' order, then the totals line (or, for -x -d, nothing more);
// `quiet` is the default printer while the schedds are asked.
void ProcessScheddQuery(const CvqOptions& o, const std::string& cm, Printer* quiet);
// ---- the resource use of running steps (-w) ----

// One machine's figures of a step: the host heading and the CPU, real,
// virtual and large page memory blocks; -1 for no figures, else 0.
int DisplayFeskStatInfo(const char* host_name, FeskStat* stat);
// -w -h HOST STEP: the step on that host, or why there is nothing to show.
int ProcessFeskStat(char** hostlist, char** steplist);
// -w: every running step the job query returns, with its banner, then a
// block per machine in the step's machine order (the machines are asked at
// once); a failed startd gives 2512-301 and the exit code 1, the others are
// still shown.
int ProcessJobsForFeskStat(CvQueryJobs* query, const std::string& cm);
// The -w driver: the cluster's enforcement, then one of the two above.
void ProcessFeskQuery(const CvqOptions& o, const std::string& cm);

// The banner and text of the job command file its user wrote; the
// no-status message for a job that carries none.
void DisplayUsersJCF(Job* job);
// -S: a line per record of the answer (unless `minor_opt` is QRY_TOTAL),
// then the Total line; the no-status message when every count is 0.
void DisplayJobSummaryInfo(CvQueryJobQueueSummary* query, JobSummary* first, int num_objs, int minor_opt);
// The state text: long (disp_type 1) or the abbreviation; the two flags say
// whether the step counts as running or as idle.
std::string GetStepStatus(int state, int flags, int disp_type, int* job_is_running, int* job_is_idle,
                          const std::string& psid);
std::string CreateIdString(const CVQ_STEP* step, int name_len, int job_len, int step_len);
std::string CreateTimeString(const long* t, int format);
int Comp_QS_Lines(const CVQ_STATUS_LINE& a, const CVQ_STATUS_LINE& b);
// The rank of a state in the standard listing's order.
int state_rank(int state);

// ---- text forms ----
std::string NLS_Time_r(long t);
std::string FormatTimeLimit(long seconds);
std::string FormatByteLimit(long bytes);
std::string FormatUnitLimit(long count);
std::string AbbreviatedByteFormat2(long bytes);

#endif
