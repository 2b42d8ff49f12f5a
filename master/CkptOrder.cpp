// The master's checkpoint orders: the startd of this machine asks for a
// step's checkpoint, the master runs the checkpoint product's tool as the
// job's user, tells the startd that it started and the job's schedd how it
// ended.
#include "CkptOrder.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "util/Catalog.h"
#include "util/OfficialHostname.h"
#include "util/PeerText.h"
#include "util/Printer.h"
#include "thread/Thread.h"
#include "fwork/AllCommands.h"
#include "process/ConnectionServer.h"
#include "sdo/CvStream.h"
#include "fwork/RouteWords.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/CvMachine.h"
#include "config/Machine.h"
#include "job/CkptParms.h"
#include "job/CkptUpdateData.h"
#include "job/CkptUpdateOut.h"
#include "Master.h"
#include "MasterUserProcess.h"
#include "ToolUser.h"
#include "UserProcessList.h"

int checkpointTag(const std::string& ckpt_dir) {
    struct stat slot0, slot1;
    const bool has0 = stat((ckpt_dir + "/ckpt_0").c_str(), &slot0) == 0;
    const bool has1 = stat((ckpt_dir + "/ckpt_1").c_str(), &slot1) == 0;
    if (!has1) return 0;
    if (!has0) return 1;
    const auto newer = [](const struct stat& a, const struct stat& b) {
        return a.st_mtim.tv_sec != b.st_mtim.tv_sec ? a.st_mtim.tv_sec > b.st_mtim.tv_sec
                                                    : a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
    };
    return newer(slot1, slot0) ? 1 : 0;
}

namespace {

const char* const kToolName = "cv_kesto-checkpoint";

enum Destination { TO_STARTD, TO_SCHEDD };

// Queues the notice on the startd's or the schedd's queue of `host`; false
// when the host has no machine object.
bool queueNotice(Destination to, const std::string& host, CkptUpdateData* data, const char* error_text = nullptr) {
    Machine* m = Machine::get_machine(host.c_str());
    auto* machine = dynamic_cast<CvMachine*>(m);
    if (machine) {
        const char* daemon = to == TO_STARTD ? "Startd" : "Schedd";
        if (error_text)
            dprintfx(D_ALWAYS, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to %s on %s. Error is:\n%s",
                     data->eventName(), daemon, peer_text(host.c_str()).data(), error_text);
        else
            dprintfx(D_CKPT, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to %s on %s.\n", data->eventName(),
                     daemon, peer_text(host.c_str()).data());
        auto* t = new CkptUpdateOut(data, CV_XactMaster);
        if (to == TO_STARTD)
            machine->queueStartd(t);
        else
            machine->queueSchedd(t);
    }
    if (m) m->rel_ref(__PRETTY_FUNCTION__);
    return machine != nullptr;
}

// The order comes from the startd of this machine: a daemon of the cluster
// (the authoriser let the code through only from one) on this host, whose
// route word names a startd.
bool fromLocalStartd(InboundTransAction& t) {
    if (!cv_connection_is_daemon()) return false;
    const unsigned kind = (t.routeFlag() >> 24) & 0xfu;
    Machine* m = t.machine();
    return kind == CV_XactStartd && m && Machine::nameCompare(m->name.data(), official_hostname().data()) == 0;
}

// One checkpoint run: what the tool's thread needs, copied from the order.
struct CkptRun {
    CkptParms* parms = nullptr;
    time_t start_time = 0;
    std::string tool_dir;
    std::string log_prefix;
    JobUser user;

