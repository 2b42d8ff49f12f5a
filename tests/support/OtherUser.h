#ifndef CORV_TESTS_SUPPORT_OTHERUSER_H
#define CORV_TESTS_SUPPORT_OTHERUSER_H

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

// A second ordinary user for tests of what one user may do to another's
// jobs: made (without a home) the first time a test running as root needs
// it, and kept, since tests running at once share it.
inline const char* other_test_user() {
    static const char* const name = "corvother";
    if (geteuid() == 0 && !getpwnam(name)) (void)!std::system("useradd -M -s /bin/sh corvother >/dev/null 2>&1");
    return name;
}

#endif
