// The central manager's failover, end to end: machines on one box, each a
// UTS and network namespace of its own on a bridge (cm1, cm2, ... and ex),
// each with its master, one cluster configuration and directories of its
// own. The cmN are the central manager list; ex runs the schedd and a
// startd that emulates machines on addresses of ex's own link. While jobs
// run, the active central manager's machine dies whole (its master and its
// central manager), and again for each further alternate: the next one's
// master takes over, every daemon follows it, the queue goes on and no job
// is lost or run twice; when cm1's master comes back, the active alternate
// retires and cm1 runs the central manager again. Needs root, the ip tool
// and a MUNGE service.
//
// The defaults are the form CI runs: two central managers, one failure, 200
// short jobs on 8 machines. The environment gives the long form
// (bench/failover/run-failover.sh: three central managers, two failures,
// 2,000 jobs on 50 machines).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ClusterFixture.h"
#include "support/Bounds.h"
#include "support/NetNamespaces.h"
#include "support/TextFiles.h"

namespace {

using test_support::NamespaceHosts;

long envNumber(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

struct Figures {
    int managers = static_cast<int>(std::clamp(envNumber("CORV_FAILOVER_MANAGERS", 2), 2L, 5L));
    int short_jobs = static_cast<int>(envNumber("CORV_FAILOVER_JOBS", 200));
    int machines = static_cast<int>(std::clamp(envNumber("CORV_FAILOVER_MACHINES", 8), 1L, 200L));
};

constexpr int kSleepJobs = 4;
// Long enough that the sleeping steps still run when a new manager has
// taken over and cvq asks it.
constexpr int kSleepSeconds = test_support::kSanitized ? 60 : 30;
constexpr int kJobsAfterTakeOver = 20;
constexpr int kJobsAfterReturn = 10;

using test_support::countOf;
using test_support::readFile;
using test_support::writeFile;

// Waits for `done` within the bound a quiet machine needs, scaled for this
// build and the load.
bool waitFor(const std::function<bool()>& done, int quiet_seconds) {
    return test_support::waitScaled(done, quiet_seconds, std::chrono::milliseconds(100));
}

int heartbeatSeconds() { return test_support::kSanitized ? 4 : 2; }
constexpr int kRetries = 3;

std::string emulatedName(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "emu%04d", i);
    return name;
}
std::string managerName(int n) { return "cm" + std::to_string(n); }
// Host number of emulated machine i (1-based) on the bridge: ex's link
// carries these addresses beside its own.
int emulatedHostNumber(int i) { return 10 + i; }

class CentralManagerFailoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* munge = std::getenv("CORV_MUNGE_SOCKET");
        if (!munge || !*munge) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set (scripts/munge-test-env.sh)";
        munge_ = munge;
        if (const std::string why = NamespaceHosts::isolate(); !why.empty()) GTEST_SKIP() << why;
        char self[PATH_MAX] = {0};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
        const std::string exe(self);
        build_ = exe.substr(0, exe.rfind("/tests/"));
        char tmpl[] = "/tmp/corv-cmfailover-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        chmod(dir_.c_str(), 0755);
        writeClusterFiles();
        for (const auto& [name, n] : machines()) addHost(name, n);
        // The emulated machines answer on addresses of ex's own link.
        const std::string link = "eth" + std::to_string(exNumber());
        for (int i = 1; i <= figures_.machines; ++i)
            ASSERT_EQ(hosts_->run("ex",
                                  {ipTool(), "addr", "add", NamespaceHosts::address(emulatedHostNumber(i)) + "/24",
                                   "dev", link},
                                  {}),
                      0);
    }

    void TearDown() override {
        hosts_.reset();
        if (dir_.empty()) return;
        if (const char* keep = std::getenv("CORV_E2E_KEEP"); keep && *keep && HasFailure())
            std::system(("cp -a " + dir_ + " " + keep + "/").c_str());
        std::system(("rm -rf " + dir_).c_str());
    }

    int exNumber() const { return figures_.managers + 1; }
    // The real machines and their host numbers: the central managers, then ex.
    std::vector<std::pair<std::string, int>> machines() const {
        std::vector<std::pair<std::string, int>> all;
        for (int n = 1; n <= figures_.managers; ++n) all.emplace_back(managerName(n), n);
        all.emplace_back("ex", exNumber());
        return all;
    }
    std::string managerList() const {
        std::string list;
        for (int n = 1; n <= figures_.managers; ++n) list += (n > 1 ? " " : "") + managerName(n);
        return list;
    }

    static std::string ipTool() { return access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip"; }

    // The hosts file lists the emulated machines first: an emulating startd
    // takes the first machines of the file.
    void writeClusterFiles() {
        std::string hosts, admin = "machine default {\n    MAX_JOBS_SCHEDULED = unlimited\n}\n";
        for (int i = 1; i <= figures_.machines; ++i) {
            hosts += NamespaceHosts::address(emulatedHostNumber(i)) + " " + emulatedName(i) + "\n";
            admin += "machine " + emulatedName(i) + " {\n    SCHEDD_RUNS_HERE = false\n}\n";
        }
        for (const auto& [name, n] : machines()) {
            hosts += NamespaceHosts::address(n) + " " + name + "\n";
            const bool managers = name != "ex";
            admin += "machine " + name + " {\n    SCHEDD_RUNS_HERE = " + (managers ? "false" : "true") +
                     "\n    STARTD_RUNS_HERE = " + (managers ? "false" : "true") + "\n}\n";
        }
        admin +=
            "class default {\n    MAX_JOBS_RUNNING = unlimited\n    user default {\n        MAX_QUEUED = unlimited\n"
            "    }\n}\nclass No_Class {\n}\nuser default {\n    MAX_JOBS_QUEUED = unlimited\n}\n"
            "group default {\n}\ngroup No_Group {\n}\n";
        writeFile(dir_ + "/hosts", hosts);
        writeFile(dir_ + "/Corv_admin", admin);
        writeFile(dir_ + "/emulating-startd",
                  "#!/bin/sh\nexec " + build_ + "/peers/startd/Corv_startd -e " + std::to_string(figures_.machines) +
                      " \"$@\"\n",
                  0755);
        mkdir((dir_ + "/jobs").c_str(), 0755);
        writeFile(dir_ + "/jobs/short.cmd",
                  "#@ executable = /bin/true\n#@ initialdir = " + dir_ + "/jobs\n#@ queue\n");
        writeFile(dir_ + "/jobs/sleep.cmd", "#@ executable = /bin/sleep\n#@ arguments = " +
                                                std::to_string(kSleepSeconds) + "\n#@ initialdir = " + dir_ +
                                                "/jobs\n#@ queue\n");
    }

    std::string hostDir(const std::string& name) const { return dir_ + "/" + name; }

    void addHost(const std::string& name, int n) {
        ASSERT_EQ(hosts_->addHost(name, n), "");
        const std::string d = hostDir(name);
        for (const char* sub : {"", "/log", "/comm", "/spool", "/execute"}) mkdir((d + sub).c_str(), 0755);
        writeFile(d + "/mail.sh", "#!/bin/sh\n{ echo \"ARGS: $*\"; cat; echo '=== END'; } >> " + d + "/mail.txt\n",
                  0755);
        std::ostringstream c;
        c << "CENTRAL_MANAGER_LIST = " << managerList() << "\nADMINISTRATOR_LIST = root\nSCHEDULER_TYPE = HOLD_AND_DEFER\n"
          << "MACHPRIO = 0 - (LoadAvg)\nSYSPRIO = 0\nMIN_CM_CYCLE_DELAY = 1\nMAX_CM_CYCLE_DELAY = 2\n"
          << "MACHINE_UPDATE_INTERVAL = 2\nADMIN_FILE = " << dir_ << "/Corv_admin\nHOSTS_FILE = " << dir_
          << "/hosts\nLOG_DIRECTORY = " << d << "/log\nCOMM_DIRECTORY = " << d << "/comm\nSPOOL_DIRECTORY = " << d
          << "/spool\nEXECUTE_DIRECTORY = " << d << "/execute\nMASTER = " << build_
          << "/master/Corv_master\nNEGOTIATOR = " << build_ << "/cm/Corv_negotiator\nSCHEDD = " << build_
          << "/peers/schedd/Corv_schedd\nSTARTD = " << dir_ << "/emulating-startd\nSTARTER = " << build_
          << "/peers/starter/Corv_starter\nMAIL = " << d << "/mail.sh\nMUNGE_SOCKET = " << munge_
          << "\nFAILOVER_HEARTBEAT_INTERVAL = " << heartbeatSeconds() << "\nFAILOVER_HEARTBEAT_RETRIES = " << kRetries
          << "\nRESTARTS_PER_HOUR = 60\n";
        writeFile(d + "/Corv_config", c.str());
    }

    std::vector<std::string> environmentOf(const std::string& name) const {
        std::vector<std::string> env{"CORV_CONFIG=" + hostDir(name) + "/Corv_config", "CORV_MUNGE_SOCKET=" + munge_,
                                     "NLSPATH=" + build_ + "/%N", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        for (const char* options : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* value = std::getenv(options)) env.push_back(std::string(options) + "=" + value);
        return env;
    }

    void startMaster(const std::string& name) {
        ASSERT_EQ(hosts_->run(name, {build_ + "/master/Corv_master"}, environmentOf(name)), 0) << masterLog(name);
    }

    // Runs a shell line on ex with its configuration; what it printed.
    std::string onEx(const std::string& line) {
        const std::string out = dir_ + "/ex/command.out";
        const int rc = hosts_->run("ex", {"/bin/sh", "-c", "cd " + dir_ + "/jobs && { " + line + "; } > " + out + " 2>&1"},
                                   environmentOf("ex"));
        std::string text = readFile(out);
        if (rc != 0) text += "\n(exit " + std::to_string(rc) + ")";
        return text;
    }

    std::string submitLoop(const std::string& file, int count) const {
        return "for i in $(seq " + std::to_string(count) + "); do " + build_ + "/commands/cvsubmit " + file + "; done";
    }
    // Submits `count` jobs of `file` on ex; the job numbers the schedd took.
    std::vector<int> submit(const std::string& file, int count) {
        const std::string text = onEx(submitLoop(file, count));
        const std::vector<int> jobs = jobsIn(text);
        EXPECT_EQ(static_cast<int>(jobs.size()), count) << text;
        return jobs;
    }
    // Starts submitting them in the background, cvsubmit's words to `out`.
    pid_t startSubmitting(const std::string& file, int count, const std::string& out) {
        return hosts_->spawn("ex", {"/bin/sh", "-c", "cd " + dir_ + "/jobs && { " + submitLoop(file, count) + "; } > " + out + " 2>&1"},
                             environmentOf("ex"));
    }
    // The job numbers of cvsubmit's "The job "HOST.N" has been submitted." lines.
    static std::vector<int> jobsIn(const std::string& text) {
        std::vector<int> jobs;
        const std::string mark = "The job \"";
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
            const size_t end = text.find('"', at + mark.size());
            const std::string id = text.substr(at + mark.size(), end - at - mark.size());
            jobs.push_back(std::atoi(id.c_str() + id.rfind('.') + 1));
        }
        return jobs;
    }

    std::string masterLog(const std::string& name) const { return readFile(hostDir(name) + "/log/MasterLog"); }
    std::string daemonLog(const std::string& name, const char* file) const {
        return readFile(hostDir(name) + "/log/" + file);
    }
    // The steps the schedd has handed to their machines so far.
    int startsInSchedd() const { return countOf(daemonLog("ex", "ScheddLog"), " of root starts on "); }
    std::string cmRecord(const std::string& name) const { return readFile(hostDir(name) + "/log/Corv_CM"); }
    std::map<int, e2e::Ended> history() const { return e2e::readHistory(hostDir("ex") + "/spool/job_queue.db"); }

    int endedOf(const std::vector<int>& jobs) const {
        const std::map<int, e2e::Ended> all = history();
        int n = 0;
        for (int job : jobs) n += all.count(job);
        return n;
    }

    std::string logs() const {
        std::vector<std::pair<std::string, const char*>> files;
        for (int n = 1; n <= figures_.managers; ++n)
            for (const char* file : {"MasterLog", "NegotiatorLog"}) files.emplace_back(managerName(n), file);
        for (const char* file : {"MasterLog", "ScheddLog", "StartdLog"}) files.emplace_back("ex", file);
        std::string all;
        for (const auto& [host, file] : files) {
            const std::string text = daemonLog(host, file);
            all += "---- " + host + " " + file + " (end)\n" + text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
        }
        return all;
    }

    double elapsed() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun_).count();
    }

    // A quiet machine needs about two time-outs to notice a silent master,
    // and the new central manager a few cycles to learn the queue.
    int takeOverBound() const { return 2 * heartbeatSeconds() * kRetries + 30; }

    int managerStarts(const std::string& name) const {
        return countOf(daemonLog(name, "NegotiatorLog"), "CORV_NEGOTIATOR STARTING UP");
    }
    // How often the schedd and the startd have followed `manager`.
    int followed(const std::string& manager) const {
        return std::min(countOf(daemonLog("ex", "ScheddLog"), "Corv_schedd: the central manager is " + manager +
                                                                   " now; jobs, reports and records go to it."),
                        countOf(daemonLog("ex", "StartdLog"),
                                "Corv_startd: the central manager is " + manager + " now; the machine reports go to it."));
    }
    // The steps cvq shows running on emulated machines.
    int runningInCvq(std::string& listing) {
        listing = onEx(build_ + "/commands/cvq");
        int running = 0;
        std::istringstream in(listing);
        for (std::string line; std::getline(in, line);)
            running += line.find(" R ") != std::string::npos && line.find(" emu0") != std::string::npos;
        return running;
    }

    Figures figures_;
    std::unique_ptr<NamespaceHosts> hosts_ = std::make_unique<NamespaceHosts>();
    std::string dir_, build_, munge_;
    std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
};

