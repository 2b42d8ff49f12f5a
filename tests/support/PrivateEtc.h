// A private /etc and System V IPC space for tests of programs that keep
// their state there (the master configuration file /etc/Corv.cfg, the
// configuration segments): the test moves itself into a mount and IPC
// namespace of its own and lays an overlay over /etc whose writes land in
// a directory of the test. Nothing the test writes reaches the machine's
// /etc, and no segment of another test is seen or removed. Needs root; call
// it at the start of a test, before any thread starts.
#ifndef CORV_TESTS_SUPPORT_PRIVATEETC_H
#define CORV_TESTS_SUPPORT_PRIVATEETC_H

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace test_support {

// True when /etc is an overlay this helper laid (its upper directory is a
// test's "etc-upper").
inline bool etc_is_a_test_overlay() {
    std::ifstream mounts("/proc/self/mounts");
    std::string line, last;
    while (std::getline(mounts, line))
        if (line.rfind("overlay /etc overlay ", 0) == 0) last = line;
    return last.find("/etc-upper,") != std::string::npos;
}

// "" once the process has its own /etc and IPC space; else why not.
inline std::string isolate_etc_and_ipc(const std::string& scratch) {
    if (geteuid() != 0) return "needs root";
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private mounts: ") + std::strerror(errno);
    const std::string upper = scratch + "/etc-upper", work = scratch + "/etc-work";
    mkdir(upper.c_str(), 0755);
    mkdir(work.c_str(), 0755);
    // An earlier test of the same process left its overlay on /etc (in the
    // namespace this one copied): it goes first.
    while (etc_is_a_test_overlay() && umount2("/etc", MNT_DETACH) == 0) {
    }
    const std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0)
        return std::string("overlay on /etc: ") + std::strerror(errno);
    return "";
}

// Makes the private /etc read-only (even root's writes then fail).
inline bool make_etc_read_only() {
    return mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

}  // namespace test_support

#endif
