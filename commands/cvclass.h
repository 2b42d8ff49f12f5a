#ifndef CV_COMMANDS_CVCLASS_H
#define CV_COMMANDS_CVCLASS_H

// cvclass: the standard listing of the job classes (one row per class),
// the long listing of a class and the notes on slots held by limits.

#include <string>
#include <vector>

#include "cmdutil.h"

struct ClassQueryRecord;

// One row of the standard listing.
struct CLASS_STD_RECORD {
    std::string class_name;
    long class_job_cpu_limit = -1, class_cpu_limit = -1;
    int available_slots = 0, maximum_slots = 0;
    std::string class_comment, restart;
};

// The twelve columns of the standard listing: six titles on two lines.
enum ClassDispSpecs {
    DSP_STD_NAME,
    DSP_STD_MAXJOBCPUS,
    DSP_STD_MAXPROCCPUS,
    DSP_STD_FREE_SLOTS,
    DSP_STD_MAX_SLOTS,
    DSP_STD_COMMENT,
    DSP_STD_NAME_L2,
    DSP_STD_MAXJOBCPUS_L2,
    DSP_STD_MAXPROCCPUS_L2,
    DSP_STD_FREE_SLOTS_L2,
    DSP_STD_MAX_SLOTS_L2,
    DSP_STD_COMMENT_L2,
    DSP_STD_COUNT
};

// The listing of one cluster: its columns, its rows and the classes whose
// constraint bits say their slots are held.
class ClassListing {
public:
    explicit ClassListing(int widen) : widen_(widen) { init_default_disp_recs(); }

    void init_default_disp_recs();
    // Takes one class of the answer: its row (sized under -W) and its notes.
    void add(const ClassQueryRecord& c);
    // The standard listing of the rows taken, when there is one.
    void print_standard();
    // The notes for every class taken, or for the named ones in their order.
    void print_notes(char** selected) const;

    // The row text (SHOW_INFO), or only the column widths (SHOW_SIZING).
    std::string FormatClassShortRecord(int show, const CLASS_STD_RECORD& r);

private:
    int widen_;
    DISPLAY_RECORD recs_[DSP_STD_COUNT] = {};
    std::vector<CLASS_STD_RECORD> rows_;
    std::vector<std::string> max_by_starters_, free_by_starters_, free_by_maxjobs_;
};

// The text without its surrounding double quotes.
std::string RemoveQuotes(const char* text);
// A CPU limit of the standard listing: "undefined" below 0, "unlimited"
// above 2147483646, else days+hh:mm:ss.
std::string cpu_limit_text(long seconds);
// The long listing of one class.
void DisplayClassLong(const ClassQueryRecord& c);

#endif
