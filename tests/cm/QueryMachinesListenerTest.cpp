// cvstatus as a program against the daemon's Unix listener, with a
// thousand machines that have reported: the whole standard listing, in
// architecture, system and name order.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ListeningDaemonFixture.h"
#include "support/ExecPlan.h"

namespace {

// The summary text expected at the end of the test spells this number out, so change both
// together.
constexpr int kMachines = 1000;

// Padding with zeros makes name order equal number order. The checks rely on four digits, taking
// the first 7 characters of a row as its name, so indexes must stay below 10000.
std::string emu_name(int i) {
    char name[16];
    snprintf(name, sizeof name, "emu%04d", i);
    return name;
}

// Adds the emulated machines to the daemon's configuration and runs cvstatus as a child process,
// capturing its output through a pipe.
class QueryMachinesListenerTest : public ListeningDaemonFixture {
protected:
    std::string extraConfig() override {
        std::string text;
        for (int i = 0; i < kMachines; ++i) text += "machine " + emu_name(i) + " {\n}\n";
        return text;
    }

    // Runs the built cvstatus with `args`; its standard output.
    std::string cvstatus(const std::vector<std::string>& args, int& status) {
        std::string exe(4096, '\0');
        exe.resize(readlink("/proc/self/exe", exe.data(), exe.size()));
        // Cuts at the last "/tests/": a test running as /b/tests/cm/x finds /b/commands/cvstatus.
        const std::string path = exe.substr(0, exe.rfind("/tests/")) + "/commands/cvstatus";
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        std::vector<std::string> argv{"cvstatus"};
        argv.insert(argv.end(), args.begin(), args.end());
        // Prepared before the fork, which leaves the child only descriptor calls and the exec.
        const test_support::ExecPlan plan(path, argv);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            plan.exec();
        }
        // While the parent held a write end of its own, the read loop would never see end of file.
        close(out[1]);
        std::string text;
        char buffer[65536];
        // Reads to the end before waiting, since a child blocked on a full pipe would never exit.
        for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
        close(out[0]);
        int raw = 0;
        waitpid(pid, &raw, 0);
        // Death by a signal is reported as 128 plus its number, so signal 9 gives 137.
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return text;
    }
};

TEST_F(QueryMachinesListenerTest, AThousandMachinesAreListedInOrder) {
    for (int i = 0; i < kMachines; ++i) {
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(emu_name(i).c_str()));
        ASSERT_NE(m, nullptr);
        lockMachineWrite(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
        m->set_architecture(i % 3 ? "x86_64" : "aarch64");
        m->set_opsys(i % 2 ? "Linux" : "Linux6");
        m->set_startd_state("Idle");
        // Machines 7 and 8 get loads that need a different number of decimals in the listing.
        m->set_load_average(i == 7 ? 123.45 : (i == 8 ? 5000 : 5.5));
        m->setFlag(cmMachine::COLLECTOR_CONTACT, true);
        unlockMachine(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
        m->rel_ref(nullptr);
    }
    int status = -1;
    const std::string out = cvstatus({"-L", "machine"}, status);
    EXPECT_EQ(status, 0);
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "Name                      Schedd InQ  Act Startd Run LdAvg Idle Arch      OpSys    ");
    std::vector<std::string> rows;
    while (std::getline(lines, line))
        if (line.compare(0, 3, "emu") == 0) rows.push_back(line);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kMachines)) << out.substr(0, 2000);
    // aarch64 before x86_64, then Linux before Linux6, then the names.
    std::vector<std::string> expected;
    // Builds the order by going through each architecture and system pair in turn. The first pair
    // takes odd multiples of 3, so the list opens with emu0003, emu0009, emu0015.
    for (const char* arch : {"aarch64", "x86_64"})
        for (const char* os : {"Linux", "Linux6"})
            for (int i = 0; i < kMachines; ++i)
                if ((i % 3 ? "x86_64" : "aarch64") == std::string(arch) && (i % 2 ? "Linux" : "Linux6") == std::string(os))
                    expected.push_back(emu_name(i));
    for (int i = 0; i < kMachines; ++i) EXPECT_EQ(rows[i].substr(0, 7), expected[i]) << i;
    const std::regex row("emu\\d{4} {19}Down      0   0 Idle     0 (\\S+) +0 (aarch64  |x86_64   ) (Linux |Linux6) +");
    int matched = 0;
    for (const std::string& r : rows) {
        std::smatch m;
        // A row of another shape is skipped here but still fails the test, through the count after
        // the loop.
        if (!std::regex_match(r, m, row)) continue;
        ++matched;
        const std::string load = m[1].str();
        // The expected decimals shrink as the load grows: 5.5 shows as 5.50, 123.45 as 123.5 and
        // 5000 with none.
        if (r.compare(0, 7, "emu0007") == 0) EXPECT_EQ(load, "123.5");
        else if (r.compare(0, 7, "emu0008") == 0) EXPECT_EQ(load, "5000");
        else EXPECT_EQ(load, "5.50");
    }
    EXPECT_EQ(matched, kMachines);

    const std::string cluster = cvstatus({}, status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(cluster.find("Startd      1000/1000"), std::string::npos) << cluster;
}

}  // namespace
