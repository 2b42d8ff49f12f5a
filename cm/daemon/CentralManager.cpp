/*
 * Sets up, configures and shuts down the central manager daemon. The constructor publishes the
 * instance in cm::thecm and registers allocators, so that the library builds the daemon's own
 * steps, jobs and machines. initialize() reads the options and fills the command table; config()
 * applies the parameters through init_params() under the serverpath and Queues locks and then
 * files the machines in the topology trees. Much of the code tests cluster() and keeps its
 * defaults while there is no cluster configuration. The destructor stops timers and threads before
 * it frees the data they use.
 */
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "base/DumpFile.h"
#include "inbound/ForwardStartdInfo.h"
#include "InboundCommands.h"
#include "scheduling/SchedulerRequests.h"
#include "scheduling/TopDog.h"
#include "cm.h"
#include "machines/cmCpuManager.h"
#include "fairshare/cmFairShare.h"
#include "machines/cmMcmManager.h"
#include "machines/cmPCoreManager.h"
#include "machines/cmQzBlockManager.h"
#include "machines/cmQzMachine.h"
#include "machines/cmQzManager.h"
#include "config/CvCluster.h"
#include "config/Expression.h"
#include "fwork/RouteWords.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"
#include "util/OfficialHostname.h"
#include "thread/RASModule.h"

// Set by the constructor and cleared by the destructor, so code that can run outside that span has
// to test it for null.
cm* cm::thecm = nullptr;

namespace {

// The names the central manager goes by.
const char* const kServiceName = "Corv_negotiator";
const char* const kDCEName = "Corv_negotiator_DCE";
const char* const kUnixStreamFileName = "Corv_negotiator_stream";
const char* const kLogFileName = "NegotiatorLog";
const char* const kDumpDirectoryPrefix = "/.Corv_negotiator.";

// The ports when the process has no cluster configuration yet.
constexpr int kDefaultStreamPort = 9614;
constexpr int kDefaultCollectorStreamPort = 9612;

// Read anew at each call rather than kept, so a replaced configuration is seen at once. Null means
// no configuration is loaded.
CvCluster* cluster() { return CvConfig::this_cluster; }

}  // namespace

cm::cm() : CvNetProcess(1) {
    thecm = this;
    inactive_jobs = &inactivequeue;
    NegotiatorTime = time(nullptr);
    inbound_updated_queue = 0;
    // The scale-across message classes register their allocators with the
    // context factory when scale-across scheduling is built.
    Step::_allocFcn = allocStep;
    // These allocator pointers are static and outlive the object, which is why the destructor
    // withdraws them again.
    Job::_allocFcn = allocJob;
    Machine::_allocFcn = alloccmMachine;
    CpuManager::registerAlloc(cmCpuManager::allocCpuMgr);
    McmManager::registerAlloc(cmMcmManager::allocMcmMgr);
    PCoreManager::registerAlloc(cmPCoreManager::allocPCoreMgr);
    CvMcm::registerAlloc(cmMcm::allocMcm);
    CvPCore::registerAlloc(cmPCore::allocPCore);
    the_scheduler = nullptr;
    MachineNumber = 0;
    total_neg_loop_time = 0;
    globalCMFairShareHashtable = new cmFairShareHashtable("globalCMFairShareHashtable");
    qzsched_pipe[0] = qzsched_pipe[1] = nullptr;
    // Holds until init_params() finds a cluster configuration with its own value.
    max_top_dogs = 1;
}

namespace {

// Each tree holds a reference on its machines, which deleting the tree does
// not give back.
void deleteTrees(cm::MachineTreeTable& table) {
    for (auto it = table.begin(); it != table.end(); ++it) {
        (*it)->scan([](cmMachine* m, void*, void*) { m->rel_ref(__PRETTY_FUNCTION__); });
        delete *it;
    }
}

}  // namespace

void cm::dropTopDogs() {
    // A persistent top dog is in both lists: it goes with the second.
    SimpleVector<TopDog*>& former = top_dogs_from_last_dispatching_cycle;
    // Persistent entries are skipped because the loop below deletes them; deleting them here as
    // well would free them twice.
    for (int i = 0; i < former.size(); ++i)
        if (!former[i]->_persistent) delete former[i];
    former.clear();
    for (int i = 0; i < persistent_top_dogs.size(); ++i) delete persistent_top_dogs[i];
    persistent_top_dogs.clear();
}

