#ifndef CV_TESTS_E2E_CLUSTERFIXTURE_H
#define CV_TESTS_E2E_CLUSTERFIXTURE_H

// A one-machine cluster run by Corv_master from the build tree, on the
// etc/ configuration with private directories and free ports (the daemon
// fixture's configuration), with machines emulated beside it by the bench
// harness: the master starts the central manager, the schedd and a startd;
// a startd emulating machines is either the master's own startd or a second
// one the test starts. Needs root (the master and the startd start steps as
// their owners) and a MUNGE service (emulated machines speak TCP).

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigKeywords.h"
#include "peers/DaemonFixture.h"
#include "support/Bounds.h"
#include "support/ChildState.h"
#include "support/Sockets.h"

namespace e2e {

// The backfill scheduler runs no step without a wall-clock limit; the
// tests' jobs give this one, far beyond any wait of a test.
inline const std::string kJobLimit = "#@ wall_clock_limit = 1:00:00\n";

// `keywords` with the tests' limit in front, unless they give their own.
inline std::string limited(const std::string& keywords) {
    return keywords.find("wall_clock_limit") == std::string::npos ? kJobLimit + keywords : keywords;
}

// What a command printed and how it ended.
struct Output {
    int status = -1;
    std::string text;
};

// How a job ended in the schedd's history; `rows` is how often it is there.
struct Ended {
    int rows = 0;
    int status = -1;
    std::string how;
    long ended = 0;  // when the job left the queue
};

// For each word (a step id, say) that stands between `before` and `after`
// in `text`, how often it does.
inline std::map<std::string, int> countsBetween(const std::string& text, const std::string& before,
                                                const std::string& after) {
    std::map<std::string, int> counts;
    for (size_t at = text.find(before); at != std::string::npos; at = text.find(before, at + 1)) {
        const size_t from = at + before.size();
        const size_t end = text.find_first_of(" ;:\n", from);
        if (end == std::string::npos || text.compare(end, after.size(), after) != 0) continue;
        ++counts[text.substr(from, end - from)];
    }
    return counts;
}

// Every job of the schedd's history in the queue file `path`, with how it ended.
inline std::map<int, Ended> readHistory(const std::string& path) {
    std::map<int, Ended> all;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT number, status, how FROM history", -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) {
                Ended& e = all[sqlite3_column_int(st, 0)];
                ++e.rows;
                e.status = sqlite3_column_int(st, 1);
                e.how = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
            }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return all;
}

class ClusterFixture : public peer_test::DaemonFixture {
protected:
    static constexpr int kWaitSeconds = 120;   // the longest wait for any one event

    // Skips unless the test can run the cluster; writes its configuration:
    // `emulated` machines for a startd of their own, `extra` keywords on top.
    // The test's directory, open to the test user, with the daemons built and
    // a mail program whose mail to the administrators lands in mail.txt.
    void setUpClusterDirectory() {
        DaemonFixture::SetUp();
        chmod(dir.c_str(), 0755);
        for (const char* p : {"master/Corv_master", "cm/Corv_negotiator", "peers/schedd/Corv_schedd",
                              "peers/startd/Corv_startd", "peers/starter/Corv_starter"})
            ASSERT_EQ(access(program(p).c_str(), X_OK), 0) << program(p);
        mkdir((dir + "/bin").c_str(), 0755);
        writeScript(dir + "/bin/mail", "{ echo \"To: $*\"; cat; echo; } >> " + dir + "/mail.txt\n");
    }

    void SetUpCluster(int emulated, const std::string& extra) {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: Corv_master runs as root and the startd starts each step as its owner";
        const char* munge = getenv("CORV_MUNGE_SOCKET");
        if (!munge || !*munge)
            GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set (scripts/munge-test-env.sh): emulated machines speak TCP";
        setUpClusterDirectory();
        if (HasFatalFailure()) return;
        std::ostringstream text;
        text << "MASTER = " << program("master/Corv_master") << "\nNEGOTIATOR = " << program("cm/Corv_negotiator")
             << "\nSCHEDD = " << program("peers/schedd/Corv_schedd") << "\nSTARTD = " << startdProgram()
             << "\nSTARTER = " << program("peers/starter/Corv_starter") << "\nMAIL = " << dir << "/bin/mail"
             << "\nMASTER_DGRAM_PORT = " << freePort() << "\nSCHEDD_STATUS_PORT = " << freePort()
             << "\nMUNGE_SOCKET = " << munge << "\n"
             << extra;
        writeConfiguration(text.str());
        ASSERT_EQ(std::system((etc + "/../bench/emulated-machines.sh " + std::to_string(emulated) + " " + dir +
                               " >/dev/null").c_str()),
                  0);
        setenv("CORV_CONFIG", config().c_str(), 1);
        setenv("NLSPATH", (build + "/%N").c_str(), 1);
    }

