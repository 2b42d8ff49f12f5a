/*
 * Carries out a compute machine's side of step execution: a start order is checked, registered in
 * steps_ and handed through a pipe to a starter process, and a follower thread turns the starter's
 * report lines into messages queued for the step's schedd. A reporter thread sends the machine's
 * state to the collector at an interval. When emulation_ is set, start, kill, limit and flush
 * orders go to it instead of to steps_. mtx_ guards the step, follower and outcome maps;
 * starts_mtx_, taken before it, ties the check of a start to its registration. Start-up resends
 * kept outcomes, starts the spawner, then the listeners, and root is given up when both opens have
 * returned.
 */
#include "Startd.h"

#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "EmulatedMachines.h"
#include "MachineReport.h"
#include "RunningStep.h"
#include "StartdCheckpoint.h"
#include "StartdFeskStat.h"
#include "StartdTransactions.h"
#include "StarterLauncher.h"
#include "StarterOrder.h"
#include "config/ConfigKeywords.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "fwork/AllCommands.h"
#include "process/CommandTable.h"
#include "sdo/CvStream.h"
#include "config/MachineQueue.h"
#include "fwork/RouteWords.h"
#include "thread/Event.h"
#include "thread/Process.h"
#include "security/SecuritySettings.h"
#include "util/FileDesc.h"
#include "util/HostsFile.h"
#include "util/PeerText.h"
#include "util/Printer.h"
#include "job/Job.h"
#include "job/JobCommandFile.h"
#include "job/JobStep.h"
#include "job/SubmitCall.h"

namespace {

constexpr int kDefaultStreamPort = 9611;
constexpr const char* kLogFileName = "StartdLog";
constexpr const char* kUnixSocketName = "Corv_startd_stream";

// Can be null when no configuration is loaded. config(), queueForScheddLocked and others test it
// first; reportMachine relies on collector_, which config() makes only when there is a cluster.
CvCluster* cluster() { return CvConfig::this_cluster; }

// The reentrant look-ups: start orders are served on threads of their own.
std::string user_name(uid_t uid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // A failed look-up, an entry too large for the buffer and a uid without an entry (answer 0,
    // but `found` left null) all end in the number as text: uid 1234 without an entry gives
    // "1234".
    return getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found ? pw.pw_name : std::to_string(uid);
}

// The class of the order's step as its job command file gives it.
std::string step_class(const StarterOrder& order) {
    // The command file is parsed anew for each order, and the step is picked by its number within
    // the job. The parse errors are not looked at: a file that yields no job ends in the default
    // class.
    Vector<string> errors;
    Job* job = cv_parse_string(order.job.command_file.data(), errors);
    std::string name;
    if (job) {
        UiLink<JobStep>* link = nullptr;
        for (JobStep* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link))
            if (s->number() == order.step_number) name = s->stepVars().jobClass.data();
        // The name was copied into a std::string above, so nothing here points into the job once
        // its reference is given up.
        job->rel_ref(__PRETTY_FUNCTION__);
    }
    // Three cases end here with an empty name: no job, no step with the order's number, and a step
    // whose class is empty.
    return name.empty() ? std::string(kDefaultClass) : name;
}

}  // namespace

// A dispatch of 0 means the time is not known, so it matches nothing, not even another 0. With a
// run dispatched at 500, an order of 500 is the same start and answers true; an order of 600
// answers false, and startStep then refuses it as running already.
bool same_start_again(const StarterOrder& order, long running_dispatch) {
    if (order.dispatch == 0 || order.dispatch != running_dispatch) return false;
    dprintfx(D_ALWAYS, "Corv_startd: step %s runs here already from the start dispatched at %ld; the order is taken "
             "and not carried out again.\n", peer_text(order.step_id.data()).data(), order.dispatch);
    return true;
}

Startd* Startd::theStartd = nullptr;

Startd::Startd() : CvNetProcess(CV_XactStartd) { theStartd = this; }

// Things go down in the order of their use. The reporter ends first, as it uses collector_ and
// emulation_; the listeners and services follow, then the steps. launcher_ goes near the end
// because it is needed twice before that: to signal the starters, and to make the end-of-starter
// call each follower waits for.
Startd::~Startd() {
    {
        std::lock_guard<std::mutex> hold(mtx_);
        stopping_ = true;
        wake_.notify_all();
    }
    // Not joinable when startThreads was never reached, for instance after a failed initialize.
    if (reporter_.joinable()) reporter_.join();
    wakeUpListenSockets();
    waitForListenSockets();
    stopServices();
    emulation_.reset();
    std::map<std::string, std::thread> followers;
    std::vector<pid_t> starters;
    {
        std::lock_guard<std::mutex> hold(mtx_);
        // A step ended by the startd's stop is vacated, so that it runs
        // again; its outcome is kept for the startd's next run.
        for (auto& [id, step] : steps_) {
            step->vacating = true;
            if (step->starter_pid > 0) starters.push_back(step->starter_pid);
        }
        // The threads are moved out of the map so that they can be joined without mtx_: a follower
        // takes mtx_ on its way out, and a join under the lock would wait for it forever.
        // stopping_ is set by now, so a follower no longer detaches itself.
        followers.swap(followers_);
    }
    for (pid_t pid : starters)
        if (launcher_) launcher_->signalStarter(pid, SIGTERM);
    // Each join lasts until that step's starter has ended and its outcome was dealt with.
    for (auto& [id, t] : followers) t.join();
    for (auto& [target, q] : schedds_) q->shutdown();
    if (master_) master_->shutdown();
    if (collector_) collector_->shutdown();
    collector_.reset();
    // Every starter ended: the spawner ends once its socket closes.
    launcher_.reset();
    // Cleared only when it still points to this object, so that a Startd made later keeps its
    // entry.
    if (theStartd == this) theStartd = nullptr;
}