// The order is the point: whatever can run on another thread stops first, and only then do the
// lists, trees and managers go. thecm stays set to the end, so code run by these releases can
// still reach the daemon through it.
cm::~cm() {
    stopIntervalTimers();
    // The listener threads use the command table and the collector listener.
    wakeUpListenSockets();
    waitForListenSockets();
    // The connection threads and the workers use the daemon's members.
    stopServices();
    dropTopDogs();
    let_ended_jobs_go();
    clear_serverpath();
    // Reports that no batch took give back their machines.
    for (ForwardStartdInfoWorkItem* item : forward_startd_info_work_item_list) item->rel_ref(__PRETTY_FUNCTION__);
    forward_startd_info_work_item_list.clear();
    releaseMachineGroups();
    scheduling::destroyScheduler(the_scheduler);
    delete globalCMFairShareHashtable;
    // The block manager was built on qz_machine, so it goes before that machine. All four pointers
    // may be null when Quazel was never set up, which delete accepts.
    delete qz_block_manager;
    delete qz_query_machine;
    delete qz_machine;
    delete qz_manager;
    deleteTrees(globalSuperNodePath);
    deleteTrees(globalSuperSegmentPath);
    deleteTrees(globalShuffleSegmentPath);
    deleteTrees(globalSectorPath);
    // A pointer is cleared only while it still holds this daemon's function, so an allocator
    // registered by someone else since then stays. thecm is treated the same way below.
    if (Step::_allocFcn == allocStep) Step::_allocFcn = nullptr;
    if (Job::_allocFcn == allocJob) Job::_allocFcn = nullptr;
    if (Machine::_allocFcn == alloccmMachine) Machine::_allocFcn = nullptr;
    if (thecm == this) thecm = nullptr;
}

// The timers' and the timed queues' actions use the daemon (Queues,
// cm_event, the step trees): they stop before any member goes.
void cm::stopIntervalTimers() {
    cmIntervalTimer* timers[] = {&display_thread_count, &monitor_thread, &rebalance_thread, &clean_qz_blocks_thread,
                                 &localCMPollingThread};
    for (cmIntervalTimer* timer : timers) timer->stop();
    TimeDelayQueue* queues[] = {&inactivequeue,      &rejectqueue,   &wallclockhardqueue,
                                &wallclocksoftqueue, &assignedqueue, &deferredqueue};
    for (TimeDelayQueue* queue : queues) queue->stop();
}

Step* cm::allocStep() { return new cmStep; }
Job* cm::allocJob() { return new cmJob; }
Machine* cm::alloccmMachine() { return new cmMachine; }

// ---- what the library asks of the daemon ----

const char* cm::netprocessService() { return kServiceName; }
const char* cm::myName() { return kServiceName; }
const char* cm::myDCEName() { return kDCEName; }
int cm::transactionOrigin() { return CV_XactCM; }

int cm::netprocessStreamPort() { return cluster() ? cluster()->get_cm_stream_port() : kDefaultStreamPort; }

int cm::netprocessCollectorStreamPort() {
    return cluster() ? cluster()->get_cm_collector_stream_port() : kDefaultCollectorStreamPort;
}

// The path is composed at the first call and kept, so a later change of the communication
// directory does not reach it. The returned pointer belongs to the member string and must not be
// freed.
const char* cm::netprocessUnixPath() {
    if (negotiator_unix_stream_path.length() == 0) {
        negotiator_unix_stream_path = commDirectory();
        negotiator_unix_stream_path += "/";
        negotiator_unix_stream_path += kUnixStreamFileName;
    }
    return negotiator_unix_stream_path.data();
}

void cm::form_logfilename(string& name) { name = logFileInLogDirectory(kLogFileName); }

long cm::get_max_logbuffer_size() { return cluster() ? cluster()->get_max_logbuffer_size() : 0; }
int cm::get_trunc_on_open() { return cluster() ? cluster()->get_trunc_on_open() : 0; }

