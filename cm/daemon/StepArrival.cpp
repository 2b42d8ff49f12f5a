// Jobs that schedds send: reading them off a stream (cm::receive_steps) and
// merging them into the job tree, the step tree and the queues
// (cm::process_received_steps, cm::add_step_queue, cm::update_step_queue).
// The checks of new steps against the scheduler are in NewStepChecks.cpp.

#include <algorithm>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "base/NotYetBuilt.h"
#include "steps/DstgSchedHelper.h"
#include "steps/StepQueueHelpers.h"
#include "steps/StepRas.h"
#include "cm.h"
#include "steps/cmJob.h"
#include "machines/cmMachine.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "sdo/CvStream.h"
#include "sdo/Element.h"
#include "thread/LockTrace.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {

// The states whose steps hold no windows any more.
bool window_books_ended(Step::state_code s) {
    return s == Step::STATE_NOTRUN || s == Step::STATE_CANCELED || s == Step::STATE_TERMINATED ||
           s == Step::STATE_COMPLETED || s == Step::STATE_REMOVE_PENDING || s == Step::STATE_COMPLETE_PENDING;
}

constexpr const char* kReceiveLabel = "int cm::receive_steps(CvStream&, Vector<cmJob*>*, int, Machine*)";
constexpr const char* kMergeLabel = "void cm::process_received_steps(Vector<cmJob*>*)";

bool keepsQueryCopies() { return CvConfig::this_cluster && CvConfig::this_cluster->get_copy_step_for_query(); }

std::vector<cmStep*> stepsOf(cmJob* job) {
    std::vector<cmStep*> steps;
    UiLink<JobStep>* link = nullptr;
    for (JobStep* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link))
        if (auto* step = dynamic_cast<cmStep*>(s)) steps.push_back(step);
    return steps;
}

void refreshQueryCopies(cmJob* job) {
    if (!keepsQueryCopies()) return;
    for (cmStep* step : stepsOf(job)) step->copyStepForQuery(0);
}

// The schedd's machine as the table knows it, with a reference; a name the
// configuration does not list is never entered into the table for a peer.
cmMachine* knownScheddMachine(cmJob* job) {
    Machine* found = Machine::find_machine(job->scheddHost().data());
    auto* machine = dynamic_cast<cmMachine*>(found);
    if (found && !machine) found->rel_ref(kReceiveLabel);
    return machine;
}

// Why a received job cannot be taken from this sender, or null when it can.
// A schedd speaks for its own jobs only: the job's schedd host must be the
// machine the connection proved.
const char* refusal(cmJob* job, cmMachine* schedd, Machine* sender) {
    if (!schedd) return "its schedd host is not a machine of the cluster";
    if (sender && Machine::nameCompare(schedd->name.data(), sender->name.data()) != 0)
        return "its schedd host is not the sending machine";
    std::vector<cmStep*> steps = stepsOf(job);
    if (!steps.empty() && steps.front()->scaleAcross())
        return "scale-across jobs are not taken until multicluster scheduling exists";
    return nullptr;
}

bool scheddIsUp(cmMachine* machine) {
    lockMachineRead(machine->machine_lock(), machine->name.data(), kMergeLabel, __LINE__);
    const bool up = machine->flagIsSet(cmMachine::SCHEDD_UP);
    unlockMachine(machine->machine_lock(), machine->name.data(), kMergeLabel, __LINE__);
    return up;
}

void noteHeldSteps(Vector<cmJob*>* jobs, int tx) {
    char now[64] = {0};
    const time_t t = time(nullptr);
    tm local{};
    localtime_r(&t, &local);
    strftime(now, sizeof now, "%c", &local);
    for (int i = 0; i < jobs->size(); ++i)
        for (cmStep* step : stepsOf((*jobs)[i])) {
            if (!job_life_ras_wanted(step) || !step->systemHold()) continue;
            cmStep::PreemptionAndHold& p = step->preemptionAndHoldForWrite();
            p.holdLastDriver = "user command";
            string text;
            if (tx == JobNewCmd || tx == RecurringJobArrivedCmd)
                text.sprintf("[%s]: Step was put in hold when submitted.", now);
            else
                text.sprintf("[%s]: Step was already in hold state when it was received from the job manager.", now);
            p.holdMsgs.insert(text);
        }
}

// Drops a received job's steps without giving back a key the known steps
// may still use.
void dropReceivedSteps(std::vector<cmStep*>& steps) {
    for (cmStep* step : steps) {
        step->jobKey(Step::NO_JOB_KEY);
        step->rel_ref(kMergeLabel);
    }
    steps.clear();
}

