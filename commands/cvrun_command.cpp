/*
 * Prepares what a step's command is started with: an absolute program path, a newly created host
 * list file, and an environment in which the step's settings win. The functions offered to callers
 * share no state and need no order among themselves. The host list is created only after its
 * directory passed a check, and its path is handed out only once the file is written and closed.
 */
#include "cvrun_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <unordered_set>

std::string prepare_cmd_string(const std::string& command, const std::string& cwd) {
    const std::string program = command.substr(0, command.find(' '));
    // Only a relative path with a slash goes on: with cwd "/home/u", "bin/prog -x" becomes
    // "/home/u/bin/prog -x", while "prog -x" stays for the search path.
    if (program.empty() || program[0] == '/' || program.find('/') == std::string::npos) return command;
    std::string relative = command;
    if (relative.rfind("./", 0) == 0) relative.erase(0, 2);
    // Without the working directory the command stays as typed: cut to a
    // bare name it would be looked up in the search path instead.
    if (cwd.empty()) return command;
    return cwd + (cwd.back() == '/' ? "" : "/") + relative;
}

namespace {

// Another user who may write into `dir` could replace the file between
// its writing and its reading unless the directory is sticky.
bool safe_directory(const std::string& dir, int& error) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) return error = errno, false;
    if (!S_ISDIR(st.st_mode)) return error = ENOTDIR, false;
    // A directory owned by root counts like the caller's own.
    const bool own = st.st_uid == geteuid() || st.st_uid == 0;
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // Mode 0777 is refused with EPERM, 01777 passes.
    if (others_write && !(st.st_mode & S_ISVTX)) return error = EPERM, false;
    if (!own && !(st.st_mode & S_ISVTX)) return error = EPERM, false;
    return true;
}

// write() may take just part of the text, so the loop goes on from `done`. A return of 0 counts as
// failure, or the loop might never end.
bool write_all(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool write_machine_file(const std::string& dir, const std::string& step_id, const std::vector<std::string>& hosts,
                        std::string& path, int& error) {
    path.clear();
    error = 0;
    // A slash in the step id would move the file out of the checked directory.
    if (step_id.empty() || step_id.find('/') != std::string::npos) return error = EINVAL, false;
    if (!safe_directory(dir, error)) return false;
    const std::string suffix = ".machinefile";
    std::string name = dir + "/" + step_id + ".XXXXXX" + suffix;
    // O_CREAT|O_EXCL: a name already taken, a symbolic link included, is
    // never opened.
    const int fd = mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) return error = errno, false;
    std::string text;
    for (const std::string& host : hosts) text += host + "\n";
    // mkostemps creates the file with mode 0600; fchmod widens it to 0644 whatever the umask is.
    bool ok = fchmod(fd, 0644) == 0 && write_all(fd, text);
    if (!ok) error = errno;
    // A late write error can show up at close. The `ok` test keeps the errno of an earlier failure
    // from being overwritten.
    if (close(fd) != 0 && ok) ok = false, error = errno;
    if (!ok) {
        unlink(name.c_str());
        return false;
    }
    path = name;
    return true;
}

std::vector<std::string> merge_step_environment(const std::vector<std::string>& own,
                                                const std::vector<std::string>& step) {
    // An entry without "=" is its own name, since substr then takes the whole string.
    const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::unordered_set<std::string> set_by_step;
    for (const std::string& entry : step) set_by_step.insert(name_of(entry));
    std::vector<std::string> merged;
    merged.reserve(own.size() + step.size());
    for (const std::string& entry : own)
        if (!set_by_step.count(name_of(entry))) merged.push_back(entry);
    merged.insert(merged.end(), step.begin(), step.end());
    return merged;
}