    void TearDown() override {
        if (master > 0) {
            kill(master, SIGTERM);
            const bool ended = waitUntil([&] { return waitpid(master, nullptr, WNOHANG) == master; }, 60);
            if (ended) forget(master);
        }
        // The master hands each daemon the configuration's path alone.
        for (pid_t pid : daemonPids()) test_support::kill_if_it_holds(pid, "environ", "CORV_CONFIG=" + config());
        unsetenv("CORV_CONFIG");
        // CORV_E2E_KEEP=DIR keeps a failed run's files there.
        if (const char* keep = getenv("CORV_E2E_KEEP"); keep && *keep && HasFailure() && !dir.empty())
            std::system(("cp -a " + dir + " " + keep + "/").c_str());
        if (!dir.empty()) DaemonFixture::TearDown();
    }

    // The program the master starts as its startd.
    virtual std::string startdProgram() { return program("peers/startd/Corv_startd"); }

    static void writeScript(const std::string& path, const std::string& body) {
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
    }

    // The configuration file `path` with each keyword of `changes` set to its value.
    void writeChangedConfiguration(const std::string& path, const std::map<std::string, std::string>& changes) {
        std::istringstream in(peer_test::readAll(config()));
        std::ostringstream out;
        for (std::string line; std::getline(in, line);) {
            const std::string keyword = line.substr(0, line.find_first_of(" ="));
            if (!changes.count(keyword)) out << line << "\n";
        }
        for (const auto& [keyword, value] : changes) out << keyword << " = " << value << "\n";
        std::ofstream(path) << out.str();
        // Read before the copy is opened: for the cluster's own directory
        // they are one file, which opening for writing would empty.
        const std::string admin = path.substr(0, path.rfind('/')) + "/Corv_admin";
        const std::string admin_text = peer_test::readAll(dir + "/Corv_admin");
        if (admin != dir + "/Corv_admin") std::ofstream(admin) << admin_text;
    }

    // Waits until `condition` holds, at most `seconds` as a quiet machine
    // needs them, scaled for this build and the machine's load.
    static bool waitUntil(const std::function<bool()>& condition, int seconds = kWaitSeconds) {
        const auto end = std::chrono::steady_clock::now() + test_support::scaledBound(std::chrono::seconds(seconds));
        while (std::chrono::steady_clock::now() < end) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return condition();
    }

    bool logHas(const std::string& path, const std::string& text) {
        return peer_test::readAll(path).find(text) != std::string::npos;
    }
    int countIn(const std::string& path, const std::string& fragment) {
        const std::string text = peer_test::readAll(path);
        int n = 0;
        for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
        return n;
    }

    static std::map<std::string, int> countsBetween(const std::string& text, const std::string& before,
                                                    const std::string& after) {
        return e2e::countsBetween(text, before, after);
    }

    // Starts the master and waits for its three daemons.
    void startMaster() {
        master = launchMaster();
        ASSERT_GT(master, 0);
        for (const char* name : {"Corv_negotiator", "Corv_schedd", "Corv_startd"})
            ASSERT_TRUE(waitUntil([&] { return daemonPid(name) > 0; })) << log("MasterLog");
        ASSERT_TRUE(waitUntil([&] { return logHas(dir + "/NegotiatorLog", "CORV_NEGOTIATOR STARTING UP"); }));
        ASSERT_TRUE(waitUntil([&] { return logHas(dir + "/ScheddLog", "listeners open."); })) << log("ScheddLog");
    }

    // Starts Corv_master in the foreground; its pid.
    virtual pid_t launchMaster() { return start(program("master/Corv_master"), {"Corv_master", "-f"}); }

