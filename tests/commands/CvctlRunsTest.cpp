// The words cvctl hands the remote shell: quoted words come out of a shell
// as they went in, and LANG travels only as a locale name.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cvctl_runs.h"

namespace {

// What `sh -c` makes of the quoted word, written back one per line.
std::string throughShell(const std::string& word) {
    const std::string line = "printf '%s\\n' " + cvctl::shell_quote(word);
    std::string out;
    int fds[2];
    if (pipe(fds) != 0) return "";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return out;
}

TEST(CvctlWords, AQuotedWordComesOutOfTheShellAsItWent) {
    for (const std::string word : {"plain", "two words", "it's", "a;b", "'", "''", "$(id)", "`id`", "a\\b", "*",
                                   "x\ny", "", "-h node b;'x"})
        EXPECT_EQ(throughShell(word), word + "\n") << word;
}

TEST(CvctlWords, LangTravelsOnlyAsALocaleName) {
    struct Row {
        const char* value;
        const char* assignment;
    };
    const std::vector<Row> rows = {
        {"C", "LANG=C"},
        {"POSIX", "LANG=POSIX"},
        {"en_US.UTF-8", "LANG=en_US.UTF-8"},
        {"de_DE@euro", "LANG=de_DE@euro"},
        {"sr_RS.UTF-8@latin", "LANG=sr_RS.UTF-8@latin"},
        {nullptr, ""},
        {"", ""},
        {"C;touch x", ""},
        {"$(id)", ""},
        {"en US", ""},
        {"en_US.", ""},
        {"../C", ""},
        {"C\n", ""},
        {"_x", ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(cvctl::lang_assignment(row.value), row.assignment) << (row.value ? row.value : "(unset)");
}

TEST(CvctlWords, TheRemoteRunQuotesEveryWordButTheLangAssignment) {
    EXPECT_EQ(cvctl::remote_run("/usr/bin/ssh", "node b", true, {"LANG=C", "/sbin/Corv_master", "-V"}),
              (std::vector<std::string>{"/usr/bin/ssh", "node b", "-n", "LANG=C", "'/sbin/Corv_master'", "'-V'"}));
    // A LANG word that is no locale name is a word like any other.
    EXPECT_EQ(cvctl::remote_run("rsh", "h", false, {"LANG=C;id", "x"}),
              (std::vector<std::string>{"rsh", "h", "'LANG=C;id'", "'x'"}));
}

}  // namespace
