// The master's migration orders: a step's schedd asks the master of the
// step's machine to run the checkpoint product's migration or resume tool
// as the job's user; the tool's messages and its end go back to that
// schedd as migration updates, and a verify tells whether the tool still
// runs here.
#include "MigrateOrder.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Master.h"
#include "MasterUserProcess.h"
#include "ToolUser.h"
#include "UserProcessList.h"
#include "config/CvConfig.h"
#include "config/CvCluster.h"
#include "config/CvMachine.h"
#include "config/Machine.h"
#include "config/OutboundTransAction.h"
#include "fwork/Acknowledgement.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteWords.h"
#include "job/MigrateParms.h"
#include "job/MigrateUpdateData.h"
#include "process/ConnectionServer.h"
#include "sdo/CvStream.h"
#include "thread/BlockingWait.h"
#include "thread/Thread.h"
#include "util/Catalog.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {

const char* const kMigrateTool = "cv_kesto-migrate";
const char* const kResumeTool = "cv_kesto-resume";
constexpr size_t kReadSize = 8192;
constexpr size_t kMaxStdErr = 64 * 1024;

UserProcessList* userProcesses() {
    Master* master = Master::theMaster.load();
    return master ? &master->userProcesses() : nullptr;
}

// A migration update to the requesting schedd, sent as the master. The one
// that ends a tool's run holds the tool: once the update is delivered or
// given up, the tool leaves the user-process list, so that until then
// aborts and verifies still find it.
class MasterMigrateUpdateOut : public OutboundTransAction {
public:
    MasterMigrateUpdateOut(MigrateUpdateData* data, MasterUserProcess* ending)
        : OutboundTransAction(MigrateUpdateCmd, CvStreamSocket), data_(data), ending_(ending) {
        setDaemonKind(CV_XactMaster);
        data_->get_ref(__PRETTY_FUNCTION__);
        if (ending_) ending_->get_ref();
    }
    ~MasterMigrateUpdateOut() override {
        if (ending_) {
            if (UserProcessList* list = userProcesses()) list->remove(ending_);
            ending_->rel_ref();
        }
        data_->rel_ref(__PRETTY_FUNCTION__);
    }
    void do_command() override {
        if (!noteResult(data_->routeFields(*stream)) || !noteResult(stream->endofrecord(TRUE))) {
            dprintfx(D_ALWAYS, "Cannot send migrate update for step %s to the schedd.\n",
                     peer_text(data_->stepId.data()).data());
            return;
        }
        int ack = -1;
        if (!noteResult(cv_read_ack(*stream, ack)))
            dprintfx(D_ALWAYS, "Error receiving migrate update ack for step %s.\n",
                     peer_text(data_->stepId.data()).data());
    }
    int reInit(int attempts) override { return attempts <= 3 ? RETRY : DEQUEUE; }

private:
    MigrateUpdateData* data_;
    MasterUserProcess* ending_;
};

// One tool run: what its thread needs, taken from the order.
struct MigrateRun {
    std::unique_ptr<MigrateParms> parms;
    JobUser user;
    std::string tool_dir;
    std::string log_prefix;
};

// Queues `data` to the requesting schedd; `ending` is the tool the update
// ends, or null. With no machine object for the host the update is
// dropped and the tool leaves the list at once.
void sendMigrateUpdate(const MigrateParms& parms, MigrateUpdateData* data, MasterUserProcess* ending) {
    data->stepId = parms.stepId;
    data->sendingProcess = MigrateUpdateData::UPDATE_FROM_MASTER;
    Machine* m = parms.requestingMachine.length() > 0 ? Machine::get_machine(parms.requestingMachine.data()) : nullptr;
    auto* machine = dynamic_cast<CvMachine*>(m);
    if (machine) {
        dprintfx(D_CKPT, "%s: Queueing MigrateUpdate (%s) to the schedd on %s.\n",
                 peer_text(parms.stepId.data()).data(), MigrateUpdateData::eventName(data->event),
                 peer_text(parms.requestingMachine.data()).data());
        machine->queueSchedd(new MasterMigrateUpdateOut(data, ending));
    } else {
        dprintfx(D_ALWAYS,
                 "%s Unable to send migrate update transaction to job manger on %s, machine object not found.\n",
                 peer_text(parms.stepId.data()).data(), peer_text(parms.requestingMachine.data()).data());
        if (ending)
            if (UserProcessList* list = userProcesses()) list->remove(ending);
    }
    if (m) m->rel_ref(__PRETTY_FUNCTION__);
}