    // The pid the master last started `name` with, or 0.
    pid_t daemonPid(const std::string& name) {
        const std::string text = log("MasterLog");
        const std::string mark = name + " started, pid = ";
        const size_t at = text.rfind(mark);
        return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(text.c_str() + at + mark.size()));
    }
    std::vector<pid_t> daemonPids() {
        std::vector<pid_t> pids;
        if (dir.empty()) return pids;
        for (const char* name : {"Corv_negotiator", "Corv_schedd", "Corv_startd"})
            if (pid_t pid = daemonPid(name); pid > 0) pids.push_back(pid);
        return pids;
    }

    // This machine's row of cvstatus's machine listing as `user` sees it,
    // word by word (Name, Schedd, InQ, Act, Startd, ...); empty when the
    // listing has no such row.
    std::vector<std::string> machineRow(const std::string& user) {
        std::istringstream in(command(user, "cvstatus", "-L machine").text);
        const std::string me = official_hostname().data();
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string word; words >> word;) w.push_back(word);
            if (w.size() > 4 && w[0] == me) return w;
        }
        return {};
    }

    // Runs a command of the build (cvq, cvsubmit, ...) as `user` (root when
    // empty) in `cwd`, with the cluster's configuration.
    Output command(const std::string& user, const std::string& name, const std::string& args,
                   const std::string& cwd = "") {
        return runLine(commandLine(user, name, args, cwd));
    }
    // The shell line `command` runs.
    std::string commandLine(const std::string& user, const std::string& name, const std::string& args,
                            const std::string& cwd = "") {
        const std::string path = commandPath(name);
        std::string line = "cd " + (cwd.empty() ? dir : cwd) + " && ";
        if (!user.empty()) line += "runuser -u " + user + " -- ";
        line += "env CORV_CONFIG=" + config() + " NLSPATH=" + dir + "/bin/%N " + path + " " + args + " 2>&1";
        return line;
    }
    // Runs a shell line here: what it printed and how it ended.
    static Output runLine(const std::string& line) {
        Output out;
        FILE* pipe = popen(line.c_str(), "r");
        if (!pipe) return out;
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.text.append(buffer, n);
        const int status = pclose(pipe);
        out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return out;
    }

    // The command copied where every user can run it (the checkout may be
    // under a directory others cannot enter); the commands are linked
    // statically against the library.
    std::string commandPath(const std::string& name) {
        const std::string copy = dir + "/bin/" + name;
        if (access(copy.c_str(), X_OK) != 0) {
            std::system(("install -m 0755 " + build + "/commands/" + name + " " + copy).c_str());
            std::system(("install -m 0644 " + build + "/corv.cat " + dir + "/bin/corv.cat 2>/dev/null").c_str());
        }
        return copy;
    }

    // The job number of cvsubmit's "The job "HOST.N" has been submitted.", or -1.
    static int submittedJob(const Output& out) {
        const std::string mark = "The job \"";
        const size_t at = out.text.find(mark);
        if (out.status != 0 || at == std::string::npos) return -1;
        const size_t end = out.text.find('"', at + mark.size());
        const std::string id = out.text.substr(at + mark.size(), end - at - mark.size());
        return std::atoi(id.c_str() + id.rfind('.') + 1);
    }

    static std::string stepId(int job) {
        return std::string(official_hostname().data()) + "." + std::to_string(job) + ".0";
    }

    // How the job ended in the schedd's history.
    Ended history(int job) {
        Ended e;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2((dir + "/job_queue.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return e;
        }
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT status, how, ended FROM history WHERE number = ?1", -1, &st, nullptr) ==
            SQLITE_OK) {
            sqlite3_bind_int(st, 1, job);
            while (sqlite3_step(st) == SQLITE_ROW) {
                ++e.rows;
                e.status = sqlite3_column_int(st, 0);
                e.how = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
                e.ended = static_cast<long>(sqlite3_column_int64(st, 2));
            }
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return e;
    }
    // Every job of the history with how it ended.
    std::map<int, Ended> historyAll() { return readHistory(dir + "/job_queue.db"); }
    // How many jobs the schedd still holds as not ended.
    int queuedJobs() { return countOf("SELECT COUNT(*) FROM jobs"); }
    int countOf(const char* sql) {
        sqlite3* db = nullptr;
        int n = -1;
        if (sqlite3_open_v2((dir + "/job_queue.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 5000);
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
                n = sqlite3_column_int(st, 0);
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return n;
    }

    std::string logs() {
        std::string all;
        for (const char* name : {"MasterLog", "NegotiatorLog", "ScheddLog", "StartdLog"}) {
            const std::string text = log(name);
            all += std::string("---- ") + name + " (end)\n" + text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
        }
        return all;
    }

    pid_t master = 0;
};

}  // namespace e2e

#endif