// Every accepted job ends exactly once, completed, across the failures of
// the active central manager's machine and the primary's return.
TEST_F(CentralManagerFailoverTest, TheAlternateTakesOverAndNoJobIsLost) {
    const int managers = figures_.managers;
    startMaster("cm1");
    ASSERT_TRUE(waitFor([&] { return managerStarts("cm1") == 1; }, 60)) << logs();
    startMaster("ex");
    for (int n = 2; n <= managers; ++n) startMaster(managerName(n));
    ASSERT_TRUE(waitFor(
        [&] {
            bool alternates_know = true;
            for (int n = 2; n <= managers; ++n)
                alternates_know &= masterLog(managerName(n)).find("Switching central manager to cm1") != std::string::npos;
            return alternates_know &&
                   daemonLog("ex", "StartdLog")
                           .find("Corv_startd: emulates " + std::to_string(figures_.machines) + " machines") !=
                       std::string::npos &&
                   daemonLog("ex", "ScheddLog").find("listeners open.") != std::string::npos;
        },
        60))
        << logs();
    // The emulated machines reach cm1 and the central manager has them.
    const std::string last_machine = emulatedName(figures_.machines);
    ASSERT_TRUE(waitFor(
        [&] { return onEx(build_ + "/commands/cvstatus -L machine").find(last_machine) != std::string::npos; }, 60))
        << onEx(build_ + "/commands/cvstatus -L machine") << logs();

    begun_ = std::chrono::steady_clock::now();
    std::vector<int> accepted = submit("sleep.cmd", kSleepJobs);
    const std::vector<int> sleepers = accepted;
    ASSERT_EQ(static_cast<int>(sleepers.size()), kSleepJobs);
    // The short jobs go on being submitted while the managers fail.
    const std::string submitted_words = hostDir("ex") + "/short.out";
    const pid_t submitter = startSubmitting("short.cmd", figures_.short_jobs, submitted_words);
    ASSERT_GT(submitter, 0);
    std::printf("failover: %d central managers, %d emulated machines, %d short jobs and %d of %d s\n", managers,
                figures_.machines, figures_.short_jobs, kSleepJobs, kSleepSeconds);
    std::fflush(stdout);

    // Kill while jobs run: the sleeping steps have started and some short
    // ones have ended, but not all.
    ASSERT_TRUE(waitFor(
        [&] {
            return countOf(daemonLog("ex", "StartdLog"), " runs on the emulated machine ") >= kSleepJobs + 10 &&
                   history().size() >= 10;
        },
        120))
        << logs();
    // Each failure takes the active manager's machine down whole; the next
    // alternate takes over, the daemons follow it and the queue goes on.
    for (int active = 1; active < managers; ++active) {
        const std::string victim = managerName(active), next = managerName(active + 1);
        const int ended_at_kill = static_cast<int>(history().size());
        const double killed_at = elapsed();
        ASSERT_TRUE(hosts_->killProcessesIn(victim));

        ASSERT_TRUE(waitFor([&] { return managerStarts(next) == 1 && cmRecord(next) == next; }, takeOverBound()))
            << logs();
        const double taken_at = elapsed();
        EXPECT_NE(masterLog(next).find("Alternate central manager " + next + " will become an active central manager"),
                  std::string::npos);
        const int starts_at_take_over = startsInSchedd();
        ASSERT_TRUE(waitFor([&] { return cmRecord("ex") == next && followed(next) >= 1; }, takeOverBound()))
            << cmRecord("ex") << "\n" << logs();
        // cvq asks the new manager and sees the sleeping steps on their
        // machines (they run longer than a take-over).
        std::string listing;
        if (active == 1) {
            ASSERT_TRUE(waitFor([&] { return runningInCvq(listing) >= 1; }, takeOverBound())) << listing << logs();
        }
        ASSERT_TRUE(waitFor([&] { return startsInSchedd() > starts_at_take_over; }, takeOverBound())) << logs();
        const double first_start = elapsed();
        // Jobs submitted to the new manager run too.
        const std::vector<int> after = submit("short.cmd", kJobsAfterTakeOver);
        ASSERT_EQ(static_cast<int>(after.size()), kJobsAfterTakeOver);
        accepted.insert(accepted.end(), after.begin(), after.end());
        std::printf("failover: %s killed at %.1f s with %d jobs ended; %s took over at %.1f s (%.1f s later), the "
                    "first step started under it at %.1f s\n",
                    victim.c_str(), killed_at, ended_at_kill, next.c_str(), taken_at, taken_at - killed_at,
                    first_start);
        std::fflush(stdout);
        // The next failure comes once the new manager has started a few more.
        if (active + 1 < managers) {
            ASSERT_TRUE(waitFor([&] { return startsInSchedd() > starts_at_take_over + 2 * figures_.machines; }, 120))
                << logs();
        }
    }
    // Every submission has been answered; a job the schedd refused (none
    // is expected) is counted, not waited for.
    int status = 0;
    ASSERT_TRUE(waitFor([&] { return waitpid(submitter, &status, WNOHANG) == submitter; }, 300))
        << readFile(submitted_words);
    const std::vector<int> short_jobs = jobsIn(readFile(submitted_words));
    const int refused = figures_.short_jobs - static_cast<int>(short_jobs.size());
    EXPECT_EQ(refused, 0) << readFile(submitted_words);
    accepted.insert(accepted.end(), short_jobs.begin(), short_jobs.end());
    ASSERT_TRUE(waitFor([&] { return endedOf(accepted) == static_cast<int>(accepted.size()); },
                        kSleepSeconds + 180 + figures_.short_jobs / figures_.machines))
        << endedOf(accepted) << " of " << accepted.size() << " ended\n" << logs();
    const double drained_at = elapsed();

    // cm1's master comes back: the active alternate retires, cm1 runs the
    // central manager and the daemons follow it; jobs submitted then
    // complete too.
    const std::string last = managerName(managers);
    const int followed_cm1 = followed("cm1");
    startMaster("cm1");
    ASSERT_TRUE(waitFor(
        [&] {
            return masterLog(last).find("Alternate central manager " + last + " will return to stand-by state") !=
                       std::string::npos &&
                   managerStarts("cm1") == 2 && cmRecord("ex") == "cm1" && followed("cm1") > followed_cm1;
        },
        takeOverBound()))
        << cmRecord("ex") << "\n" << logs();
    const double returned_at = elapsed();
    const std::vector<int> after_return = submit("short.cmd", kJobsAfterReturn);
    accepted.insert(accepted.end(), after_return.begin(), after_return.end());
    ASSERT_TRUE(waitFor([&] { return endedOf(after_return) == kJobsAfterReturn; }, 120)) << logs();

    // Every accepted job is in the history once, completed; no step was
    // reported complete twice; a sleeping step either ran through or was
    // vacated and ran again from the start.
    const std::map<int, e2e::Ended> all = history();
    int not_completed = 0;
    for (int job : accepted) {
        const e2e::Ended e = all.count(job) ? all.at(job) : e2e::Ended{};
        EXPECT_EQ(e.rows, 1) << job;
        EXPECT_EQ(e.how, "completed") << job;
        EXPECT_EQ(e.status, 0) << job;
        not_completed += e.rows != 1 || e.how != "completed";
    }
    const std::string schedd_log = daemonLog("ex", "ScheddLog.old") + daemonLog("ex", "ScheddLog");
    const std::string startd_log = daemonLog("ex", "StartdLog.old") + daemonLog("ex", "StartdLog");
    const std::map<std::string, int> completions =
        e2e::countsBetween(schedd_log, "JobCompletedCmd for step ", " sent.");
    const std::map<std::string, int> vacated =
        e2e::countsBetween(schedd_log, "no longer runs step ", "; the step is vacated.");
    const std::map<std::string, int> runs = e2e::countsBetween(startd_log, "Corv_startd: step ", " of ");
    int twice = 0;
    for (const auto& [step, times] : completions) {
        EXPECT_EQ(times, 1) << step << " reported complete twice";
        twice += times > 1;
    }
    int sleepers_vacated = 0;
    for (int job : sleepers) {
        const std::string step = "ex." + std::to_string(job) + ".0";
        const int vacations = vacated.count(step) ? vacated.at(step) : 0;
        const int ran = runs.count(step) ? runs.at(step) : 0;
        EXPECT_EQ(ran, 1 + vacations) << step;
        sleepers_vacated += vacations > 0;
    }
    std::printf("failover: all ended at %.1f s; cm1 back at %.1f s; %zu jobs accepted, %d refused, %d not completed "
                "once, %d steps reported complete twice, %d of %d sleeping steps vacated and run again\n",
                drained_at, returned_at, accepted.size(), refused, not_completed, twice, sleepers_vacated, kSleepJobs);
}

}  // namespace