// Marks this host's own machine as the collector contact. A missing configuration or machine
// record is no error: the result is 0 in every case.
int cm::init_cm() {
    if (!cluster()) return 0;
    // Under the name the configuration stores local machines by, which may
    // differ from what gethostname answers (a short name, an alias).
    Machine* own = Machine::find_machine(official_hostname().data());
    if (!own) return 0;
    if (auto* m = dynamic_cast<cmMachine*>(own)) m->setFlag(cmMachine::COLLECTOR_CONTACT, true);
    // find_machine() returned a reference, which is given back whether or not the machine was a
    // cmMachine.
    own->rel_ref(__PRETTY_FUNCTION__);
    return 0;
}

// Answers 1 for an administrator and 0 otherwise, the reverse of strcmp. Names must match exactly,
// letter case included, and without a configuration nobody is an administrator.
int cm::admin_uidcmp(string& name) {
    if (!cluster()) return 0;
    const Vector<string>& admins = cluster()->get_administrator_list();
    for (int i = 0; i < admins.size(); ++i)
        if (std::strcmp(admins[i].data(), name.data()) == 0) return 1;
    return 0;
}

int cm::countOfTopDogs() const { return scheduling::countOfTopDogs(resource_allocation_list); }

// ---- locks ----

void cm::lockQueues(const char* caller) {
    char name[256];
    snprintf(name, sizeof name, "Queues lock in %s", caller);
    LOCK_TRACE(lockNamedWrite, &Queues, name);
}

void cm::unlockQueues(const char* caller) {
    char name[256];
    snprintf(name, sizeof name, "Queues lock in %s", caller);
    LOCK_TRACE(unlockNamed, &Queues, name);
}

namespace {

// The numbering lock's name says who takes it. It is composed only when the
// lock operation reads it: the lock is taken for every waiting step's
// vector-map check of a cycle.
struct MachineNumberLockName {
    // When names are not read, text keeps its fixed default and the formatting is saved.
    explicit MachineNumberLockName(const char* caller) {
        if (lockNamesRead()) snprintf(text, sizeof text, "MachineNumber lock in %s", caller);
    }
    char text[256] = "MachineNumber lock";
};

}  // namespace

void cm::lockMachineNumber(const char* caller) {
    const MachineNumberLockName name(caller);
    LOCK_TRACE(lockNamedWrite, &MachineNumberLock, name.text);
}

void cm::unlockMachineNumber(const char* caller) {
    const MachineNumberLockName name(caller);
    LOCK_TRACE(unlockNamed, &MachineNumberLock, name.text);
}

// Before the scheduler exists there is nothing to tell, and the call does nothing.
void cm::incMachineIndex(cmMachine* machine) {
    if (the_scheduler) scheduling::addMachine(*the_scheduler, *machine);
}

// ---- the command table ----

int cm::initialize(int argc, char** argv) {
    int rc = CvNetProcess::initialize(argc, argv);
    // The master starts the central manager with -f, -c and -C.
    if (rc == 0) rc = parseDaemonOptions(argc, argv);
    // The table is filled even when the steps above failed; the caller learns of the failure from
    // rc.
    int count = 0;
    const InboundCommand* rows = inbound_commands(&count);
    // A code whose transaction class is not in this build keeps an entry
    // without a driver: the table refuses it like an unknown code.
    CommandTable& table = processCommandTable();
    for (int i = 0; i < count; ++i) table.enter(rows[i].code, rows[i].name, rows[i].run);
    return rc;
}

// ---- the configuration pass ----

void cm::config() {
    refuseMulticluster();
    // The caller comes in holding the configuration lock. It is released and taken again for
    // writing, not upgraded, so another thread may get in between and nothing read before this
    // point should be relied on. The method ends with the lock held for reading.
    if (theCvNetProcess) {
        unlockConfig();
        lockConfigWrite();
    }
    // The order is serverpath, then Queues, then inside init_params() MachineSync and the single
    // machine's lock. Code that holds several of these must take them in the same order or risk a
    // deadlock.
    LOCK_TRACE(lockNamedWrite, &serverpath.lock, "serverpath");
    lockQueues("cm::config");
    init_params();
    updateFairShareDivisors();
    dprintfx(D_LOCKING, " LOCK: Released lock for config_lock in cm::config\n\n");
    unlockQueues("cm::config");
    LOCK_TRACE(unlockNamed, &serverpath.lock, "serverpath");
    // Runs after init_params() has initialised the current machines, and with Queues and
    // serverpath already released, because it takes locks of its own.
    buildTopologyTrees();
    logBanner();
    if (theCvNetProcess) {
        unlockConfig();
        lockConfigRead();
    }
}

