// Feeds jobs that a schedd may send to the central manager's job arrival
// as a whole: the fuzzer's bytes describe the jobs (how many steps, each
// step's state, flags, number and machines), which are written as a schedd
// writes them, read back with cm::receive_steps and merged one by one into
// a small daemon (new jobs, a recurring job or a resend of all jobs; the
// first byte picks which). A job number used twice arrives again as a job
// the daemon knows, and its steps are reconciled. No input may crash, leak
// or hang it.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/cm.h"
#include "records/GroupRec.h"
#include "records/UserRec.h"
#include "job/Node.h"
#include "job/Task.h"
#include "sdo/Element.h"
#include "machines/cmMachine.h"
#include "steps/cmJob.h"
#include "steps/cmStep.h"
#include "config/CvConfig.h"
#include "sdo/CvStream.h"
#include "util/Printer.h"

namespace {

constexpr const char* kLabel = "JobArrivalMergeFuzz";
// The job numbers the inputs use: a job the daemon took stays in it, so the
// daemon holds at most this many jobs, and a number used again is a job
// that arrives again.
constexpr unsigned kJobNumbers = 16;

// A daemon on a configuration with the one machine node1, whose schedd is
// up (a step may name other machines); no thread of its own runs.
struct Fixture {
    cm* daemon = nullptr;
    cmMachine* schedd = nullptr;
    // The records of the one user and group of the jobs: the daemon keeps
    // them in static trees, which are gone at exit, when leaks are looked for.
    UserRec* user = nullptr;
    GroupRec* group = nullptr;
};

Fixture& fixture() {
    static Fixture f = [] {
        Printer::disablePrint();
        char pattern[] = "/tmp/corv-fuzz-arrivalXXXXXX";
        const char* dir = mkdtemp(pattern);
        const std::string config = std::string(dir ? dir : "/tmp") + "/Corv_config";
        std::ofstream(config) << "LOG_DIRECTORY = " << (dir ? dir : "/tmp")
                              << "\nCOMM_DIRECTORY = " << (dir ? dir : "/tmp")
                              << "\nSCHEDULER_TYPE = HOLD_AND_DEFER\nCM_REMOVE_COMPLETED = 3600\n"
                                 "machine node1 {\n}\n";
        setenv("CORV_CONFIG", config.c_str(), 1);
        Fixture made;
        made.daemon = new cm;
        made.daemon->init_params();
        // kept, with its reference, for the life of the process
        made.schedd = dynamic_cast<cmMachine*>(Machine::get_machine("node1"));
        made.user = cm::do_get_user("ann");
        made.group = cm::do_get_group("grp");
        if (made.schedd) {
            made.schedd->setFlag(cmMachine::SCHEDD_UP, true);
            made.schedd->schedd_state = 0;
        }
        return made;
    }();
    return f;
}

// The fuzzer's bytes, one at a time; 0 once they are used up.
struct Bytes {
    const uint8_t* at;
    size_t left;
    bool more() const { return left > 0; }
    unsigned next() {
        if (!left) return 0;
        --left;
        return *at++;
    }
};

constexpr unsigned kHoldFlags[] = {Step::FLAG_USER_HOLD, Step::FLAG_SYSTEM_HOLD, Step::FLAG_IMMEDIATE};

// One step as the bytes describe it: state, flags and machines; its number
// in `number`.
cmStep* describedStep(Bytes& b, int& number) {
    auto* step = new cmStep;
    step->stepVars().group = "grp";
    step->stepVars().jobClass = "batch";
    const unsigned state = b.next() % Step::STATE_COUNT;
    const unsigned traits = b.next();
    auto* node = new Node;
    node->instances(1, 1 + (traits >> 6));
    auto* task = new Task;
    task->numTasks(1);
    node->addTask(task);
    if (traits & 0x08) node->addMachine(string("node2"));
    if (traits & 0x10) node->addMachine(string("node1"));
    step->addNode(node);
    for (unsigned i = 0; i < 3; ++i)
        if (traits & (1u << i)) step->setFlag(kHoldFlags[i]);
    if (traits & 0x20) step->stepVars().start_date = time(nullptr) + 3600;
    step->insertState(static_cast<Step::state_code>(state));
    number = static_cast<int>(b.next() % 4);
    return step;
}

// The jobs the bytes describe, in a schedd's stream form, ended by the
// integer element; false when they could not be written.
bool writeDescribedJobs(Bytes& b, CvStream& out) {
    for (int jobs = 0; b.more() && jobs < 6; ++jobs) {
        const int number = static_cast<int>(b.next() % kJobNumbers);
        const int steps = 1 + static_cast<int>(b.next() % 4);
        const bool recurring = b.next() & 1;
        auto* job = new cmJob;
        job->get_ref(kLabel);
        string id;
        id.sprintf("node1.%d", number);
        job->id(id);
        job->name(id);
        job->number(number);
        job->queued(1700000000 + number);
        job->scheddHost("node1");
        job->credential().uname("ann");
        for (int i = 0; i < steps; ++i) {
            int step_number = 0;
            cmStep* step = describedStep(b, step_number);
            job->addStep(step);
            // addStep numbers the steps in order; the bytes' number stands
            step->number(step_number);
            string step_id;
            step_id.sprintf("%s.%d", id.data(), step->number());
            step->id(step_id);
            if (recurring) step->setRecurring(1);
        }
        const bool written = out.route(static_cast<Element&>(*job));
        job->rel_ref(kLabel);
        if (!written) return false;
    }
    Element* end = Element::allocate_int(0);
    const bool ended = out.route(*end) && out.endofrecord(TRUE);
    discard_new_element(end);
    return ended;
}

// Merges one received job as the negotiator thread merges the jobs of a
// transaction; a job whose id the daemon holds already arrives again.
void merge(cm& daemon, cmJob* job, int tx) {
    string key = job->id();
    cmJob* known = daemon.jobpath.find_r(&key);
    if (known) {
        if (tx != RecurringJobArrivedCmd) job->jobDuplicate();
        known->rel_ref(kLabel);
    }
    Vector<cmJob*> one(0, 1);
    one.insert(job);
    daemon.lockQueues(kLabel);
    daemon.process_received_steps(&one);
    daemon.unlockQueues(kLabel);
    daemon.let_ended_jobs_go();
}

bool inJobTree(cm& daemon, cmJob* job) {
    string key = job->id();
    cmJob* found = daemon.jobpath.find_r(&key);
    if (found) found->rel_ref(kLabel);
    return found == job;
}

// A job the merge took: its steps were initialised with it (a job whose
// steps all ended at once may have left the job tree again already).
bool wasTaken(cmJob* job) {
    UiLink<JobStep>* link = nullptr;
    for (JobStep* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) {
        auto* step = dynamic_cast<cmStep*>(s);
        if (step && step->cm_job == job) return true;
    }
    return false;
}

// The jobs the daemon took, each with a reference of this target's, which
// is given back once the job has left the job tree.
std::vector<cmJob*>& takenJobs() {
    static std::vector<cmJob*> taken;
    return taken;
}

void letEndedJobsGo(cm& daemon) {
    std::vector<cmJob*>& taken = takenJobs();
    for (size_t i = 0; i < taken.size();) {
        cmJob* job = taken[i];
        if (inJobTree(daemon, job)) {
            ++i;
            continue;
        }
        job->rel_ref(kLabel);
        taken.erase(taken.begin() + static_cast<long>(i));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fixture& f = fixture();
    if (!f.daemon || !f.schedd || size < 1) return 0;
    static const int codes[] = {JobNewCmd, RecurringJobArrivedCmd, SendAllJobsCmd};
    const int tx = codes[data[0] % 3];
    Bytes bytes{data + 1, size - 1};
    CvStream out(XDR_ENCODE);
    if (!writeDescribedJobs(bytes, out)) return 0;
    CvStream in(out.memory_data(), out.memory_size());
    Vector<cmJob*> jobs(0, 5);
    if (f.daemon->receive_steps(in, &jobs, tx, f.schedd) == 1) {
        for (int i = 0; i < jobs.size(); ++i) {
            merge(*f.daemon, jobs[i], tx);
            if (!wasTaken(jobs[i])) continue;
            jobs[i]->get_ref(kLabel);
            takenJobs().push_back(jobs[i]);
        }
    }
    letEndedJobsGo(*f.daemon);
    for (int i = 0; i < jobs.size(); ++i) jobs[i]->rel_ref(kLabel);
    return 0;
}
