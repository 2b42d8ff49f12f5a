// The fixture of the configurator's tests: the test runs in a /etc and IPC
// space of its own (support/PrivateEtc.h), with a private configuration
// and master configuration file, and runs the configurator built beside
// the tests as a process.
#ifndef TESTS_CONFIGURATOR_CONFIGURATORFIXTURE_H
#define TESTS_CONFIGURATOR_CONFIGURATORFIXTURE_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/CvConfig.h"
#include "config/CvShmConfig.h"
#include "config/Machine.h"
#include "support/PrivateEtc.h"
#include "support/ExecPlan.h"

namespace {

constexpr char kMasterFile[] = "/etc/Corv.cfg";

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

struct RunResult {
    int code = -1;
    std::string output;  // standard output and standard error
    std::string out;     // standard output alone
    std::string errors;  // standard error alone
};

// A configuration of several classes (with user sub-stanzas), users,
// groups, machine groups, machines and cluster stanzas, in two files.
const char kMultiConfig[] =
    "CENTRAL_MANAGER_LIST = @local\n"
    "ADMINISTRATOR_LIST = root\n"
    "SCHEDULER_TYPE = HOLD_AND_DEFER\n"
    "MACHPRIO = 0 - (LoadAvg)\n"
    "FLOATING_RESOURCES = licA(4) licB(2)\n"
    "ADMIN_FILE = multi_admin\n";
const char kMultiAdmin[] =
    "machine default {\n  MAX_JOBS_SCHEDULED = 7\n}\n"
    "machine @local {\n}\n"
    "machine node2.example {\n  MAX_JOBS_SCHEDULED = 3\n}\n"
    "class default {\n  PRIORITY = 5\n  user default {\n    MAX_QUEUED = 9\n  }\n  user ann {\n    MAX_JOBS = 2\n  }\n}\n"
    "class batch {\n  PRIORITY = 10\n  user bob {\n    MAX_JOBS = 1\n  }\n}\n"
    "class fast {\n  MAX_JOBS_RUNNING = 4\n  NICE = 3\n}\n"
    "user default {\n  MAX_JOBS_RUNNING = 8\n}\n"
    "user carol {\n  MAX_JOBS_QUEUED = 20\n}\n"
    "group staff {\n  FAIR_SHARES = 30\n}\n"
    "group guests {\n  MAX_TOTAL_TASKS = 16\n}\n"
    "machine_group default {\n}\n"
    "machine_group rack1 {\n  MACHINE_LIST = @local\n}\n"
    "machine_group rack2 {\n  MACHINE_LIST = node2.example\n}\n"
    "cluster east {\n  LOCAL = true\n  CENTRAL_MANAGER_LIST = @local\n}\n"
    "cluster west {\n  CENTRAL_MANAGER_LIST = west-cm.example\n}\n";

class ConfiguratorFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/cvconfXXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        const std::string why = test_support::isolate_etc_and_ipc(dir);
        if (!why.empty()) GTEST_SKIP() << "private /etc and IPC: " << why;
        char self[4096] = {};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
        const std::string exe(self);
        build = exe.substr(0, exe.rfind("/tests/"));
        program = build + "/configurator/Corv_configurator";
        useEtcConfiguration();
    }

    void TearDown() override {
        // What a test loaded here (and the kits' own machine entries).
        CvConfig::clear_configuration();
        Machine::clear_machine_table();
        if (!dir.empty()) (void)!std::system(("rm -rf " + dir).c_str());
    }

    // The shipped one-machine configuration.
    void useEtcConfiguration() {
        const std::string root = sourceRoot();
        writeText(dir + "/Corv_config", privateMaster(readText(root + "/etc/Corv_config")));
        writeText(dir + "/Corv_admin", readText(root + "/etc/Corv_admin"));
        config = dir + "/Corv_config";
        writeMaster("CorvConfig = " + config + "\n");
    }

    void useMultiConfiguration() {
        writeText(dir + "/multi_config", privateMaster(kMultiConfig));
        writeText(dir + "/multi_admin", kMultiAdmin);
        config = dir + "/multi_config";
        writeMaster("CorvConfig = " + config + "\n");
    }

    // The master the configurator may signal is the one the configuration
    // names: a path of this test's own, so that no other test's master (nor
    // an installed one) is ever taken for it.
    std::string masterPath() const { return dir + "/sbin/Corv_master"; }
    std::string privateMaster(std::string text) const {
        const size_t at = text.find("\nMASTER ");
        if (at != std::string::npos) text.erase(at + 1, text.find('\n', at + 1) - at);
        return text + "MASTER = " + masterPath() + "\n";
    }

    static std::string sourceRoot() {
        std::string here = __FILE__;
        return here.substr(0, here.rfind("/tests/"));
    }

    void writeMaster(const std::string& text) { writeText(kMasterFile, text); }

    // Runs the configurator with `args`; `env` adds to (or, with an empty
    // value, removes from) the test's environment. With `as_user` the child
    // drops to that user first.
    RunResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                  const std::string& binary = "", const char* as_user = nullptr) {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) return {};
        const std::string path = binary.empty() ? program : binary;
        std::vector<std::string> argv{path};
        argv.insert(argv.end(), args.begin(), args.end());
        test_support::ExecPlan plan(path, argv);
        plan.unsetenv("CORV_CONFIG").unsetenv("CORV_SHM_KEY");
        for (const auto& [name, value] : env) {
            if (value.empty())
                plan.unsetenv(name);
            else
                plan.setenv(name, value);
        }
        const passwd* pw = as_user ? getpwnam(as_user) : nullptr;
        const bool unknown_user = as_user && !pw;
        const uid_t uid = pw ? pw->pw_uid : 0;
        const gid_t gid = pw ? pw->pw_gid : 0;
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            close(out[0]);
            close(err[0]);
            if (unknown_user || (as_user && (setgid(gid) != 0 || setuid(uid) != 0))) _exit(126);
            plan.exec();
        }
        close(out[1]);
        close(err[1]);
        RunResult result;
        char buffer[4096];
        ssize_t n;
        // What the configurator writes on standard error is short: it
        // cannot fill the pipe while standard output is read.
        while ((n = read(out[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, static_cast<size_t>(n));
        while ((n = read(err[0], buffer, sizeof buffer)) > 0) result.errors.append(buffer, static_cast<size_t>(n));
        close(out[0]);
        close(err[0]);
        result.output = result.out + result.errors;
        int status = 0;
        waitpid(pid, &status, 0);
        result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    static key_t seedKey(int seed) { return ftok(kMasterFile, seed); }

    // The segments of the (private) IPC space by key, with their modes.
    static std::map<key_t, int> segments() {
        std::map<key_t, int> found;
        for (const ShmListing& s : list_shm_segments()) {
            shmid_ds ds{};
            if (shmctl(s.shm_id, IPC_STAT, &ds) == 0) found[s.key] = ds.shm_perm.mode & 0777;
        }
        return found;
    }

    static bool semaphoreSetExists(key_t key) { return semget(key, 0, 0) >= 0; }

    // The lock of `key` is free: its one semaphore is up.
    static bool lockIsFree(key_t key) {
        const int id = semget(key, 0, 0);
        return id >= 0 && semctl(id, 0, GETVAL) == 1;
    }

    // Someone else's segment under `key` (no header of ours).
    static int foreignSegment(key_t key) {
        const int id = shmget(key, 4096, IPC_CREAT | 0600);
        if (id >= 0) {
            void* at = shmat(id, nullptr, 0);
            std::memset(at, 'x', 64);
            shmdt(at);
        }
        return id;
    }

    static uint64_t writeGeneration(key_t key) {
        CvShmConfig shm(key, CvShmConfig::SHM_READ);
        return shm.attachShm() == 0 ? shm.writeGeneration() : 0;
    }

    std::string dir;
    std::string build;
    std::string program;
    std::string config;
};

}  // namespace

#endif