// Contact between the central managers of a multicluster is not in this
// build: a configuration that joins clusters would leave them waiting for a
// partner that never answers, so the daemon does not start with it.
void cm::refuseMulticluster() {
    if (!cluster() || !cluster()->get_multicluster()) return;
    dprintfx(D_ALWAYS,
             "%s: The configuration joins clusters (cluster stanzas), but this central manager does not serve a "
             "multicluster. Remove the cluster stanzas to start it.\n",
             kServiceName);
    failStart("Start-up failed.");
}

void cm::updateFairShareDivisors() {
    if (!cmFairShare::isOn()) return;
    cmFairShare::calculateCpuPerShare("cm::config");
    cmFairShare::calculateCnodeSecondsPerShare("cm::config");
    cmFairShare::printData("cm::config");
}

namespace {

// One kind of topology index: how to read it from a machine, which table of trees it is filed in,
// and the log format. The format must take exactly two strings, the machine name and the result.
struct TopologyIndex {
    int (CvMachine::*get)() const;
    cm::MachineTreeTable cm::*table;
    const char* message;
};

// The position of a row is also its slot in cmMachine::topology_filed. A new row needs a slot
// there, and reordering the rows would make filed values be read against the wrong table.
const TopologyIndex kTopologyIndices[] = {
    {&CvMachine::get_super_node, &cm::globalSuperNodePath,
     "CM supernode: cm::reconfig: %s has been enqueued to BTreeManager (%s).\n"},
    {&CvMachine::get_super_segment, &cm::globalSuperSegmentPath,
     "CM segment: cm::reconfig: %s has been enqueued to BTreeManager (%s).\n"},
    {&CvMachine::get_shuffle_exchange_segment, &cm::globalShuffleSegmentPath,
     "CM shuffle: cm::reconfig: %s has been enqueued to BTreeManager (%s).\n"},
    {&CvMachine::get_sector, &cm::globalSectorPath,
     "CM sector: cm::reconfig: %s has been enqueued to BTreeManager (%s).\n"},
};

// Calls fn(machine) for every cmMachine of the current configuration, in
// name order, under MachineSync (read) and the machine's write lock.
template <class Fn>
void forEachCurrentMachine(const char* fn_name, Fn fn) {
    // Held for the whole walk so that the tree and the cursor stay valid. fn therefore must not
    // ask for MachineSync for writing, nor for the lock of the machine it is given.
    LOCK_TRACE(lockNamedRead, &Machine::MachineSync, "MachineSync");
    BTreeManager<Machine, char>::Cursor_t cursor(0, 5);
    for (Machine* m = Machine::machineNamePath.first(cursor); m; m = Machine::machineNamePath.next(cursor)) {
        auto* machine = dynamic_cast<cmMachine*>(m);
        // Machines that are no longer in the configuration, or are not the daemon's own type, are
        // passed over before their lock is taken.
        if (!machine || !machine->isCurrent()) continue;
        lockMachineWrite(machine->machine_lock(), machine->name.data(), fn_name, __LINE__);
        fn(*machine);
        unlockMachine(machine->machine_lock(), machine->name.data(), fn_name, __LINE__);
    }
    LOCK_TRACE(unlockNamed, &Machine::MachineSync, "MachineSync");
}

}  // namespace

// The cluster schedules by topology when any machine has a topology index.
void cm::buildTopologyTrees() {
    // Taken before MachineSync and the machine locks, and held until the scheduling switch is set,
    // so that the trees and the switch change together for those who take this lock.
    LOCK_TRACE(lockNamedWrite, &globalTopologyPath_lock, "globalTopologyPath_lock");
    bool any_index = false;
    forEachCurrentMachine(__PRETTY_FUNCTION__, [this, &any_index](cmMachine& machine) {
        machine.max_steps_scheduled = machine.get_max_jobs_scheduled();
        machine.setFlag(cmMachine::MASTER_NODE_EXCLUSIVE, machine.get_master_node_exclusive() != 0);
        if (file_in_topology_trees(machine, __PRETTY_FUNCTION__)) any_index = true;
    });
    // Set both ways: a pass in which no current machine has an index any more turns topology
    // scheduling off again.
    if (cluster()) cluster()->setTopologyScheduling(any_index ? 1 : 0);
    LOCK_TRACE(unlockNamed, &globalTopologyPath_lock, "globalTopologyPath_lock");
}