int Startd::transactionOrigin() { return CV_XactStartd; }
int Startd::netprocessStreamPort() { return cluster() ? cluster()->get_startd_stream_port() : kDefaultStreamPort; }

const char* Startd::netprocessUnixPath() {
    // Built at the first call and kept, since the pointer answered points into unix_path_. A
    // communication directory changed after that call is not followed.
    if (unix_path_.empty()) unix_path_ = std::string(commDirectory().data()) + "/" + kUnixSocketName;
    return unix_path_.c_str();
}

void Startd::form_logfilename(string& name) { name = logFileInLogDirectory(kLogFileName); }


// The base class goes first and each later stage is skipped once rc is not 0, except the command
// table, which is filled in any case.
int Startd::initialize(int argc, char** argv) {
    int rc = CvNetProcess::initialize(argc, argv);
    bool count_next = false;
    // The callback sees one argument at a time, so count_next carries "-e" over to the call that
    // brings its number. For "-e 8" the first call sets the flag and the second sets
    // emulate_count_ to 8. "8x" is refused because strtol stops at the x, "0" because at least one
    // machine is needed.
    if (rc == 0) rc = parseDaemonOptions(argc, argv, [this, &count_next](const char* arg) {
        if (count_next) {
            count_next = false;
            char* end = nullptr;
            emulate_count_ = static_cast<int>(std::strtol(arg, &end, 10));
            return *end == '\0' && emulate_count_ > 0;
        }
        // An assignment, not a comparison: it sets the flag and at the same time answers true,
        // meaning the argument is taken.
        if (std::strcmp(arg, "-e") == 0) return count_next = true;
        if (std::strcmp(arg, "-d") != 0) return false;
        drained_ = true;
        return true;
    });
    // The flag is still set only when "-e" was the last argument and no number followed it.
    if (rc == 0 && count_next) {
        dprintfx(D_ALWAYS, "Corv_startd: -e needs the number of machines to emulate.\n");
        rc = -1;
    }
    if (rc == 0 && emulate_count_ > 0) rc = startEmulation();
    CommandTable& table = processCommandTable();
    table.enter(InitiateJobCmd, transaction_name(InitiateJobCmd), CommandDriver<InitiateStepTransaction>::run);
    table.enter(KillJobCmd, transaction_name(KillJobCmd), CommandDriver<KillStepTransaction>::run);
    for (AllCommands code : {JobPreemptCmd, JobResumeCmd})
        table.enter(code, transaction_name(code), CommandDriver<SuspendStepTransaction>::run);
    table.enter(VerifyStartdCmd, transaction_name(VerifyStartdCmd), CommandDriver<VerifyStartdTransaction>::run);
    table.enter(DrainCmd, transaction_name(DrainCmd), CommandDriver<MachineOrderTransaction>::run);
    table.enter(ResumeCmd, transaction_name(ResumeCmd), CommandDriver<MachineOrderTransaction>::run);
    table.enter(FlushCmd, transaction_name(FlushCmd), CommandDriver<MachineOrderTransaction>::run);
    table.enter(StepLimitCmd, transaction_name(StepLimitCmd), CommandDriver<StepLimitTransaction>::run);
    table.enter(VerifyJobCmd, transaction_name(VerifyJobCmd), CommandDriver<VerifyStepTransaction>::run);
    table.enter(QueryFeskStatCmd, transaction_name(QueryFeskStatCmd), CommandDriver<FeskStatTransaction>::run);
    table.enter(SpawnMpichParallelTaskCmd, transaction_name(SpawnMpichParallelTaskCmd),
                CommandDriver<SpawnTaskTransaction>::run);
    table.enter(SpawnSSHDCmd, transaction_name(SpawnSSHDCmd), CommandDriver<SpawnSshdTransaction>::run);
    enterStartdCheckpointCommands(table);
    enterCentralManagerNotice(table);
    return rc;
}

// The machines are the first of the hosts file in force; each takes the
// credentials addressed to it on the connections that reach its address.
int Startd::startEmulation() {
    emulation_ = std::make_unique<EmulatedMachines>(*this);
    const std::string why = emulation_->take(emulate_count_);
    if (!why.empty()) {
        dprintfx(D_ALWAYS, "Corv_startd: cannot emulate %d machines: %s.\n", emulate_count_, why.c_str());
        // emulation_ being null is what all other methods take as "not emulating", so a failed
        // take must not leave the object behind.
        emulation_.reset();
        return -1;
    }
    security_settings().emulated_machines = emulation_->names();
    dprintfx(D_ALWAYS, "Corv_startd: emulates %d machines, %s to %s.\n", emulate_count_,
             emulation_->names().front().c_str(), emulation_->names().back().c_str());
    return 0;
}

