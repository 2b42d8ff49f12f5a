#ifndef CV_THREAD_HELPERPROCESS_H
#define CV_THREAD_HELPERPROCESS_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "thread/Event.h"
#include "thread/Process.h"

// A helper program that lives beside this program (in its directory),
// started by argument vector with one end of a SOCK_SEQPACKET socket pair as
// its descriptor 0; the other end is the caller's. A daemon starts its root
// helpers so, while it still has the ids it was started with.
class HelperProcess {
public:
    explicit HelperProcess(const char* name) : name_(name) {}
    // A helper still running is not waited for (and no longer reported).
    ~HelperProcess() = default;
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // Starts the helper: answers the caller's end of the socket (the
    // caller's to close), or -1 with the reason in `error`.
    int start(std::string& error);
    // The helper's process id once started.
    pid_t pid() const { return process_ ? process_->id() : -1; }
    // Blocks until a helper that started has ended; at once when none did.
    void waitForEnd();

private:
    const char* name_;
    std::string path_;
    std::vector<char*> argv_;
    ProcessArgs args_;
    Event ended_;
    std::unique_ptr<Process> process_;
};

#endif