// Sends an update of `event` and `code` with `text`; see sendMigrateUpdate.
void sendUpdate(const MigrateParms& parms, int event, int code, const std::string& text, MasterUserProcess* ending) {
    auto* data = new MigrateUpdateData;
    data->get_ref(__PRETTY_FUNCTION__);
    data->event = event;
    data->migrateReturnCode = code;
    data->migrateMsg(string(text.c_str()));
    sendMigrateUpdate(parms, data, ending);
    data->rel_ref(__PRETTY_FUNCTION__);
}

// What a failed start or resume tells the schedd: a start that fails
// leaves the step where it runs, a resume that fails means it must go.
int failureCode(const MigrateParms& parms) {
    return parms.migrateType == MIGRATE_RESUME ? MigrateUpdateData::MIGRATE_FAILED_VACATE_JOB
                                               : MigrateUpdateData::MIGRATE_FAILED;
}

std::vector<std::string> toolArguments(const MigrateRun& run, const char* program) {
    const MigrateParms& parms = *run.parms;
    std::vector<std::string> argv = {run.tool_dir + "/" + program};
    if (parms.migrateType == MIGRATE_START) {
        argv.emplace_back("-F");
        for (int i = 0; i < parms.migrateFrom.size(); ++i) argv.emplace_back(parms.migrateFrom[i].data());
        argv.emplace_back("-T");
        for (int i = 0; i < parms.migrateTo.size(); ++i) argv.emplace_back(parms.migrateTo[i].data());
    }
    argv.emplace_back("-j");
    argv.emplace_back(parms.yarroJobId.data());
    return argv;
}

// Reads the tool's standard output and standard error until both end. Each
// pipe is dropped at its end of file, so a tool that closes one early is
// not read again and again; messages before the status marker go to the
// schedd when the order asked for them.
void readToolOutput(const MigrateRun& run, const char* program, MasterUserProcess& tool, MigrationToolOutput& out,
                    std::string& err_text) {
    const MigrateParms& parms = *run.parms;
    const char* step = parms.stepId.data();
    auto relay = [&](std::vector<std::string>& messages) {
        for (const std::string& m : messages) {
            if (parms.messageOption == MIGRATE_MESSAGE_VERBOSE)
                sendUpdate(parms, MigrateUpdateData::MIGRATE_MESSAGE, MigrateUpdateData::MIGRATE_OK, m, nullptr);
            dprintfx(D_CKPT, "%s: %s messages:\n%s", peer_text(step).data(), program, peer_text(m.c_str()).data());
        }
        messages.clear();
    };
    int fds[2] = {tool.outFd(), tool.errFd()};
    std::vector<std::string> messages;
    char buf[kReadSize];
    while (fds[0] >= 0 || fds[1] >= 0) {
        pollfd polled[2];
        int count = 0;
        for (int fd : fds)
            if (fd >= 0) polled[count++] = pollfd{fd, POLLIN, 0};
        int ready = 0;
        {
            BlockingWait wait("migration tool output");
            ready = poll(polled, static_cast<nfds_t>(count), -1);
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            dprintfx(D_ALWAYS, "%s: select for %s stdio returns %d, errno = %d\n", peer_text(step).data(), program,
                     ready, errno);
            break;
        }
        for (int i = 0; i < count; ++i) {
            if (polled[i].revents == 0) continue;
            const bool is_out = polled[i].fd == fds[0];
            const ssize_t n = read(polled[i].fd, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                if (n < 0 && is_out)
                    dprintfx(D_ALWAYS, "%s: An I/O error occured, errno = %d\n", peer_text(step).data(), errno);
                fds[is_out ? 0 : 1] = -1;
                continue;
            }
            if (is_out) {
                out.feed(buf, static_cast<size_t>(n), messages);
                relay(messages);
            } else {
                const std::string piece(buf, static_cast<size_t>(n));
                dprintfx(D_CKPT, "%s: %s stderr messages: %s", peer_text(step).data(), program,
                         peer_text(piece.c_str()).data());
                if (err_text.size() < kMaxStdErr) err_text.append(piece, 0, kMaxStdErr - err_text.size());
            }
        }
    }
    out.finish(messages);
    relay(messages);
}

