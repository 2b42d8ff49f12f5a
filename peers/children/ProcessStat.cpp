// Reads /proc/PID/stat with plain reads. Walks of /proc meet processes that
// end under them; a buffered stream reading such a file throws from deep
// inside the library, so the answer here is only ever "gone" or the fields.
// The command name may hold blanks and parentheses: the fields follow the
// last ')'.
#include "ProcessStat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

std::optional<ProcessStat> read_process_stat_from(int fd) {
    std::string text;
    char buffer[1024];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(paren + 1));
    ProcessStat stat;
    long skip = 0;
    fields >> stat.state >> stat.parent >> stat.group;
    for (int i = 0; i < 8; ++i) fields >> skip;  // session .. cmajflt
    fields >> stat.utime >> stat.stime >> stat.cutime >> stat.cstime;
    if (!fields) return std::nullopt;
    return stat;
}

std::optional<ProcessStat> read_process_stat(const std::string& pid) {
    const int fd = open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<ProcessStat> stat = read_process_stat_from(fd);
    close(fd);
    return stat;
}