std::string Startd::orderedMachine(int fd) const {
    if (!emulation_) return "";
    // The name belongs to the local end of the connection, not to the caller. A machine that is in
    // the hosts file but was not taken answers "": with two machines taken, the address of a third
    // one gives no name.
    const std::string name = hosts_file_name_of_local_address(fd);
    return emulation_->has(name) ? name : "";
}

void Startd::config() {
    // A second call changes nothing once the collector queue exists; a new central manager comes
    // in through targetCollector instead.
    if (collector_ || !cluster()) return;
    std::vector<string> hosts;
    const Vector<string>& list = cluster()->get_central_manager_list();
    for (int i = 0; i < list.size(); ++i) hosts.push_back(list[i]);
    string target("collector on ");
    target += hosts.empty() ? string("(none)") : hosts[0];
    collector_ = std::make_unique<MachineQueue>(MachineQueue::CM_QUEUE, nullptr, target);
    targetCollector(hosts, true);
    collector_->setTimeout(10000);
}

void Startd::targetCollector(const std::vector<string>& hosts, bool local) {
    // On the central manager's machine its Unix socket, which serves the
    // same transactions as the collector port.
    string local_cm;
    if (local) {
        local_cm = commDirectory();
        local_cm += "/Corv_negotiator_stream";
    }
    string label("collector on ");
    label += hosts.empty() ? string("(none)") : hosts[0];
    collector_->setTarget(hosts, cluster()->get_cm_collector_stream_port(), local_cm, label);
}

// A failure here is logged and the start goes on with the next part, so a startd whose spawner did
// not start still reports its machine.
void Startd::startThreads() {
    // Before the listeners: a verification after a restart hears of the
    // outcomes kept.
    resendKeptOutcomes();
    // Before the listeners, whose open gives the startd's ids up: the
    // spawner keeps the ids the startd was started with.
    launcher_ = std::make_unique<StarterLauncher>();
    std::string error;
    if (!launcher_->start(error)) dprintfx(D_ALWAYS, "Corv_startd: no step can run: %s\n", error.c_str());
    if (startUnixConnectionThread() < 0) dprintfx(D_ALWAYS, "Corv_startd: cannot start the Unix listener.\n");
    if (startStreamConnectionThread() < 0) dprintfx(D_ALWAYS, "Corv_startd: cannot start the stream listener.\n");
    reporter_ = std::thread([this] { reportLoop(); });
}

