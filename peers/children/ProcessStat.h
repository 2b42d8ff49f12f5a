#ifndef CV_PEERS_CHILDREN_PROCESSSTAT_H
#define CV_PEERS_CHILDREN_PROCESSSTAT_H

#include <sys/types.h>

#include <optional>
#include <string>

// The fields of /proc/PID/stat the root helpers and the startd read: the
// state letter, the parent, the process group and the CPU ticks.
struct ProcessStat {
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
    long utime = 0, stime = 0, cutime = 0, cstime = 0;
};

// The stat of process `pid` (a decimal text, as /proc names it), or nothing
// when it is gone or the line cannot be read. A process may end between
// the open and the read: the read then fails (ESRCH) and that, too, is
// "gone", never an error.
std::optional<ProcessStat> read_process_stat(const std::string& pid);

// The same from a stat file already open; the descriptor stays open.
std::optional<ProcessStat> read_process_stat_from(int fd);

#endif
