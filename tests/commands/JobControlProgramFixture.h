#ifndef CORV_TESTS_COMMANDS_JOBCONTROLPROGRAMFIXTURE_H
#define CORV_TESTS_COMMANDS_JOBCONTROLPROGRAMFIXTURE_H

// The job-control commands as programs, run as a chosen user: against the
// real central manager, our schedd and our startd on one machine, or
// against a peer kit recording what they send in the central manager's
// place.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sdo/Element.h"
#include "sdo/CvStream.h"
#include "config/ConfigKeywords.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "job/CvCancelParms.h"
#include "job/CvError.h"
#include "job/CvHoldParms.h"
#include "job/Job.h"
#include "job/JobManagement.h"
#include "job/SubmitCall.h"
#include "PeerKit.h"
#include "peers/DaemonFixture.h"
#include "support/OtherUser.h"
#include "support/ExecPlan.h"
#include "support/TextFiles.h"

namespace job_control_programs {

struct Outcome {
    int status = -1;
    std::string out;
};

inline uid_t uid_of(const char* name) {
    const passwd* pw = getpwnam(name);
    return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

class JobControlProgramTest : public peer_test::DaemonFixture {
protected:
    // The jobs give no wall-clock limit, which the backfill scheduler
    // refuses: the hold-and-defer scheduler runs them.
    static constexpr const char* kSettings =
        "MACHINE_UPDATE_INTERVAL = 2\nMIN_CM_CYCLE_DELAY = 1\nMAX_CM_CYCLE_DELAY = 2\nCM_REMOVE_COMPLETED = 6\n"
        "DEBUGFLAGS = D_CM\nSCHEDULER_TYPE = HOLD_AND_DEFER\n";
    void SetUp() override {
        if (geteuid() != 0 || uid_of(other_test_user()) == static_cast<uid_t>(-1))
            GTEST_SKIP() << "needs root and the user corvother";
        DaemonFixture::SetUp();
        chmod(dir.c_str(), 0755);
        host = official_hostname().data();
        writeConfiguration(kSettings);
        setenv("CORV_CONFIG", config().c_str(), 1);
        CvConfig::clear_configuration();
    }
    void TearDown() override {
        CvConfig::clear_configuration();
        unsetenv("CORV_CONFIG");
        DaemonFixture::TearDown();
        Machine::clear_machine_table();
    }

    // Runs commands/<name> as `user` (root when empty) and collects its
    // standard output and exit status.
    Outcome command(const std::string& name, const std::vector<std::string>& args, const char* user = "") {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        const std::string path = program("commands/" + name);
        const uid_t uid = *user ? uid_of(user) : 0;
        std::vector<std::string> argv{name};
        argv.insert(argv.end(), args.begin(), args.end());
        const test_support::ExecPlan plan(path, argv);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1), dup2(out[1], 2);
            close(out[0]);
            if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(125);
            if (chdir(dir.c_str()) != 0) _exit(126);
            plan.exec();
        }
        close(out[1]);
        Outcome r;
        char buffer[4096];
        for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) r.out.append(buffer, n);
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return r;
    }

    pid_t startDaemon(const char* relative, const std::vector<std::string>& args, const char* log_name,
                      const char* ready) {
        const pid_t pid = start(program(relative), args);
        EXPECT_TRUE(waitForLog(pid, log_name, ready)) << log(log_name);
        return pid;
    }
    pid_t startCM() {
        const pid_t pid =
            startDaemon("cm/Corv_negotiator", {"Corv_negotiator"}, "NegotiatorLog", "CORV_NEGOTIATOR STARTING UP");
        EXPECT_TRUE(test_support::waitScaled(
            [&] { return access((dir + "/Corv_negotiator_stream").c_str(), F_OK) == 0; }, 5, std::chrono::milliseconds(10)))
            << log("NegotiatorLog");
        return pid;
    }
    pid_t startSchedd() {
        return startDaemon("peers/schedd/Corv_schedd", {"Corv_schedd", "-f", "-c", dir}, "ScheddLog",
                           "Corv_schedd: started, 2 listeners open.");
    }
    pid_t startStartd() {
        return startDaemon("peers/startd/Corv_startd", {"Corv_startd", "-f", "-c", dir}, "StartdLog",
                           "listeners open.");
    }

    int submit(const std::string& name, const std::string& body) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "#@ initialdir = " << dir << "\n#@ queue\n";
        JobManagement* jm = nullptr;
        Job* job = nullptr;
        CvError* err = nullptr;
        EXPECT_EQ(cv_submit_xtnd(path.c_str(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1), 0);
        const int number = job ? job->number() : -1;
        if (job) job->rel_ref(__PRETTY_FUNCTION__);
        delete jm;
        delete err;
        return number;
    }
    std::string jobId(int job) const { return host + "." + std::to_string(job); }
    std::string stepId(int job) const { return jobId(job) + ".0"; }
    std::string logs() { return log("ScheddLog") + log("StartdLog") + log("NegotiatorLog"); }

    // cvq's status column of the step, "" while cvq does not list it; waits
    // (at most 30 s) until `want` is shown.
    bool cvqShows(const std::string& step, const std::string& want) {
        for (int i = 0; i < 300; ++i) {
            const Outcome q = command("cvq", {step});
            std::string status;
            if (q.out.find(step) != std::string::npos) {
                const std::string row = q.out.substr(q.out.find(step));
                // id, owner, date, time, then the status column
                std::istringstream words(row);
                std::string w;
                for (int k = 0; k < 5 && words >> w; ++k) status = w;
            }
            if (status == want) return true;
            usleep(100000);
        }
        return false;
    }

    std::string host;
};

// A recorded request's payload (XDR words) as a record to decode, in
// `into`; false when it does not decode.
inline bool decode_payload(const PeerTransaction& t, Element& into) {
    const std::vector<unsigned char>& b = t.payload.bytes;
    CvStream in(XDR_ENCODE);
    for (size_t i = 0; i + 4 <= b.size(); i += 4) {
        unsigned int w = (unsigned(b[i]) << 24) | (unsigned(b[i + 1]) << 16) | (unsigned(b[i + 2]) << 8) | b[i + 3];
        in.route(w);
    }
    in.endofrecord(TRUE);
    in.decode();
    Element* e = &into;
    return Element::route_decode(in, e);
}

// The commands against a peer kit listening on the central manager's Unix
// socket.
class CommandKitFixture : public JobControlProgramTest {
protected:
    void SetUp() override {
        JobControlProgramTest::SetUp();
        if (IsSkipped()) return;
        kit = std::make_unique<PeerKit>(CV_XactCM, 20000);
        ASSERT_EQ(kit->listenUnix(dir + "/Corv_negotiator_stream"), 0);
    }
    void TearDown() override {
        kit.reset();
        JobControlProgramTest::TearDown();
    }
    // The last request of `code` the kit received, decoded into `into`;
    // false when there is none or it does not decode.
    bool lastSent(unsigned int code, Element& into) {
        std::shared_ptr<const PeerTransaction> last;
        for (auto& t : kit->received())
            if (t->code == code) last = t;
        return last && decode_payload(*last, into);
    }
    size_t receivedCount() { return kit->received().size(); }
    std::unique_ptr<PeerKit> kit;
};

inline std::vector<std::string> words_of(const Vector<string>& v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i].data());
    return out;
}

}  // namespace job_control_programs

#endif