// On false, `uid` and `gid` are left as the caller set them, which resendKeptOutcomes relies on. A
// daemon user with uid 0 counts as none. After the change of user the effective uid is no longer
// 0, so from then on this answers false.
bool Startd::daemonUser(uid_t& uid, gid_t& gid) const {
    if (geteuid() != 0 || !cluster() || cluster()->get_daemon_user().length() == 0) return false;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwnam_r(cluster()->get_daemon_user().data(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
        found->pw_uid == 0)
        return false;
    uid = found->pw_uid;
    gid = found->pw_gid;
    return true;
}

void Startd::resendKeptOutcomes() {
    if (!cluster()) return;
    // The ids start as the current ones and are replaced if there is a daemon user. The store is
    // opened while the startd is still root, so it is given the ids the startd will run with, not
    // those it has now.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    daemonUser(uid, gid);
    const std::string why = kept_outcomes_.open(cluster()->get_execute_directory().data(), uid, gid);
    if (!why.empty()) {
        dprintfx(D_ALWAYS, "Corv_startd: step outcomes are not kept across a restart: %s.\n", why.c_str());
        return;
    }
    const std::vector<OutcomeStore::Outcome> kept = kept_outcomes_.load();
    for (const OutcomeStore::Outcome& o : kept) {
        dprintfx(D_ALWAYS,
                 "Corv_startd: step %s%s%s ended before the restart (%s); its end goes to its schedd again.\n",
                 peer_text(o.step_id.c_str()).data(), o.origin.empty() ? "" : " on ",
                 peer_text(o.origin.c_str()).data(), peer_text(o.line.c_str()).data());
        // No dispatch time is passed, so 0 is recorded for the run. Until this report leaves its
        // queue, endOnItsWay therefore takes an order for the step as the ended start, whatever
        // its dispatch time. The file name goes along so that the outcome can be forgotten once
        // answered.
        queueForSchedd(o.step_id, o.line, true, o.origin, o.file);
    }
}

void Startd::outcomeTaken(const std::string& file) { kept_outcomes_.forget(file); }

void Startd::handleOpenReturn(int result) {
    if (result == 0)
        ++opens_ok_;
    else
        dprintfx(D_ALWAYS, "Corv_startd: a listener could not open: %s\n", strerror(result));
    // The two opens are the Unix and the stream listener of startThreads. The atomic increment
    // gives the value 2 to one call alone, so the change of user happens once and after both,
    // whether they succeeded or not: a result of 0 and one of EADDRINUSE lead to the drop and to
    // "1 listeners open".
    if (++opens_returned_ != 2) return;
    dropToDaemonUser();
    dprintfx(D_ALWAYS, "Corv_startd: started%s, %d listeners open.\n", drained_ ? " drained" : "", opens_ok_.load());
}

// Started as root with a daemon user, the startd runs as that user, with
// that user's groups, from here on, every thread of it: starters start,
// and steps are signalled, through the spawner, which kept root.
void Startd::dropToDaemonUser() {
    uid_t uid;
    gid_t gid;
    if (!daemonUser(uid, gid)) {
        if (geteuid() == 0 && cluster() && cluster()->get_daemon_user().length() > 0)
            dprintfx(D_ALWAYS, "Corv_startd: the daemon user %s does not exist; the startd stays root.\n",
                     cluster()->get_daemon_user().data());
        return;
    }
    const string& name = cluster()->get_daemon_user();
    // The order matters: initgroups and setgid need root, and setuid, called as root, gives up the
    // real, effective and saved ids for good, so it comes last.
    if (initgroups(name.data(), gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        dprintfx(D_ALWAYS, "Corv_startd: cannot become the daemon user %s: %s\n", name.data(), strerror(errno));
        // A failure between the three calls can leave the ids partly changed, so the start is
        // failed instead of going on in that state.
        failStart("Start-up failed.");
        return;
    }
    // Changed ids make the process undumpable; the core directory is there
    // for its cores.
    prctl(PR_SET_DUMPABLE, 1);
    dprintfx(D_ALWAYS, "Corv_startd: runs as the daemon user %s (uid %d); its spawner starts the starters as root.\n",
             name.data(), static_cast<int>(uid));
}

// Besides waking the reporter, stopping_ makes startStep refuse new steps and queueForScheddLocked
// drop what it is given. The running steps are not touched here; the destructor vacates them.
void Startd::shutdown() {
    {
        std::lock_guard<std::mutex> hold(mtx_);
        stopping_ = true;
        wake_.notify_all();
    }
    CvNetProcess::shutdown();
}

// The first match wins, so a drained machine answers "Drained" even while steps still run on it.
// It takes mtx_, which is not recursive, so it must not be called with mtx_ held.
std::string Startd::state() {
    if (drained_) return "Drained";
    if (flushed_) return "Flush";
    if (emulation_) return emulation_->running() ? "Busy" : "Idle";
    std::lock_guard<std::mutex> hold(mtx_);
    return steps_.empty() ? "Idle" : "Busy";
}

void Startd::reportMachine(const std::string& machine) {
    if (!collector_) return;
    if (emulation_) return emulation_->report(*collector_, machine, drained_);
    // The measuring is done without the lock, and state() takes it for itself; only the count of
    // the steps below needs it here.
    MachineFacts facts = measure_machine(cluster()->get_execute_directory().data(), state());
    std::map<std::string, int> in_use;
    {
        std::lock_guard<std::mutex> hold(mtx_);
        // A class seen for the first time starts at 0, so two steps of class A and one of class B
        // give A 2 and B 1.
        for (auto& [id, step] : steps_) ++in_use[step->job_class];
    }
    facts.run_policy = run_policy_text(official_hostname().data(), facts.cpus, in_use);
    std::vector<unsigned char> record = machine_record(facts);
    dprintfx(D_ALWAYS, "Corv_startd: machine report: %d cpus, %lld MB memory, %lld KB swap, %lld KB disk, load %.2f, %s.\n",
             facts.cpus, facts.real_memory_mb, facts.swap_kb, facts.disk_kb, facts.load_average, facts.state.c_str());
    collector_->enQueue(new MachineReportTransaction(std::move(record), official_hostname().data()));
}

// A report at start-up, then one every machine update interval.
void Startd::reportLoop() {
    // The lower bound of 1 keeps a setting of 0 or less from making the wait return at once and
    // the loop spin.
    const int interval = cluster() ? std::max(1, cluster()->get_machine_update_interval()) : 300;
    std::unique_lock<std::mutex> hold(mtx_);
    while (!stopping_) {
        // reportMachine and state() lock mtx_ themselves, so it has to be free during the report.
        hold.unlock();
        reportMachine();
        hold.lock();
        // The condition is tested before the wait begins, so a stop that came during the report,
        // when nobody was waiting, is still noticed at once. A spurious wake-up brings no early
        // report.
        wake_.wait_for(hold, std::chrono::seconds(interval), [this] { return stopping_; });
    }
}

// The order of work is: checks that need no lock, the pipes, registration under both locks, the
// starter, its order, the follower. An answer of "" can also mean that the order repeats a start
// already carried out, in which case no second starter is made.
std::string Startd::startStep(const StarterOrder& order, const std::string& machine) {
    const std::string id = order.step_id.data();
    std::vector<char> buf(16384);
    passwd owner{};
    passwd* pw = nullptr;
    if (getpwnam_r(order.owner.data(), &owner, buf.data(), buf.size(), &pw) != 0 || !pw)
        return std::string("the owner ") + order.owner.data() + " does not exist on this machine";
    // A startd whose spawner runs as root runs anyone's steps.
    const bool root = launcher_ && launcher_->privileged();
    // Without root the spawner cannot become another user, so the step's owner has to be the user
    // the startd itself runs as.
    if (!root && pw->pw_uid != geteuid())
        return "this startd is not running as root: it runs only steps of " + user_name(geteuid()) + ", not of " +
               order.owner.data();
    if (emulation_) {
        // Held across the emulation's own start as well, so that stepKnown cannot find the step
        // unknown and give its start up while it is being made.
        std::lock_guard<std::mutex> hold_starts(starts_mtx_);
        const std::string given_up = givenUpStart(order, machine);
        if (!given_up.empty()) return given_up;
        return endOnItsWay(order, machine) ? "" : emulation_->startStep(order, machine, step_class(order), drained_);
    }
    if (drained_) return "the startd is drained";
    if (flushed_) return "the startd is flushed";
    if (!launcher_) return "the startd cannot start starters";

    auto step = std::make_shared<RunningStep>();
    step->id = id;
    step->job_class = step_class(order);
    step->order = order;
    // Element 0 is the reading end and element 1 the writing end. The startd writes the order into
    // order_pipe[1] and the starter reads it from order_pipe[0]; the reports run the other way,
    // from report_pipe[1] to report_pipe[0].
    FileDesc* order_pipe[2] = {nullptr, nullptr};
    FileDesc* report_pipe[2] = {nullptr, nullptr};
    if (FileDesc::pipe(order_pipe) != 0) return "cannot make a pipe";
    if (FileDesc::pipe(report_pipe) != 0) {
        delete order_pipe[0];
        delete order_pipe[1];
        return "cannot make a pipe";
    }
    {
        std::lock_guard<std::mutex> hold_starts(starts_mtx_);
        // Both checks come before mtx_ is taken, because endOnItsWay locks it itself.
        const std::string given_up = givenUpStart(order, machine);
        // A start already refused is not tested further, or it would also be logged as taken.
        const bool ended = given_up.empty() && endOnItsWay(order, machine);
        std::lock_guard<std::mutex> hold(mtx_);
        auto running = steps_.find(id);
        if (stopping_ || running != steps_.end() || !given_up.empty() || ended) {
            for (FileDesc* f : {order_pipe[0], order_pipe[1], report_pipe[0], report_pipe[1]}) delete f;
            // An end on its way was logged as taken: it stays taken, also
            // by a startd that is stopping (the end is kept on disk).
            if (!given_up.empty()) return given_up;
            if (ended) return "";
            if (stopping_) return "the startd is stopping";
            // `running` points to an entry here: the other three reasons for entering this block
            // have been answered above.
            return same_start_again(order, running->second->order.dispatch) ? "" : "the step runs already";
        }
        // Registered before the starter exists, so that a second order arriving meanwhile finds
        // the step. A step can thus be seen before its starter's pid is set, and users of
        // starter_pid test that it is above 0.
        steps_[id] = step;
    }
    int err = 0;
    // The captured shared_ptr keeps the step alive until this call, even if steps_ has let it go.
    // The status is stored before the post, so that the follower can read it after its wait.
    auto starter_ended = [step](int status) {
        step->starter_status = status;
        step->ended.post(0);
    };
    const pid_t pid = launcher_->startStarter(order_pipe[0]->fd(), report_pipe[1]->fd(), starter_ended, err);
    delete order_pipe[0];
    // The startd's copy of the writing end must go: while it is open, the follower's read never
    // sees the end of the pipe, even after the starter is gone.
    delete report_pipe[1];
    if (pid < 0) {
        delete order_pipe[1];
        delete report_pipe[0];
        std::lock_guard<std::mutex> hold(mtx_);
        // The registration is taken back, or the step would count as running and a later order for
        // it would be refused.
        steps_.erase(id);
        return std::string("cannot start the starter: ") + strerror(err);
    }
    {
        std::lock_guard<std::mutex> hold(mtx_);
        step->starter_pid = pid;
    }
    {
        CvStream out(order_pipe[1], XDR_ENCODE);
        StarterOrder copy = order;
        if (!copy.route(out) || !out.endofrecord(TRUE))
            dprintfx(D_ALWAYS, "Corv_startd: step %s: the order could not be handed to the starter.\n", id.c_str());
    }
    delete order_pipe[1];
    dprintfx(D_ALWAYS, "Corv_startd: step %s of %s handed to starter %d.\n", id.c_str(), order.owner.data(), pid);
    // The follower gets a plain descriptor of its own, which it closes itself, so the FileDesc can
    // be deleted here.
    const int report_fd = dup(report_pipe[0]->fd());
    delete report_pipe[0];
    std::lock_guard<std::mutex> hold(mtx_);
    // Stored under mtx_, which the follower needs before it looks for its own entry: even when the
    // starter ends at once, the thread finds itself in the map.
    followers_[id] = std::thread([this, step, report_fd] { followStarter(step, report_fd); });
    return "";
}

// Logs the starter's report lines until it ends and passes the outcome on
// to the step's schedd.
void Startd::followStarter(std::shared_ptr<RunningStep> step, int report_fd) {
    std::string line, outcome, kept_file;
    char c;
    // Ends when no process holds the writing end any more, or on a read error. Text after the last
    // newline is not treated as a line.
    while (read(report_fd, &c, 1) == 1) {
        if (c != '\n') {
            line += c;
            continue;
        }
        // rfind with position 0 tests the beginning of the line alone, without searching the rest
        // of it.
        const bool started = line.rfind(STARTER_STARTED, 0) == 0;
        if (started) {
            // Known before the line is logged: whoever saw the line finds
            // the step running (a task may be started in it).
            std::lock_guard<std::mutex> hold(mtx_);
            step->step_pid = static_cast<pid_t>(std::atoi(line.c_str() + std::strlen(STARTER_STARTED)));
        }
        dprintfx(D_ALWAYS, "Corv_startd: step %s: %s\n", step->id.c_str(), peer_text(line.c_str()).data());
        const bool ended = line.rfind(STARTER_EXITED, 0) == 0 || line.rfind(STARTER_SIGNALLED, 0) == 0;
        if (started) {
            // The first line that ends or rejects the step settles the outcome; later ones are
            // logged but change nothing. A start line goes out at once and is not an outcome.
            tellSchedd(step->id, line);
        } else if (outcome.empty() && (ended || line.rfind(STARTER_REJECTED, 0) == 0)) {
            {
                std::lock_guard<std::mutex> hold(mtx_);
                // When the startd itself ended the step through a flush or its own stop, the exit
                // or signal line is replaced by "vacated". A rejection is passed on unchanged, as
                // the step had not ended.
                outcome = ended && step->vacating ? std::string("vacated") : line;
                step->ended_line = true;
            }
            // Kept at once, not when the starter is gone: a startd killed
            // meanwhile still knows the end after its restart.
            kept_file = keepOutcome(step->id, outcome, "");
        }
        line.clear();
    }
    close(report_fd);
    // The closing of the pipe and the end of the starter are two events. starter_status may be
    // read only after the post of the end-of-starter call.
    step->ended.wait();
    endTasksOf(*step);
    const int status = step->starter_status;
    dprintfx(D_ALWAYS, "Corv_startd: step %s: starter ended with status %d.\n", step->id.c_str(), status);
    // The starter went away without an end line, so one is made up for the schedd, which would
    // otherwise hear nothing: with status 9 the text says that the starter ended with status 9
    // before the step ended.
    if (outcome.empty()) {
        outcome = std::string(STARTER_REJECTED) + " the starter ended with status " + std::to_string(status) +
                  " before the step ended";
        kept_file = keepOutcome(step->id, outcome, "");
    }
    // The outcome goes once the step is gone here, so that a start order
    // that follows it finds the step id free; until it left its queue a
    // verification hears that the step ended.
    queueForSchedd(step->id, outcome, true, "", kept_file, step->order.dispatch);
    std::lock_guard<std::mutex> hold(mtx_);
    auto it = followers_.find(step->id);
    // In normal running nobody joins this thread, so it detaches itself before its entry is
    // erased; destroying a joinable std::thread would end the process. When stopping, the
    // destructor does the join, and the entry is left to it.
    if (it != followers_.end() && !stopping_) {
        it->second.detach();
        followers_.erase(it);
    }
}

// An outcome is kept on disk before it is queued, and until its schedd
// answered it.
void Startd::tellSchedd(const std::string& step_id, const std::string& line, bool outcome, const std::string& origin) {
    queueForSchedd(step_id, line, outcome, origin, outcome ? keepOutcome(step_id, line, origin) : "");
}

std::string Startd::keepOutcome(const std::string& step_id, const std::string& line, const std::string& origin) {
    // Goes through the group's path with a single end; front() is there because keepOutcomes
    // answers one file name for each end it is given.
    return keepOutcomes({StepEnd{origin, step_id, line}}).front();
}

std::vector<std::string> Startd::keepOutcomes(const std::vector<StepEnd>& ends) {
    // Has one place per end, in the same order, which tellScheddEnds relies on. With no open store
    // all the names stay empty, and the outcomes are still sent but do not outlast a restart.
    std::vector<std::string> files(ends.size());
    if (!kept_outcomes_.opened()) return files;
    std::vector<OutcomeStore::Outcome> kept;
    for (const StepEnd& e : ends) kept.push_back({e.step_id, e.origin, e.line, ""});
    std::vector<std::string> errors;
    kept_outcomes_.keepAll(kept, errors);
    for (size_t i = 0; i < kept.size(); ++i) {
        if (errors[i].empty())
            dprintfx(D_ALWAYS, "Corv_startd: step %s: its end is kept until its schedd took it.\n",
                     peer_text(kept[i].step_id.c_str()).data());
        else
            dprintfx(D_ALWAYS, "Corv_startd: step %s: its end is not kept across a restart: %s\n",
                     peer_text(kept[i].step_id.c_str()).data(), errors[i].c_str());
        // keepAll works on `kept` itself, which went in with an empty file field; the name is read
        // back from there.
        files[i] = kept[i].file;
    }
    return files;
}

// The group's outcomes are queued under one take of the lock, which the
// start orders need too (endOnItsWay): taken once an end, it passed back and
// forth between this thread and them.
void Startd::tellScheddEnds(const std::vector<StepEnd>& ends) {
    // The disk work is done before mtx_ is taken, so nobody waiting for the lock waits for the
    // disk.
    const std::vector<std::string> files = keepOutcomes(ends);
    std::lock_guard<std::mutex> hold(mtx_);
    for (size_t i = 0; i < ends.size(); ++i)
        queueForScheddLocked(ends[i].step_id, ends[i].line, true, ends[i].origin, files[i], ends[i].dispatch);
}

void Startd::tellScheddLines(const std::vector<StepLine>& lines) {
    std::lock_guard<std::mutex> hold(mtx_);
    // The dispatch of 0 goes unused, as it is recorded for outcomes alone.
    for (const StepLine& l : lines) queueForScheddLocked(l.step_id, l.line, false, l.origin, "", 0);
}

void Startd::queueForSchedd(const std::string& step_id, const std::string& line, bool outcome,
                            const std::string& origin, const std::string& kept_file, long dispatch) {
    std::lock_guard<std::mutex> hold(mtx_);
    queueForScheddLocked(step_id, line, outcome, origin, kept_file, dispatch);
}

void Startd::queueForScheddLocked(const std::string& step_id, const std::string& line, bool outcome,
                                  const std::string& origin, const std::string& kept_file, long dispatch) {
    // Done before anything that can return early, so an ended step is no longer counted as running
    // even if its line cannot be sent. Removing it and counting its outcome below happen under the
    // same hold of the lock, so stepKnown does not see the moment between them.
    if (outcome) steps_.erase(step_id);
    const size_t last = step_id.rfind('.');
    // The host is all that stands before the last two dots: "nodea.12.0" has them at 5 and 8 and
    // gives "nodea", while "12.0" has one dot and is dropped. A dot at position 0 is caught
    // beforehand, as last - 1 would wrap around and make rfind search the whole id.
    const size_t middle = last == std::string::npos || last == 0 ? std::string::npos : step_id.rfind('.', last - 1);
    // While stopping, nothing more is queued; an outcome kept on disk is sent by the next run of
    // the startd.
    if (middle == std::string::npos || !cluster() || stopping_) return;
    std::unique_ptr<MachineQueue>& q = scheddQueue(step_id.substr(0, middle), origin);
    // Counted before it is queued: the delivery thread counts it off once
    // it leaves (StepStatusReport::dequeued), never inside enQueue.
    const std::string key = outcomeKey(step_id, origin);
    if (outcome) {
        // A count, not a flag: a step run again can end before the report of its earlier end has
        // left. The dispatch time recorded next to it is that of the latest end.
        ++outcomes_on_their_way_[key];
        dispatches_on_their_way_[key] = dispatch;
    }
    // An answer of 0 means the report was not queued, so it will not be counted off on leaving.
    // The count is taken back here, or stepKnown would go on answering 2 for this step.
    if (q->enQueue(new StepStatusReport(step_id, line, outcome, origin, kept_file)) == 0 && outcome)
        countOutcomeOff(key);
}

// Called holding the startd's mutex.
void Startd::countOutcomeOff(const std::string& key) {
    auto it = outcomes_on_their_way_.find(key);
    // The entry is removed at 0 and not left there, since stepKnown and endOnItsWay test whether
    // the key exists, not its number. From 2 the first call leaves 1 and keeps both entries; the
    // second removes both.
    if (it == outcomes_on_their_way_.end() || --it->second != 0) return;
    outcomes_on_their_way_.erase(it);
    dispatches_on_their_way_.erase(key);
}

// The schedd is the host part of the step id; on this machine its socket
// in the communication directory.
std::unique_ptr<MachineQueue>& Startd::scheddQueue(const std::string& host, const std::string& origin) {
    // The look-up creates an empty entry for a new pair, which is filled below. The reference
    // stays valid when other queues are added, because std::map does not move its elements.
    std::unique_ptr<MachineQueue>& q = schedds_[{host, origin}];
    if (!q) {
        q = std::make_unique<MachineQueue>(MachineQueue::SCHEDD_QUEUE, nullptr, string(("schedd on " + host).c_str()));
        string unix_path;
        // Compared as text: a step id that names this machine in another form than the official
        // host name is sent without the Unix socket path.
        if (host == official_hostname().data()) {
            unix_path = commDirectory();
            unix_path += "/";
            unix_path += SCHEDD_UNIX_SOCKET_NAME;
        }
        q->setTarget({string(host.c_str())}, cluster()->get_schedd_stream_port(), unix_path);
        q->setRetryDelay(5000);
        q->setTimeout(30000);
    }
    return q;
}

// starts_mtx_ is held from the look-up to the giving up. If the step is unknown with a dispatch of
// 500, that start is noted, and an order dispatched at 500 that arrives later is refused by
// givenUpStart. With a dispatch of 0 there is no start to name, and nothing is given up.
int Startd::stepKnown(const std::string& step_id, const std::string& machine, long dispatch) {
    std::lock_guard<std::mutex> hold_starts(starts_mtx_);
    // The lambda limits the hold of mtx_ to the look-up. steps_ is asked before the outcomes, so a
    // step running again answers 1 even while the report of an earlier end still waits.
    const int known = [&] {
        if (emulation_ && emulation_->runs(step_id, machine)) return 1;
        std::lock_guard<std::mutex> hold(mtx_);
        if (steps_.count(step_id)) return 1;
        return outcomes_on_their_way_.count(outcomeKey(step_id, machine)) ? 2 : 0;
    }();
    if (known == 0 && dispatch != 0) given_up_starts_.add(step_id, machine, dispatch);
    return known;
}

std::string Startd::givenUpStart(const StarterOrder& order, const std::string& machine) {
    if (order.dispatch == 0 || !given_up_starts_.has(order.step_id.data(), machine, order.dispatch)) return "";
    dprintfx(D_ALWAYS, "Corv_startd: step %s: the start dispatched at %ld is refused: its schedd found it not carried "
             "out here and gave it up.\n", peer_text(order.step_id.data()).data(), order.dispatch);
    return "its schedd gave this start up";
}

// The end of the very start the order names: a start dispatched anew (the
// schedd took the end in and started the step again before the end's
// delivery was counted off here) is carried out.
bool Startd::endOnItsWay(const StarterOrder& order, const std::string& machine) {
    {
        std::lock_guard<std::mutex> hold(mtx_);
        const std::string key = outcomeKey(order.step_id.data(), machine);
        if (!outcomes_on_their_way_.count(key)) return false;
        const auto ended = dispatches_on_their_way_.find(key);
        const long ended_dispatch = ended == dispatches_on_their_way_.end() ? 0 : ended->second;
        // Only two known and different times tell two runs apart. With an end recorded for 500, an
        // order of 600 is a new run and answers false; an order of 500, or a 0 on either side, is
        // taken as the start that ended.
        if (ended_dispatch != 0 && order.dispatch != 0 && order.dispatch != ended_dispatch) return false;
    }
    dprintfx(D_ALWAYS, "Corv_startd: step %s ended here and its end is on its way to its schedd; the order is taken "
             "and not carried out again.\n", peer_text(order.step_id.data()).data());
    return true;
}

// Locks mtx_ itself, so it must be called without it, and not from within enQueue, which
// queueForScheddLocked calls holding it.
void Startd::outcomeLeft(const std::string& step_id, const std::string& origin) {
    std::lock_guard<std::mutex> hold(mtx_);
    countOutcomeOff(outcomeKey(step_id, origin));
}

void Startd::flush(const std::string& machine) {
    if (emulation_) {
        emulation_->flush(machine);
        return reportMachine(machine);
    }
    // Set before the steps are collected, so that an order arriving from now on is refused while
    // the running steps are told to end.
    flushed_ = true;
    std::vector<pid_t> starters;
    {
        std::lock_guard<std::mutex> hold(mtx_);
        dprintfx(D_ALWAYS, "Corv_startd: flush: %d steps are vacated.\n", static_cast<int>(steps_.size()));
        for (auto& [id, step] : steps_) {
            // Marked before the signal goes out, so that the follower already finds the mark when
            // the end line comes in.
            step->vacating = true;
            if (step->starter_pid > 0) starters.push_back(step->starter_pid);
        }
    }
    // Signalled after the lock is released. launcher_ needs no test here, as a pid is in the list
    // only if launcher_ started it.
    for (pid_t pid : starters) launcher_->signalStarter(pid, SIGTERM);
    reportMachine();
}

void Startd::drain(const std::string& machine) {
    drained_ = true;
    dprintfx(D_ALWAYS, "Corv_startd: drained; running steps go on, no new one is taken.\n");
    // Reported at once, so that the collector does not hear of the change only at the next
    // interval; flush and resume do the same.
    reportMachine(emulation_ ? machine : std::string());
}

void Startd::resume(const std::string& machine) {
    if (emulation_) {
        drained_ = false;
        emulation_->resume(machine);
        dprintfx(D_ALWAYS, "Corv_startd: resumed; steps are taken again.\n");
        return reportMachine(machine);
    }
    // Both marks are cleared, so one resume ends a drain and a flush alike. Steps the flush
    // vacated are not started from here; they need a new start order.
    drained_ = false;
    flushed_ = false;
    dprintfx(D_ALWAYS, "Corv_startd: resumed; steps are taken again.\n");
    reportMachine();
}

bool Startd::limitReached(const std::string& step_id, int limit_type, const std::string& machine) {
    if (emulation_) return emulation_->limitReached(step_id, machine, limit_type);
    pid_t starter = 0, group = 0;
    {
        std::lock_guard<std::mutex> hold(mtx_);
        auto it = steps_.find(step_id);
        if (it == steps_.end()) return false;
        // The pids are copied under the lock and the signal is sent after it is released, as in
        // killStep.
        starter = it->second->starter_pid;
        group = it->second->step_pid;
    }
    const bool hard = limit_type == 2;
    dprintfx(D_ALWAYS, "Corv_startd: step %s reached its %s wall-clock limit.\n", step_id.c_str(), hard ? "hard" : "soft");
    // The limit type 2 ends the step through its starter. The step is not marked as vacating, so
    // its schedd gets the starter's own end line and not "vacated".
    if (hard) return starter > 0 && launcher_->signalStarter(starter, SIGTERM);
    // The soft limit is the step's to handle: its process group is told.
    return group > 0 && launcher_->signalStep(group, SIGXCPU);
}

bool Startd::killStep(const std::string& step_id, const std::string& machine) {
    if (emulation_) return emulation_->killStep(step_id, machine);
    pid_t starter = 0;
    {
        std::lock_guard<std::mutex> hold(mtx_);
        auto it = steps_.find(step_id);
        if (it == steps_.end()) return false;
        starter = it->second->starter_pid;
    }
    dprintfx(D_ALWAYS, "Corv_startd: killing step %s.\n", step_id.c_str());
    // False also when the step is registered but its starter's pid is not set yet, or when the
    // signal could not be sent. True says the signal went out, not that the step has ended: that
    // is learnt by its follower, which reports the end line unchanged, as `vacating` is not set
    // here.
    return starter > 0 && launcher_->signalStarter(starter, SIGTERM);
}