// Why a new job's steps cannot be filed, or empty when they can. Such a
// job is refused whole before it enters the job tree: a peer's data never
// reaches the fatal checks of the queues (a step queued without its job,
// one id filed twice, a state no queue files).
std::string newJobRefusal(cm& daemon, const std::vector<cmStep*>& sorted_steps) {
    string text;
    for (size_t i = 0; i < sorted_steps.size(); ++i) {
        cmStep* step = sorted_steps[i];
        const string id = step->id();
        if (i > 0 && id == sorted_steps[i - 1]->id()) {
            text.sprintf("its step id %s is given twice", peer_text(id.data()).data());
            return text.data();
        }
        string key = id;
        if (cmStep* known = daemon.global_steppath.find_r(&key)) {
            known->rel_ref(kMergeLabel);
            text.sprintf("its step %s is already in the step queue without its job", peer_text(id.data()).data());
            return text.data();
        }
        if (!stepq::enqueue_files(cmStep::arrivedState(step->state()))) {
            text.sprintf("its step %s arrived in state %s, which no queue files", peer_text(id.data()).data(),
                         Step::stateName(step->state()));
            return text.data();
        }
    }
    return {};
}

}  // namespace

int cm::receive_steps(CvStream& stream, Vector<cmJob*>* job_list, int tx, Machine* sender) {
    stream.decode();
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(stream, e) || !e) {
            dprintfx(D_ALWAYS, "Cannot receive Job from schedd\n");
            if (e) discard_new_element(e);
            return 0;
        }
        if (e->type() == CV_IntegerType) {
            discard_new_element(e);
            break;
        }
        auto* job = e->sub_type() == CV_JobType ? dynamic_cast<cmJob*>(e) : nullptr;
        if (!job) {
            dprintfx(D_ALWAYS, "Encountered unrecognized element type attempting to receive Job from schedd\n");
            discard_new_element(e);
            return 0;
        }
        job->get_ref(kReceiveLabel);
        inbound_updated_queue = 1;
        cmMachine* schedd = knownScheddMachine(job);
        if (const char* why = refusal(job, schedd, sender)) {
            if (!schedd)
                dprintfx(D_ALWAYS, "Job %s discarded because get_machine returned NULL for the job's schedd host, %s.\n",
                         peer_text(job->id().data()).data(), peer_text(job->scheddHost().data()).data());
            dprintfx(D_ALWAYS, "Job %s from %s refused: %s (%s).\n", peer_text(job->id().data()).data(),
                     sender ? peer_text(sender->name.data()).data() : "an unknown sender", why,
                     peer_text(job->scheddHost().data()).data());
            if (schedd) schedd->rel_ref(kReceiveLabel);
            job->rel_ref(kReceiveLabel);
            return 0;
        }
        if (tx == RemoteSendAllJobsCmd && !receiveJobMaps(stream, job)) {
            schedd->rel_ref(kReceiveLabel);
            job->rel_ref(kReceiveLabel);
            return 0;
        }
        job_list->insert(job);
        dprintfx(D_FUNC_ENTRY, "@@@ JobNew jobid %s\n", job->id().data());
        dprintfx(0x28000, "Received Job %s from schedd, step count is %d \n", job->id().data(), job->stepCount());
        for (cmStep* step : stepsOf(job))
            if (step->flags() != 0) dprintfx(0x28000, "Step %s has _flags of %x \n", step->id().data(), step->flags());
        string key = job->id();
        cmJob* known = jobpath.find_r(&key);
        if (!known) {
            dprintfx(D_ALWAYS, "Job %s is to be put in jobpath Btree\n", job->id().data());
            job->_received_flags &= ~cmJob::RECEIVED_DUPLICATE;
        } else if (tx != RecurringJobArrivedCmd) {
            dprintfx(D_CM, "Job %s already in jobpath Btree\n", job->id().data());
            job->jobDuplicate();
        }
        if (known) known->rel_ref(kReceiveLabel);
        schedd->rel_ref(kReceiveLabel);
        refreshQueryCopies(job);
    }
    noteHeldSteps(job_list, tx);
    return 1;
}

// The job maps of a scale-across job come with multicluster scheduling; a
// job that carries them is refused until then.
int cm::receiveJobMaps(CvStream&, cmJob* job) {
    static NotYetBuilt job_maps{"cm::receiveJobMaps: the job maps of scale-across jobs"};
    note_not_yet_built(job_maps);
    dprintfx(D_ALWAYS, "%s: job maps of job %s are refused until multicluster scheduling exists.\n", __func__,
             peer_text(job->id().data()).data());
    return 0;
}