namespace {

// Takes the machine out of the tree of `index`; a tree left empty goes.
void leaveTopologyTree(cm::MachineTreeTable& table, int index, cmMachine& machine) {
    cm::MachinePath** found = table.find(index);
    if (!found || !*found) return;
    cm::MachinePath* tree = *found;
    // If this was the tree's last machine, the tree leaves the table before it is deleted, so no
    // lookup can return a freed tree.
    tree->do_dequeue(&machine);
    if (tree->count() > 0) return;
    table.erase(index);
    delete tree;
}

}  // namespace

// Files the machine under its present indices and remembers them in topology_filed. A machine
// filed under super node 3 that now has 5 leaves tree 3, which goes if empty, and enters tree 5,
// which is made if missing. An index of -1 means none: the machine leaves its old tree and enters
// no new one. The caller holds the machine's write lock; the result tells whether any index is
// set.
bool cm::file_in_topology_trees(cmMachine& machine, const char* caller) {
    bool any_index = false;
    for (const TopologyIndex& index : kTopologyIndices) any_index = any_index || (machine.*index.get)() != -1;
    // A machine with no index at all passes. One that has any of the others must have a super node
    // as well.
    if (any_index && machine.get_super_node() == -1) {
        // cvexcept() does not come back to the caller's unlock, so the machine's lock is released
        // here first.
        unlockMachine(machine.machine_lock(), machine.name.data(), caller, __LINE__);
        cvexcept("The super node index for the CM machine is -1");
    }
    for (size_t i = 0; i < std::size(kTopologyIndices); ++i) {
        const TopologyIndex& index = kTopologyIndices[i];
        MachineTreeTable& table = this->*index.table;
        const int value = (machine.*index.get)();
        int& filed = machine.topology_filed[i];
        // An unchanged index skips the removal but still goes through do_enqueue() below, whose
        // result decides no more than the word in the log.
        if (filed != -1 && filed != value) leaveTopologyTree(table, filed, machine);
        filed = value;
        if (value == -1) continue;
        MachinePath** found = table.find(value);
        MachinePath* tree = found ? *found : nullptr;
        if (!tree) {
            tree = new MachinePath(machine_name_compare);
            table.insert(value, tree);
        }
        const int added = tree->do_enqueue(&machine);
        dprintfx(D_ALWAYS, index.message, machine.name.data(), added ? "OK" : "FAILED");
    }
    return any_index;
}

void cm::logBanner() {
    dprintfx(D_ALWAYS, "*************************************************\n");
    dprintfx(D_ALWAYS, "***       CORV_NEGOTIATOR STARTING UP        ***\n");
    dprintfx(D_ALWAYS, "*************************************************\n");
    dprintfx(D_ALWAYS, "\n\n");
}

// ---- the parameters ----

void cm::init_params() {
    // The order of these steps matters: applyCycleDelays() must set MinCMInterval before
    // applyQueueIntervals() compares the queue intervals with it.
    CvNetProcess::init_params();
    applyEnvironment();
    CvConfig::print_CM_btree_info();
    writeDebugDumps();
    applyCycleDelays();
    max_top_dogs = cluster() ? cluster()->get_max_top_dogs() : max_top_dogs;
    createScheduler();
    applyQueueIntervals();
    applyTimerIntervals();
    applyDefaultExpressions();
    initCurrentMachines();
    CvConfig::categories = 2;
    applyFeskLimit();
    setUpQuazel();
    setUpRAS();
}