void runMigrateProcess(MigrateRun& run) {
    const MigrateParms& parms = *run.parms;
    const bool resume = parms.migrateType == MIGRATE_RESUME;
    const char* program = resume ? kResumeTool : kMigrateTool;
    std::vector<std::string> argv = toolArguments(run, program);
    dprintfx(D_CKPT, "Starting command %s\n", peer_text(joinedWords(argv).c_str()).data());
    auto* tool = new MasterUserKestoCheckpointProcess(
        string(("/" + std::string(program)).c_str()), parms.stepId, run.user.uid, run.user.gid,
        run.user.name.c_str(), std::move(argv), toolEnvironment(run.user), run.log_prefix,
        MasterUserProcess::KESTO_MIGRATION);
    tool->captureStdOut();
    UserProcessList* list = userProcesses();
    if (list) list->append(tool);
    if (const int err = tool->open()) {
        char reason[129];
        std::snprintf(reason, sizeof reason, "%s", std::strerror(err));
        string text;
        cv_catmsg(text, 21, 18, "%1$s: 2512-905 Cannot fork process for %2$s. errno=%3$ld [%4$s]\n",
                  dprintf_command(), program, static_cast<long>(err), reason);
        dprintfx(D_ALWAYS, "%s", text.data());
        sendUpdate(parms, MigrateUpdateData::MIGRATE_END, failureCode(parms), text.data(), tool);
        tool->rel_ref();
        return;
    }
    MigrationToolOutput out;
    std::string err_text;
    readToolOutput(run, program, *tool, out, err_text);
    const int status = tool->waitForEnd();
    tool->closeOutputs();
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    dprintfx(D_ALWAYS, "%s: %s exits with rc=%d, termsig=%d, coredump=%d.\n", peer_text(parms.stepId.data()).data(),
             program, code, sig, WIFSIGNALED(status) && WCOREDUMP(status) ? 1 : 0);
    if (resume) {
        if (sig != 0 || code != 0)
            sendUpdate(parms, MigrateUpdateData::MIGRATE_END, MigrateUpdateData::MIGRATE_FAILED_VACATE_JOB, err_text,
                       tool);
        else if (list)
            list->remove(tool);
    } else {
        auto* end = new MigrateUpdateData;
        end->get_ref(__PRETTY_FUNCTION__);
        end->stepId = parms.stepId;
        bool invalid = false;
        decideMigrationEnd(*end, out.marked(), out.status(), status, err_text, parms.migrateFrom.size(), invalid);
        if (invalid)
            dprintfx(D_ALWAYS, "%s: Status returned from cv_kesto-migrate is not valid, status = %s\n",
                     peer_text(parms.stepId.data()).data(), peer_text(out.status().c_str()).data());
        sendMigrateUpdate(parms, end, tool);
        end->rel_ref(__PRETTY_FUNCTION__);
    }
    tool->rel_ref();
}

void migrateProcessThread(void* arg) {
    std::unique_ptr<MigrateRun> run(static_cast<MigrateRun*>(arg));
    runMigrateProcess(*run);
}

void abortMigration(const MigrateParms& parms) {
    UserProcessList* list = userProcesses();
    if (!list) return;
    // The list's lock is held while the tool is signalled, and a tool that
    // has ended is never signalled: its pid may be another process's now.
    const bool found = list->withFirst(MasterUserProcess::KESTO_MIGRATION, parms.stepId.data(), [&](MasterUserProcess& p) {
        dprintfx(D_ALWAYS, "%s: received reuqest to abort migration. Sending SIGINT to pid %d.\n",
                 peer_text(parms.stepId.data()).data(), static_cast<int>(p.id()));
        if (p.signal(SIGINT) != 0)
            dprintfx(D_CKPT, "%s: the migration tool has ended already.\n", peer_text(parms.stepId.data()).data());
    });
    if (!found)
        dprintfx(D_CKPT, "%s: no migration tool runs here; the abort changes nothing.\n",
                 peer_text(parms.stepId.data()).data());
}

// The order comes from a daemon of the cluster that names itself a schedd.
bool fromClusterSchedd(InboundTransAction& t) {
    if (!cv_connection_is_daemon() || !t.machine()) return false;
    return ((t.routeFlag() >> 24) & 0xfu) == CV_XactSchedd;
}