    ~CkptRun() {
        if (parms) parms->rel_ref(__PRETTY_FUNCTION__);
    }
};

void appendStartFailure(CkptUpdateData& end, int err) {
    char reason[129];
    std::snprintf(reason, sizeof reason, "%s", std::strerror(err));
    string text;
    cv_catmsg(text, 21, 18, "%1$s: 2512-905 Cannot fork process for %2$s. errno=%3$ld [%4$s]\n", dprintf_command(),
              kToolName, static_cast<long>(err), reason);
    end.ckptErrmsg += text;
}

void appendToolEnd(CkptUpdateData& end, const CkptParms& parms, int status, bool soft_limit, const std::string& err) {
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    dprintfx(D_CKPT, "CKPT: %s exits with rc=%d, termsig=%d, coredump=%d.\n", kToolName, code, sig,
             WIFSIGNALED(status) && WCOREDUMP(status) ? 128 : 0);
    string text;
    if (WIFSIGNALED(status)) {
        cv_catmsg(text, 6, 16,
                  "%1$s: 2512-841 Checkpoint or migration failed because the process initiating the operation "
                  "terminated abnormally (exit code = %2$d signal = %3$d).\n",
                  dprintf_command(), code, sig);
        end.ckptReturnCode = -1;
    } else {
        if (code == 1 && soft_limit)
            cv_catmsg(text, 21, 50, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", dprintf_command(),
                      parms.ckptTimeLimit.name().data(), static_cast<long long>(parms.ckptTimeLimit.soft()),
                      static_cast<long long>(parms.ckptTimeLimit.hard()));
        else
            text = string(err.c_str());
        end.ckptReturnCode = code;
    }
    end.ckptErrmsg += text;
}

void runCkptProcess(CkptRun& run) {
    const CkptParms& parms = *run.parms;
    const std::string dir = parms.ckptDir.data();
    const std::string target = dir + "/ckpt_" + (checkpointTag(dir) == 0 ? "1" : "0");
    std::vector<std::string> argv = {run.tool_dir + "/" + kToolName, parms.yarroJobID.data(), target};
    if (parms.ckptType != CKPT_NONE && parms.ckptType != CKPT_AND_CONTINUE) argv.push_back("-k");
    dprintfx(D_CKPT, "CKPT: Invoking \"%s\".\n", peer_text(joinedWords(argv).c_str()).data());

    auto* end = new CkptUpdateData(CkptUpdateData::CKPT_STATUS);
    end->get_ref(__PRETTY_FUNCTION__);
    end->stepId = parms.stepId;
    end->ckptStartTime = run.start_time;

    auto* tool = new MasterUserKestoCheckpointProcess(kToolName, parms.stepId, run.user.uid, run.user.gid,
                                                      run.user.name.c_str(), std::move(argv),
                                                      toolEnvironment(run.user), run.log_prefix);
    if (const int err = tool->open()) {
        end->ckptReturnCode = err;
        end->ckptEndTime = time(nullptr);
        appendStartFailure(*end, err);
    } else {
        UserProcessList& list = Master::theMaster.load()->userProcesses();
        list.append(tool);
        std::string err_text;
        const int status = tool->collectStdErrAndWait(err_text);
        bool soft_limit = false;
        list.remove(tool, [&](MasterUserProcess&) { soft_limit = tool->soft_limit_exceeded.load(); });
        end->ckptEndTime = time(nullptr);
        appendToolEnd(*end, parms, status, soft_limit, err_text);
    }
    tool->rel_ref();
    if (!queueNotice(TO_SCHEDD, parms.scheddHost.data(), end))
        dprintfx(D_ALWAYS, "CKPT: No machine object for the schedd host %s: the end of the checkpoint of %s is not "
                           "reported.\n",
                 peer_text(parms.scheddHost.data()).data(), peer_text(parms.stepId.data()).data());
    end->rel_ref(__PRETTY_FUNCTION__);
}

void ckptProcessThread(void* arg) {
    std::unique_ptr<CkptRun> run(static_cast<CkptRun*>(arg));
    runCkptProcess(*run);
}

// An abort signals the step's checkpoint tool, when one runs; its own
// thread reports its end.
void abortCheckpoint(const CkptParms& parms) {
    UserProcessList& list = Master::theMaster.load()->userProcesses();
    list.withFirst(MasterUserProcess::KESTO_CHECKPOINT, parms.stepId.data(), [&](MasterUserProcess& p) {
        dprintfx(D_CKPT, "CKPT: ABORT checkpoint for step %s. Sending SIGINT to pid %d.\n",
                 peer_text(parms.stepId.data()).data(), static_cast<int>(p.id()));
        if (parms.softLimitExceeded) static_cast<MasterUserKestoCheckpointProcess&>(p).soft_limit_exceeded = true;
        if (p.signal(SIGINT) != 0)
            dprintfx(D_CKPT, "CKPT: The checkpoint tool of step %s has ended already.\n",
                     peer_text(parms.stepId.data()).data());
    });
}

struct Failure {
    const char* reason = nullptr;
    int line = 0;
};

#define CKPT_FAIL(text) Failure{text, __LINE__}

// The first reason the order cannot be carried out, or none.
Failure checkOrder(bool received, const CkptParms& parms, bool have_startd, bool have_schedd, JobUser& user,
                   std::string& tool_dir) {
    if (!received) return CKPT_FAIL("Unable to receive CkptParms object.");
    if (parms.stepId.length() == 0) return CKPT_FAIL("Unable to receive job step id.");
    if (!have_startd) return CKPT_FAIL("Unable to receive requesting machine.");
    if (parms.yarroJobID.length() == 0) return CKPT_FAIL("Unable to receive Yarro jobid.");
    if (!have_schedd) return CKPT_FAIL("Unable to receive name of job manager machine.");
    if (parms.ckptType == CKPT_ABORT) return {};
    if (!parms.hasCredential || !jobUserOf(parms.credential, user))
        return CKPT_FAIL("The credential names no job user of this machine.");
    if (parms.ckptDir.length() == 0 || parms.ckptDir.data()[0] != '/')
        return CKPT_FAIL("The checkpoint directory is not an absolute path.");
    tool_dir = toolDirectory();
    if (tool_dir.empty()) return CKPT_FAIL("No directory of the checkpoint tools is configured.");
    return {};
}

bool machineKnown(const string& host) {
    if (host.length() == 0) return false;
    Machine* m = Machine::get_machine(host.data());
    if (m) m->rel_ref(__PRETTY_FUNCTION__);
    return m != nullptr;
}

void reportFailure(const Failure& f, const CkptParms& parms, bool received, bool have_startd,
                   CkptUpdateData* notice) {
    const bool step_known = received && parms.stepId.length() > 0;
    string text;
    cv_catmsg(text, 6, 44,
              "%1$s: 2512-753 Checkpoint of job step %2$s failed due to an internal error (\"%3$s\", File: %4$s, "
              "Line: %5$d).\n",
              dprintf_command(), step_known ? peer_text(parms.stepId.data()).data() : "<unknown>", f.reason,
              __FILE__, f.line);
    if (parms.ckptType == CKPT_ABORT) {
        dprintfx(D_ALWAYS, "CKPT: CkptOrder: %s", text.data());
        return;
    }
    if (!step_known || !have_startd) {
        dprintfx(D_ALWAYS, "CKPT: CkptOrder: Unable to send CkptUpdate to Startd.  Error is:\n%s", text.data());
        return;
    }
    notice->event = CkptUpdateData::CKPT_START_FAIL;
    notice->stepId = parms.stepId;
    notice->ckptErrmsg += text;
    queueNotice(TO_STARTD, parms.requestingMachine.data(), notice, text.data());
}

}  // namespace