void cm::applyEnvironment() {
    const char* simulator = getenv("CV_SIMULATOR");
    if (simulator && std::strcmp(simulator, "1") == 0)
        dprintfx(D_ALWAYS, "CV_SIMULATOR=1; running in simulator mode.\n");
    const char* per_thread = getenv("CORV_MIN_MACHINES_PER_THREAD");
    if (per_thread) {
        // atoi() gives 0 for text that is not a number, so such a value, zero and negative numbers
        // all leave the present setting alone.
        const int value = atoi(per_thread);
        if (value > 0) min_machines_per_thread = value;
    }
}

const string& cm::dumpDirectory() {
    // An empty result means there is no directory to dump into. Without a configuration the
    // attempt is not marked as made, so a later call can still try.
    if (dump_directory_tried || !cluster()) return dump_directory;
    // Marked before the attempt, so a directory that could not be made is not tried again in this
    // process.
    dump_directory_tried = true;
    string dir = cluster()->get_log_directory();
    dir += kDumpDirectoryPrefix;
    // The effective user id ends the name: with log directory /var/log and id 500 the result is
    // /var/log/.Corv_negotiator.500, so daemons of different users do not share one.
    dir += string(static_cast<int>(geteuid()));
    if (make_private_directory(dir) == 0) dump_directory = dir;
    return dump_directory;
}

void cm::writeDebugDumps() {
    // The flag is tested first, so the directory is not created unless dumps are wanted.
    if (!dprintf_flag_is_set(D_DUMP) || dumpDirectory().length() == 0) return;
    string reservations = dump_directory;
    reservations += "/CM.CvReservation";
    print_cmReservation(reservations.data());
    string steps = dump_directory;
    steps += "/CM.CvStep";
    print_cmStep(steps.data());
}

void cm::applyCycleDelays() {
    if (!cluster()) return;
    MinCMInterval = cluster()->get_min_cm_cycle_delay();
    dprintfx(D_CM, "Min_CM_cycle_delay = %d\n", MinCMInterval);
    MaxCMInterval = cluster()->get_max_cm_cycle_delay();
    dprintfx(D_CM, "Max_CM_cycle_delay = %d\n", MaxCMInterval);
}

// The kind is chosen once: a changed scheduler type takes effect at the
// next start of the daemon.
void cm::createScheduler() {
    if (the_scheduler || !cluster()) return;
    scheduling::createScheduler(*cluster(), *this);
}

// The delays go to the assigned, inactive and reject queues under each
// queue's own lock.
void cm::applyQueueIntervals() {
    if (!cluster()) return;
    const int rescan = cluster()->get_cm_rescan_queue();
    CMRescanQueue = rescan;
    // A rescan interval shorter than the minimum cycle delay is replaced by three times that
    // delay: with a minimum of 30, a rescan of 20 becomes 90, while 30 is kept.
    if (MinCMInterval > rescan) {
        dprintfx(D_ALWAYS, "Invalid Negotiator Rescan Queue Interval = %d specified, default will be used.\n", rescan);
        CMRescanQueue = 3 * MinCMInterval;
    }
    dprintfx(D_CM, "CM Rescan Queue Interval = %d\n", CMRescanQueue);

    int hold = cluster()->get_cm_parallel_hold();
    // The same test with a factor of five: a minimum of 30 turns a hold of 10 into 150. The result
    // goes straight to the assigned queue and is not stored in the daemon.
    if (MinCMInterval > hold) {
        hold = 5 * MinCMInterval;
        dprintfx(D_ALWAYS, "Negotiator Parallel Hold Interval not specified, default of %d will be used.\n", hold);
    }
    dprintfx(D_CM, "Negotiator Parallel Hold Interval = %d\n", hold);
    assignedqueue.update_delay_time(hold);
    dprintfx(D_CM, "CM Remove Completed Interval = %d\n", cluster()->get_cm_remove_completed());
    inactivequeue.update_delay_time(cluster()->get_cm_remove_completed());
    dprintfx(D_CM, "CM Reject Defer Interval = %d\n", cluster()->get_cm_reject_defer());
    rejectqueue.update_delay_time(cluster()->get_cm_reject_defer());
    CMLoadAvgIncrement = cluster()->get_cm_loadavg_increment();
    dprintfx(D_CM, "CM Loadavg Increment = %f\n", CMLoadAvgIncrement);
}

