#include "cvctl_runs.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "thread/Event.h"
#include "thread/Process.h"
#include "util/FileDesc.h"

namespace cvctl {

std::string shell_quote(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

namespace {

bool locale_part(const std::string& text, bool allow_dash) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (!std::isalnum(c) && c != '_' && !(allow_dash && c == '-')) return false;
    return true;
}

// language[_territory][.codeset][@modifier]
bool is_locale_name(const std::string& value) {
    std::string rest = value;
    std::string modifier, codeset;
    if (const size_t at = rest.find('@'); at != std::string::npos) {
        modifier = rest.substr(at + 1);
        rest.erase(at);
        if (!locale_part(modifier, true)) return false;
    }
    if (const size_t dot = rest.find('.'); dot != std::string::npos) {
        codeset = rest.substr(dot + 1);
        rest.erase(dot);
        if (!locale_part(codeset, true)) return false;
    }
    return locale_part(rest, false) && std::isalpha(static_cast<unsigned char>(rest[0]));
}

}  // namespace

std::string lang_assignment(const char* value) {
    if (!value || !is_locale_name(value)) return "";
    return std::string("LANG=") + value;
}

std::vector<std::string> remote_run(const std::string& rsh, const std::string& host, bool no_input,
                                    const std::vector<std::string>& command) {
    std::vector<std::string> argv{rsh, host};
    if (no_input) argv.push_back("-n");
    for (size_t i = 0; i < command.size(); ++i) {
        const bool assignment = i == 0 && command[i].rfind("LANG=", 0) == 0 && !lang_assignment(command[i].c_str() + 5).empty();
        argv.push_back(assignment ? command[i] : shell_quote(command[i]));
    }
    return argv;
}

int run_and_wait(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    // What this process printed comes before what the child prints.
    std::fflush(stdout);
    std::fflush(stderr);
    std::vector<char*> words;
    for (const std::string& w : argv) words.push_back(const_cast<char*>(w.c_str()));
    words.push_back(nullptr);
    FileDesc in(fcntl(0, F_DUPFD_CLOEXEC, 3));
    FileDesc out(fcntl(1, F_DUPFD_CLOEXEC, 3));
    FileDesc err(fcntl(2, F_DUPFD_CLOEXEC, 3));
    FileDesc* descriptors[3] = {in.fd() >= 0 ? &in : nullptr, out.fd() >= 0 ? &out : nullptr,
                                err.fd() >= 0 ? &err : nullptr};
    Event ended;
    ProcessArgs args;
    args._sync_event = &ended;
    args._descriptor_count = 3;
    args._descriptor_array = descriptors;
    args._command = words[0];
    args._arg_array = words.data();
    Process child(&args);
    if (child.spawn() < 0) return -1;
    ended.wait();
    return child.waitStatus();
}

bool ran_cleanly(int wait_status) { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

}  // namespace cvctl