void CkptOrderIn::do_command() {
    auto* notice = new CkptUpdateData(CkptUpdateData::CKPT_START);
    notice->get_ref(__PRETTY_FUNCTION__);
    dprintfx(D_CKPT, "CKPT: Received CkptOrder.\n");
    dprintfx(D_FUNC_ENTRY, "@@@ CkptOrder\n");
    if (!fromLocalStartd(*this)) {
        dprintfx(D_ALWAYS, "CKPT: CkptOrder refused: it does not come from the startd of this machine.\n");
        finish_request();
        notice->rel_ref(__PRETTY_FUNCTION__);
        setStatus(0);
        return;
    }
    auto* parms = new CkptParms;
    parms->get_ref(__PRETTY_FUNCTION__);
    stream->decode();
    Element* into = parms;
    const bool received = Element::route_decode(*stream, into) != 0;
    finish_request();
    const bool have_startd = received && machineKnown(parms->requestingMachine);
    const bool have_schedd = received && machineKnown(parms->scheddHost);
    JobUser user;
    std::string tool_dir;
    const Failure failure = checkOrder(received, *parms, have_startd, have_schedd, user, tool_dir);
    if (failure.reason) {
        reportFailure(failure, *parms, received, have_startd, notice);
    } else {
        dprintfx(D_CKPT, "CKPT: CkptOrder: step=%s, startd=%s schedd=%s.\n", peer_text(parms->stepId.data()).data(),
                 peer_text(parms->requestingMachine.data()).data(), peer_text(parms->scheddHost.data()).data());
        if (parms->ckptType == CKPT_ABORT) {
            abortCheckpoint(*parms);
        } else {
            auto* run = new CkptRun;
            run->start_time = time(nullptr);
            notice->stepId = parms->stepId;
            notice->ckptStartTime = run->start_time;
            queueNotice(TO_STARTD, parms->requestingMachine.data(), notice);
            run->parms = parms;
            parms->get_ref(__PRETTY_FUNCTION__);
            run->tool_dir = tool_dir;
            run->user = user;
            if (dprintf_flag_is_set(D_CKPT) && CvConfig::this_cluster)
                run->log_prefix = std::string(CvConfig::this_cluster->get_log_directory().data()) + "/ckptlog.";
            // A thread that cannot start has logged why; its run is given up.
            if (Thread::start(Thread::default_attrs, ckptProcessThread, run, "ckptProcessThread") < 0) delete run;
        }
    }
    parms->rel_ref(__PRETTY_FUNCTION__);
    notice->rel_ref(__PRETTY_FUNCTION__);
    setStatus(1);
}

void enterCkptCommands(CommandTable& table) { table.enter(CkptOrderCmd, "CkptOrder", CommandDriver<CkptOrderIn>::run); }