// Why a start or resume order cannot run here, or null.
const char* refusalOf(const MigrateParms& parms, JobUser& user, std::string& tool_dir) {
    if (parms.stepId.length() == 0) return "the order names no job step";
    if (parms.yarroJobId.length() == 0) return "the order names no job id of the checkpoint product";
    if (!parms.hasCredential || !jobUserOf(parms.credential, user))
        return "the credential names no job user of this machine";
    tool_dir = toolDirectory();
    if (tool_dir.empty()) return "no directory of the migration tools is configured";
    return nullptr;
}

// Whole signed decimal with nothing after it but blanks and line ends.
bool parseField(const std::string& field, int& value) {
    const char* begin = field.c_str();
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    for (; *end; ++end)
        if (!std::strchr(" \t\r\n", *end)) return false;
    value = static_cast<int>(v);
    return true;
}

std::vector<std::string> splitFields(const std::string& text) {
    std::vector<std::string> fields;
    size_t at = 0;
    for (;;) {
        const size_t bar = text.find('|', at);
        fields.push_back(text.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
        if (bar == std::string::npos) return fields;
        at = bar + 1;
    }
}

}  // namespace

void MigrationToolOutput::feed(const char* data, size_t n, std::vector<std::string>& messages) {
    std::string text = std::move(held_);
    held_.clear();
    text.append(data, n);
    if (marked_) {
        status_ += text;
        return;
    }
    const std::string marker = kMarker;
    const size_t at = text.find(marker);
    if (at != std::string::npos) {
        if (at > 0) messages.push_back(text.substr(0, at));
        status_ = text.substr(at + 1);
        marked_ = true;
        return;
    }
    // The longest end of the text that begins the marker waits for the
    // next piece.
    size_t keep = std::min(marker.size() - 1, text.size());
    while (keep > 0 && text.compare(text.size() - keep, keep, marker, 0, keep) != 0) --keep;
    held_ = text.substr(text.size() - keep);
    text.resize(text.size() - keep);
    if (!text.empty()) messages.push_back(std::move(text));
}

void MigrationToolOutput::finish(std::vector<std::string>& messages) {
    if (!marked_ && !held_.empty()) messages.push_back(std::move(held_));
    held_.clear();
}

void decideMigrationEnd(MigrateUpdateData& update, bool marked, const std::string& status, int wait_status,
                        const std::string& err_text, int from_hosts, bool& invalid_status) {
    const bool signalled = WIFSIGNALED(wait_status);
    const int sig = signalled ? WTERMSIG(wait_status) : 0;
    const int code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 0;
    const char* step = update.stepId.data();
    invalid_status = false;
    update.event = MigrateUpdateData::MIGRATE_END;
    string text;
    if (!marked && signalled && sig == SIGINT) {
        update.migrateReturnCode = MigrateUpdateData::MIGRATE_FAILED;
        cv_catmsg(text, 6, 16,
                  "%1$s: 2512-841 Checkpoint or migration failed because the process initiating the operation "
                  "terminated abnormally (exit code = %2$d signal = %3$d).\n",
                  dprintf_command(), code, SIGINT);
        dprintfx(D_ALWAYS, "%s", text.data());
        update.migrateMsg(text);
        return;
    }
    if (!signalled && code == 3) {
        update.migrateReturnCode = MigrateUpdateData::MIGRATE_FAILED;
        update.migrateMsg(string(err_text.c_str()));
        return;
    }
    const size_t bar = marked ? status.find('|') : std::string::npos;
    const std::vector<std::string> fields =
        bar == std::string::npos ? std::vector<std::string>{} : splitFields(status.substr(bar + 1));
    int rc = 0;
    if (fields.empty() || !parseField(fields[0], rc)) {
        update.migrateReturnCode = MigrateUpdateData::MIGRATE_FAILED_VACATE_JOB;
        cv_catmsg(text, 6, 36,
                  "%1$s: 2512-768 Job step %2$s was vacated by Corvane because the job step could not be resumed "
                  "after migration.\n",
                  dprintf_command(), step);
        update.migrateMsg(text);
        invalid_status = true;
        return;
    }
    update.event = MigrateUpdateData::MIGRATE_PAUSED;
    update.migrateReturnCode = rc;
    for (int i = 0; i < from_hosts; ++i) {
        int result = 0;
        const size_t at = static_cast<size_t>(i) + 1;
        if (at < fields.size() && parseField(fields[at], result)) {
            update.migrateStatus.insert(result);
            continue;
        }
        update.event = MigrateUpdateData::MIGRATE_END;
        update.migrateReturnCode = MigrateUpdateData::MIGRATE_FAILED_VACATE_JOB;
        string missing;
        cv_catmsg(missing, 6, 36,
                  "%1$s: 2512-768 Step %2$s was vacated by Corvane because the job step could not be resumed after "
                  "migration.\n",
                  dprintf_command(), step);
        update.migrateMsg(missing);
        invalid_status = true;
    }
}