void cm::process_received_steps(Vector<cmJob*>* jobs) {
    std::set<cmStep*> update_window_resources_step;
    // The same steps in the order they were filed: the window books depend
    // on the order of their recovery.
    std::vector<cmStep*> window_recovery_order;
    for (int j = 0; j < jobs->size(); ++j) {
        cmJob* job = (*jobs)[j];
        cmMachine* schedd = knownScheddMachine(job);
        if (!schedd || !scheddIsUp(schedd)) {
            dprintfx(D_ALWAYS, "%s: Schedd on %s has been marked down.  Job %s will be deleted.\n", __func__,
                     job->scheddHost().data(), job->id().data());
            if (schedd) schedd->rel_ref(kMergeLabel);
            continue;
        }
        schedd->rel_ref(kMergeLabel);

        std::vector<cmStep*> steps = stepsOf(job);
        std::sort(steps.begin(), steps.end(), [](cmStep* a, cmStep* b) { return step_compare(a, b) < 0; });
        UiList<string> ids;
        for (cmStep* step : steps) {
            step->get_ref(kMergeLabel);
            step->step_type = job->stepType();
            ids.insert_last(new string(step->id()));
        }

        string key = job->id();
        cmJob* known = jobpath.find_r(&key);
        if (known && !steps.empty() && steps.front()->recurring()) {
            // A job waiting for removal is on the inactive queue; its
            // previous occurrence ends here. (The queue's stamp stays on a
            // job that left the queue, so it tells nothing.)
            if (inactivequeue.queued(known)) {
                inactivequeue.process(known);
            } else {
                job->jobDuplicate();
            }
        }
        if (known) known->rel_ref(kMergeLabel);

        if (job->isJobDuplicate()) {
            for (cmStep* step : steps) {
                string id = step->id();
                cmStep* known_step = global_steppath.find_r(&id);
                if (!known_step) continue;
                update_step_queue(known_step, step);
                known_step->rel_ref(kMergeLabel);
            }
            dprintfx(D_ALWAYS, " Deleting duplicate job %s and its job steps in cm::process_received_steps.\n",
                     job->id().data());
            dropReceivedSteps(steps);
        } else if (const std::string why = newJobRefusal(*this, steps); !why.empty()) {
            dprintfx(D_ALWAYS, "Job %s refused: %s.\n", peer_text(job->id().data()).data(), why.c_str());
            dropReceivedSteps(steps);
        } else {
            LOCK_TRACE(lockNamedWrite, &jobpath.lock, "jobpath");
            const int inserted = jobpath.do_enqueue(job, &key);
            LOCK_TRACE(unlockNamed, &jobpath.lock, "jobpath");
            if (!inserted) {
                dprintfx(D_ALWAYS, "Job %s is a duplicate after all, its already in jobpath Btree. Duplicate job ignored.\n",
                         job->id().data());
                dprintfx(D_ALWAYS, "Deleting duplicate job %s and its job steps in cm::process_received_steps.\n",
                         job->id().data());
                dropReceivedSteps(steps);
            } else {
                dprintfx(0x8000, "Job %s added to jobpath.\n", job->id().data());
                job->hold_for_filing();
                for (cmStep* step : steps) {
                    step->initialize();
                    string id = step->id();
                    LOCK_TRACE(lockNamedWrite, &global_steppath.lock, "global_steppath");
                    const int filed = global_steppath.do_enqueue(step, &id);
                    LOCK_TRACE(unlockNamed, &global_steppath.lock, "global_steppath");
                    if (!filed) {
                        // Only this merge files steps, under the Queues lock,
                        // after the refusal test: the step is left unfiled
                        // rather than queued twice.
                        dprintfx(D_ALWAYS, "Step %s already in step queue, but its job object is not found.\n",
                                 peer_text(step->id().data()).data());
                        step->jobKey(Step::NO_JOB_KEY);
                        step->rel_ref(kMergeLabel);
                        continue;
                    }
                    dprintfx(0x8000, "Step %s added to global_steppath.\n", step->id().data());
                    step->recordJobKey();
                    add_step_queue(step);
                    inbound_updated_queue = 1;
                    if (update_window_resources_step.insert(step).second) window_recovery_order.push_back(step);
                }
                check_new_steps(&ids);
                refreshQueryCopies(job);
                job->release_filing_hold();
                steps.clear();
            }
        }
        ids.destroy();
    }
    // The preempted-window books of the steps still alive, from what each
    // carries.
    for (cmStep* step : window_recovery_order) {
        step->lock();
        if (!window_books_ended(step->state())) step->recoveryStepWindowResources();
        step->unlock();
        step->rel_ref(kMergeLabel);
    }
}

void cm::add_step_queue(cmStep* step) {
    step->get_ref(__PRETTY_FUNCTION__);
    if (!step->cm_machine || !step->cm_machine->schedd_steppath.enqueue(step))
        dprintfx(D_ALWAYS, "Step %s already in schedd queue.\n", step->id().data());
    if (dprintf_flag_is_set(D_QUEUE_DUMP)) {
        dprintfx(D_QUEUE_DUMP, "Adding new step %s to system\n", step->id().data());
        dprintfx(D_QUEUE_DUMP, "Queues before adding new step\n");
        dprintfx(D_QUEUE_DUMP, "\n");
        show_queues(step);
    }
    step->lock();
    DstgSchedHelper& staging = DstgSchedHelper::theInstance();
    const bool staging_failed = staging.namesFailedInbound(step);
    add_to_user(step);
    enqueue_step(step);
    if (staging_failed) staging.removeForFailedInbound(step);
    step->unlock();
    if (keepsQueryCopies()) step->copyStepForQuery(1);
    if (dprintf_flag_is_set(D_QUEUE_DUMP)) {
        dprintfx(D_QUEUE_DUMP, "\n");
        dprintfx(D_QUEUE_DUMP, "Queues after adding new step\n");
        show_queues(step);
        dprintfx(D_QUEUE_DUMP, "\n");
    }
    step->rel_ref(__PRETTY_FUNCTION__);
}