void cm::applyTimerIntervals() {
    if (!cluster()) return;
    const int update = cluster()->get_machine_update_interval();
    dprintfx(D_CM, "Machine Update Interval = %d\n", update);
    // The configured value is multiplied by 1000 for the timer, so 300 becomes 300000. The product
    // is an int, which limits the configured value to 2147483.
    monitor_thread.update_interval(update * 1000);
    const int sysprio = cluster()->get_cm_recalculate_sysprio_interval();
    dprintfx(D_CM, "CM Recalculate sysprio Interval = %d\n", sysprio);
    rebalance_thread.update_interval(sysprio * 1000);
    // Zero or a negative value still reaches the timer as its interval, but does not wake it.
    if (sysprio > 0) rebalance_thread.wakeup();
    if (cluster()->get_multicluster() && cluster()->isScaleAcrossMain()) {
        const int polling = cluster()->get_cm_heartbeat_interval();
        dprintfx(D_CM, "Local CM polling Interval = %d\n", polling);
        localCMPollingThread.update_interval(polling * 1000);
    }
}

void cm::applyDefaultExpressions() {
    if (!cluster()) return;
    // The defaults are stored in the cluster configuration itself, so later readers find an
    // expression there and need no fallback.
    if (!cluster()->get_machprio()) {
        dprintfx(D_ALWAYS, "\"MACHPRIO\" expression not specified in config file\n");
        // Negating the load puts lightly loaded machines ahead: a load of 0.5 gives -0.5, which
        // ranks above the -2 of a load of 2.
        cluster()->machprio(scan("MACHPRIO = 0 - (LoadAvg)"));
    }
    if (!cluster()->get_sysprio()) {
        dprintfx(D_ALWAYS, "\"SYSPRIO\" expression not specified in config file\n");
        // A constant gives all steps the same value, so they tie on it and step_prio_compare()
        // goes on to the step id.
        cluster()->sysprio(scan("SYSPRIO = 0"));
    }
}

void cm::initCurrentMachines() {
    forEachCurrentMachine(__PRETTY_FUNCTION__, [](cmMachine& machine) { machine.cmInit(machine.name); });
}

void cm::applyFeskLimit() {
    if (!cluster() || !cluster()->get_fesk()) return;
    // The limit is written again in the log call below; change both together.
    max_steps_running_per_machine = 64;
    dprintfx(D_CM, "FESK(init_params): max_steps_running_per_machine is being set to %d.\n", 64);
}

void cm::setUpQuazel() {
    if (!cluster() || !cluster()->qzSupported()) return;
    // The four objects are made in the first pass that finds Quazel supported and kept by later
    // passes, which repeat just the initialisation. qz_machine has to exist before the block
    // manager that is built on it.
    if (!qz_manager) {
        qz_manager = new cmQzManager;
        qz_machine = new cmQzMachine;
        qz_query_machine = new cmQzMachine;
        qz_block_manager = new cmQzBlockManager(qz_machine);
    }
    // On failure the objects stay, but the serial number, the clean-up interval and the log relay
    // are not set up. The next configuration pass tries again.
    if (qz_manager->initializeQZR(qz_machine) != 0) {
        dprintfx(D_ALWAYS, "CV: QZ: ERROR - Could not initialize the Quazel Library\n");
        return;
    }
    // Only qz_machine was handed to the initialisation, so the machine used for queries gets its
    // serial number by copy.
    qz_query_machine->machineSerial = qz_machine->machineSerial;
    clean_qz_blocks_thread.update_interval(600000);
    startQzLogRelayThread();
}

// An empty RAS directory means the log directory.
void cm::setUpRAS() {
    if (!cluster()) return;
    string path = cluster()->get_ras_directory();
    if (path.length() == 0) path = cluster()->get_log_directory();
    path += "/CM.RAS";
    RASModule::setDefRASModule(new RASModule(path.data(), 10, 1000, "/usr/bin/cvrasmrg", "python", "w"));
    // Read back rather than kept from the call above, so the trace flags and the timer go to
    // whatever module is now the default, if there is one.
    RASModule* ras = RASModule::getDefRASModule();
    if (!ras) return;
    ras->processTraceFlags(cluster()->get_ras_trace_flags().data());
    ras->setRASTimer(_ras_timer);
}
