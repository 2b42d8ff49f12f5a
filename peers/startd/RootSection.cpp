#include "RootSection.h"

#include <grp.h>
#include <sys/prctl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "util/Printer.h"
#include "thread/CountedMutex.h"

namespace {

// Held across a starter's spawn, which waits for the child's exec: counted,
// so that the wait keeps the configuration hold.
CountedMutex section_mtx{"startd root section"};
bool is_dropped = false;
uid_t daemon_uid = 0;
gid_t daemon_gid = 0;

}  // namespace

std::string RootSection::dropTo(const std::string& user) {
    std::lock_guard<CountedMutex> hold(section_mtx);
    passwd* pw = getpwnam(user.c_str());
    if (!pw) return "the daemon user " + user + " does not exist";
    if (pw->pw_uid == 0) return "";
    // The effective group first: once the effective user is not root, the
    // group can no longer change.
    if (setegid(pw->pw_gid) != 0 || seteuid(pw->pw_uid) != 0) {
        const std::string why = strerror(errno);
        setegid(0);
        return why;
    }
    daemon_uid = pw->pw_uid;
    daemon_gid = pw->pw_gid;
    is_dropped = true;
    // Changed ids make the process undumpable; the core directory is
    // there for its cores. Only root may trace it: its real id is root's.
    prctl(PR_SET_DUMPABLE, 1);
    return "";
}

bool RootSection::dropped() {
    std::lock_guard<CountedMutex> hold(section_mtx);
    return is_dropped;
}

RootSection::RootSection() {
    section_mtx.lock();
    if (!is_dropped) return;
    if (seteuid(0) != 0 || setegid(0) != 0)
        dprintfx(D_ALWAYS, "Corv_startd: cannot take root back: %s\n", strerror(errno));
}

RootSection::~RootSection() {
    if (is_dropped && (setegid(daemon_gid) != 0 || seteuid(daemon_uid) != 0))
        dprintfx(D_ALWAYS, "Corv_startd: cannot give root up again: %s\n", strerror(errno));
    section_mtx.unlock();
}

void RootSection::takeRootBackForExit() {
    std::lock_guard<CountedMutex> hold(section_mtx);
    if (!is_dropped) return;
    if (seteuid(0) != 0 || setegid(0) != 0)
        dprintfx(D_ALWAYS, "Corv_startd: cannot take root back: %s\n", strerror(errno));
    is_dropped = false;
}
