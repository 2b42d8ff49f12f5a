#ifndef CV_JOB_STEPHISTORY_H
#define CV_JOB_STEPHISTORY_H

#include <memory>
#include <string>
#include <vector>

class GroupSyncAppender;

// The accounting history of a schedd: one line per ended step in the file
// "history" of its spool directory, appended with a single write of the
// whole line and synced, so that a reader never sees half a record. The
// records of steps that end at once share a sync
// (thread/GroupSyncAppender.h). The fields are separated by tabs in this
// order; a text never holds a tab or a line end (they are written as
// blanks):
//   version (1), step id, job id, job name, user, UNIX group, Corvane
//   group, class, account, the machines it ran on (comma separated),
//   queued, dispatched and ended (seconds since the epoch), how it ended
//   ("completed" or "removed"), the completion code, the step's user and
//   system CPU seconds and its starters' user and system CPU seconds.
struct StepHistoryRecord {
    std::string step_id, job_id, job_name, user, unix_group, group, job_class, account;
    std::vector<std::string> machines;
    long queued = 0, dispatched = 0, ended = 0;
    std::string how;
    int status = 0;
    double step_user_cpu = 0, step_system_cpu = 0, starter_user_cpu = 0, starter_system_cpu = 0;
};

// The file a schedd with that spool directory keeps its history in.
std::string step_history_path(const std::string& spool_directory);
// The record's line, its line end included.
std::string format_step_history(const StepHistoryRecord& r);
// Reads one line (without its line end); false for a line that is not a
// record of this form.
bool parse_step_history(const std::string& line, StepHistoryRecord& r);
// The appender of the history file of a schedd with that spool directory
// (the file made with mode 0644 when missing).
std::unique_ptr<GroupSyncAppender> step_history_appender(const std::string& spool_directory);
// Appends the record through `history` and returns once it is on disk;
// false with the reason in `error`.
bool append_step_history(GroupSyncAppender& history, const StepHistoryRecord& r, std::string& error);

#endif