void MigrateOrderIn::do_command() {
    dprintfx(D_FUNC_ENTRY, "@@@ MigrateOrder\n");
    if (!fromClusterSchedd(*this)) {
        dprintfx(D_ALWAYS, "MigrateOrder refused: it does not come from a schedd of the cluster.\n");
        finish_request();
        setStatus(0);
        return;
    }
    auto parms = std::make_unique<MigrateParms>();
    stream->decode();
    const bool received = parms->routeToolOrder(*stream) != 0;
    finish_request();
    if (!received) {
        dprintfx(D_ALWAYS, "MigrateOrder: Cannot receive the migration order.\n");
        setStatus(0);
        return;
    }
    dprintfx(D_CKPT, "Recieved %s order for %s.\n", parms->migrateTypeName(), peer_text(parms->stepId.data()).data());
    if (parms->migrateType == MIGRATE_ABORT) {
        abortMigration(*parms);
        setStatus(1);
        return;
    }
    if (parms->migrateType != MIGRATE_START && parms->migrateType != MIGRATE_RESUME) {
        dprintfx(D_ALWAYS, "MigrateOrder for step %s refused: %d is no kind of migration order.\n",
                 peer_text(parms->stepId.data()).data(), parms->migrateType);
        setStatus(0);
        return;
    }
    auto run = std::make_unique<MigrateRun>();
    if (const char* why = refusalOf(*parms, run->user, run->tool_dir)) {
        std::string text = std::string(dprintf_command()) + ": The " + parms->migrateTypeName() +
                           " order for job step " + parms->stepId.data() + " is refused: " + why + ".\n";
        dprintfx(D_ALWAYS, "%s", peer_text(text.c_str()).data());
        if (parms->stepId.length() > 0)
            sendUpdate(*parms, MigrateUpdateData::MIGRATE_END, failureCode(*parms), text, nullptr);
        setStatus(0);
        return;
    }
    if (dprintf_flag_is_set(D_CKPT) && CvConfig::this_cluster)
        run->log_prefix = std::string(CvConfig::this_cluster->get_log_directory().data()) + "/ckptlog.";
    run->parms = std::move(parms);
    MigrateRun* handed = run.release();
    // A thread that cannot start has logged why; its run is given up.
    if (Thread::start(Thread::default_attrs, migrateProcessThread, handed, "migrateProcessThread") < 0) delete handed;
    setStatus(1);
}

void MigrateUpdateIn::do_command() {
    dprintfx(D_FUNC_ENTRY, "@@@ MigrateUpdate\n");
    auto* data = new MigrateUpdateData;
    data->get_ref(__PRETTY_FUNCTION__);
    stream->decode();
    int ack = 1;
    if (data->routeFields(*stream)) {
        if (data->event == MigrateUpdateData::MIGRATE_VERIFY) {
            UserProcessList* list = userProcesses();
            const bool runs = list && list->withFirst(MasterUserProcess::KESTO_MIGRATION, data->stepId.data(),
                                                      [](MasterUserProcess&) {});
            if (!runs) ack = 0;
            dprintfx(D_CKPT, "MigrateUpdate: verify for step %s: %s.\n", peer_text(data->stepId.data()).data(),
                     runs ? "a migration tool runs here" : "no migration tool runs here");
        }
    } else {
        dprintfx(D_ALWAYS, "MigrateUpdate: Cannot receive the migration update data.\n");
    }
    if (!send_ack(ack)) dprintfx(D_ALWAYS, "Could not send ack after processing migrate update data, errno=%d.\n", errno);
    data->rel_ref(__PRETTY_FUNCTION__);
    setStatus(1);
}

void enterMigrateCommands(CommandTable& table) {
    table.enter(MigrateOrderCmd, "MigrateOrder", CommandDriver<MigrateOrderIn>::run);
    table.enter(MigrateUpdateCmd, "MigrateUpdate", CommandDriver<MigrateUpdateIn>::run);
}
