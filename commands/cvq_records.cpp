// Builds and frees the cvq record tree of one job (cvq_records.h). Every
// field is copied from the library's job and step objects as the query
// answer brought them; the flag word gathers holds, modes, node usage,
// checkpointing and restart marks. Consumable-resource items are compared
// whole, so an item that is a substring of another is still listed.
#include "cvq_records.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <ctime>

#include "job/CvResourceReq.h"
#include "job/Job.h"
#include "job/JobStep.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "util/Printer.h"

namespace {

// The Yarro job id as a number: -1 when the text is not one.
int yarro_job_number(const string& id) {
    const std::string text = id.data();
    // Nine digits at most keep std::stoi inside the range of int: "999999999" still fits, while a
    // ten-digit text could overflow and make it throw. Because digits alone are accepted, "-5", "
    // 12" and an empty text all give -1, and "007" gives 7.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoi(text);
}

// Upper and lower case are treated alike, so "consumablememory" counts too. A name that fails all
// three tests has its amount printed as a plain number by resource_text.
bool is_memory_resource(const std::string& name) {
    return strcasecmp(name.c_str(), "ConsumableMemory") == 0 ||
           strcasecmp(name.c_str(), "ConsumableVirtualMemory") == 0 ||
           strcasecmp(name.c_str(), "ConsumableLargePageMemory") == 0;
}

// Turns the library's list into plain name and amount pairs in traversal order, so that
// resource_text works without library types. Duplicates are kept here and dropped there.
std::vector<std::pair<std::string, unsigned long>> requirements_of(const ResourceReqList& list) {
    std::vector<std::pair<std::string, unsigned long>> reqs;
    list.list.traverse([&reqs](CvResourceReq* r) { reqs.emplace_back(r->name().data(), r->amount()); });
    return reqs;
}

std::string text_of(const string& s) { return s.data(); }

// The host part of a job id: the text up to its last ".".
std::string host_of_job_id(const string& id) {
    const std::string text = id.data();
    // "nodeA.12" gives "nodeA", and "a.b.7" gives "a.b" because the search runs from the right. A
    // text without a dot is returned whole.
    const size_t dot = text.rfind('.');
    return dot == std::string::npos ? text : text.substr(0, dot);
}

// Our node usage as the sharing kinds the flag word distinguishes.
int sharing_flag(int usage) {
    if (usage == Step::NOT_SHARED) return CVQS_NOT_SHARED;
    if (usage == Step::SLICE_NOT_SHARED) return CVQS_SLICE_NOT_SHARED;
    // A usage value that matches neither test above is reported as shared.
    return CVQS_SHARED;
}

// Builds the flag word from two sources: holds, node usage, ordering and staging come from the
// library's step, while checkpoint, mode, type and restart come from the record. Those record
// fields must therefore be filled before the call, or their defaults would be turned into flags.
int step_flags(JobStep* step, const CVQ_STEP* rec) {
    const unsigned int f = step->flags();
    int flags = 0;
    if (f & Step::FLAG_USER_HOLD) flags |= CVQS_USER_HOLD;
    // Three library holds fold into one system hold bit. A move-job hold also sets its own bit
    // further down, so it adds 8 + 134217728 = 134217736 to the word.
    if (f & (Step::FLAG_SYSTEM_HOLD | Step::FLAG_MOVE_JOB_HOLD | Step::FLAG_MODIFY_HOLD)) flags |= CVQS_SYSTEM_HOLD;
    if (rec->checkpoint == StepVars::CHECKPOINT_NO) flags |= CVQS_CHECKPOINT_NO;
    if (rec->checkpoint == StepVars::CHECKPOINT_YES) flags |= CVQS_CHECKPOINT_YES;
    if (rec->checkpoint == StepVars::CHECKPOINT_INTERVAL) flags |= CVQS_CHECKPOINT_INTERVAL;
    if (rec->step_mode == Step::SERIAL) flags |= CVQS_SERIAL;
    if (rec->step_mode == Step::PARALLEL) flags |= CVQS_PARALLEL;
    if (rec->step_mode == Step::PVM) flags |= CVQS_PVM;
    if (rec->step_mode == Step::QUAZEL) flags |= CVQS_QUAZEL;
    // This line and the next two each add one bit out of a set of alternatives, so every word says
    // batch or interactive, one sharing kind, and restart or no restart. A step type other than 1
    // counts as batch.
    flags |= rec->step_type == 1 ? CVQS_INTERACTIVE : CVQS_BATCH;
    flags |= sharing_flag(step->nodeUsage());
    flags |= rec->restart ? CVQS_RESTART : CVQS_NO_RESTART;
    if (f & Step::FLAG_MOVE_JOB_HOLD) flags |= CVQS_MOVE_JOB_HOLD;
    if (f & Step::FLAG_ORDERED) flags |= CVQS_FAVOREDJOB;
    const StepVars& v = step->stepVars();
    // Stage-in is tested first, so a step with both marks is flagged as stage-in only.
    if (v.flagIsSet(STEPVARS_FLAG_STAGE_IN_STEP)) flags |= CVQS_STAGE_IN_STEP;
    else if (v.flagIsSet(STEPVARS_FLAG_STAGE_OUT_STEP)) flags |= CVQS_STAGE_OUT_STEP;
    return flags;
}

// The kind decides before the number: v.blocking is printed only when the kind is neither
// unspecified nor unlimited.
std::string blocking_text(const StepVars& v) {
    if (v.blockingKind == StepVars::BLOCKING_UNSPECIFIED) return "UNSPECIFIED";
    if (v.blockingKind == StepVars::BLOCKING_UNLIMITED) return "UNLIMITED";
    return std::to_string(v.blocking);
}

// Copies what the step's StepVars hold into the record. The limits record allocated here belongs
// to the step record and is deleted by Free_CVQ_STEP.
void copy_step_vars(JobStep* step, CVQ_STEP* s) {
    StepVars& v = step->stepVars();
    s->account = text_of(v.account());
    s->blocking = blocking_text(v);
    s->limits = Create_CVQ_LIMITS(&v);
    s->checkpoint = v.checkpoint;
    s->ckpt_interval = v.ckptInterval();
    s->jobclass = text_of(v.jobClass);
    s->comment = text_of(v.comment());
    // The list pointer may be null, and env then stays empty. Entries are joined by one blank:
    // "A=1" and "B=2" become "A=1 B=2".
    if (Vector<string>* env = v.envRef.list()) {
        for (int i = 0; i < env->size(); ++i) s->env += (i ? " " : "") + text_of((*env)[i]);
    }
    s->err = text_of(v.errorFile);
    // A negative size is recorded as 0.
    s->image_size = v.imageSize < 0 ? 0 : v.imageSize;
    s->large_page = v.largePage;
    s->yarro_job = v.flagIsSet(STEPVARS_FLAG_YARRO_JOB);
    s->iwd = text_of(v.initialDir);
    s->parallel_path = text_of(v.parallelPath());
    s->shell = text_of(v.shell());
    s->group_name = text_of(v.group);
    s->hold = v.hold;
    s->in = text_of(v.inputFile());
    s->out = text_of(v.outputFile);
    s->notification = v.notification;
    s->notify_user = text_of(v.notifyUser());
    s->restart = v.flagIsSet(STEPVARS_FLAG_RESTART);
    s->restart_on_same_nodes = v.flagIsSet(STEPVARS_FLAG_RESTART_ON_SAME_NODES);
    s->restart_from_checkpoint = v.flagIsSet(STEPVARS_FLAG_RESTART_FROM_CKPT);
    s->start_date = v.startdate();
    s->ckpt_dir = text_of(v.ckptDir());
    // One trailing slash is dropped, so "/ckpt/" becomes "/ckpt". The size test keeps the root
    // directory "/" from turning into an empty text.
    if (s->ckpt_dir.size() > 1 && s->ckpt_dir.back() == '/') s->ckpt_dir.pop_back();
    s->ckpt_file = text_of(v.ckptFile());
    s->ckpt_execute_dir = text_of(v.ckptExecuteDir());
    s->mpich_job = v.mpichJob();
    s->cluster_option = text_of(v.clusterOption());
    s->dstgDependency = text_of(v.dstgDependency());
    s->coschedule = v.coschedule();
    s->smt_required = v.smtRequired;
}

}  // namespace

// Divides by 1024 until the value is below 1024 or the last unit is reached; the bound of 6 keeps
// the index inside kUnits. Negative counts are treated as 0 and give "0 b".
std::string AbbreviatedByteFormat3(long bytes) {
    static const char* const kUnits[] = {"b", "kb", "mb", "gb", "tb", "pb", "eb"};
    double value = static_cast<double>(bytes < 0 ? 0 : bytes);
    int unit = 0;
    while (value >= 1024.0 && unit < 6) value /= 1024.0, ++unit;
    char text[64];
    // Whole values are printed without decimals, others with three: 2048 gives "2 kb", and 1536 is
    // 1.5 after one division and gives "1.500 kb".
    if (value == static_cast<double>(static_cast<long>(value))) snprintf(text, sizeof text, "%ld %s", static_cast<long>(value), kUnits[unit]);
    else snprintf(text, sizeof text, "%.3f %s", value, kUnits[unit]);
    return text;
}

// Items keep the order of their first appearance. Duplicates are found on the finished text, so
// the same name with amounts 1 and 2 yields two items, while two memory amounts that abbreviate
// alike are listed once.
std::string resource_text(const std::vector<std::pair<std::string, unsigned long>>& reqs, bool abbreviate_memory) {
    std::vector<std::string> items;
    for (const auto& [name, amount] : reqs) {
        const std::string value = abbreviate_memory && is_memory_resource(name)
                                      ? AbbreviatedByteFormat3(static_cast<long>(amount))
                                      : std::to_string(amount);
        const std::string item = name + "(" + value + ")";
        bool seen = false;
        for (const std::string& have : items) seen = seen || have == item;
        if (!seen) items.push_back(item);
    }
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : " ") + item;
    return text;
}

// Returns a new record that the caller owns, or null for null input. Every hard and soft pair goes
// through the same helper, so one rule holds for all of them.
CVQ_LIMITS* Create_CVQ_LIMITS(StepVars* v) {
    if (!v) return nullptr;
    auto* l = new CVQ_LIMITS{};
    // A soft limit above its hard limit is held to the hard limit.
    auto pair = [](const CvLimit& limit, long& hard, long& soft) {
        hard = limit.hard();
        soft = limit.soft();
        // With a hard limit of 100, a soft limit of 200 or -1 becomes 100 and one of 50 stays. A
        // negative hard limit caps nothing, so the soft value is then kept as it came.
        if (hard >= 0 && (soft < 0 || soft > hard)) soft = hard;
    };
    pair(v->processLimits().cpu, l->cpu_hard_limit, l->cpu_soft_limit);
    pair(v->processLimits().data, l->data_hard_limit, l->data_soft_limit);
    pair(v->processLimits().as, l->as_hard_limit, l->as_soft_limit);
    pair(v->processLimits().nproc, l->nproc_hard_limit, l->nproc_soft_limit);
    pair(v->processLimits().memlock, l->memlock_hard_limit, l->memlock_soft_limit);
    pair(v->processLimits().locks, l->locks_hard_limit, l->locks_soft_limit);
    pair(v->processLimits().nofile, l->nofile_hard_limit, l->nofile_soft_limit);
    pair(v->processLimits().core, l->core_hard_limit, l->core_soft_limit);
    pair(v->processLimits().file, l->file_hard_limit, l->file_soft_limit);
    pair(v->processLimits().rss, l->rss_hard_limit, l->rss_soft_limit);
    pair(v->processLimits().stack, l->stack_hard_limit, l->stack_soft_limit);
    pair(v->stepCpuLimit(), l->hard_cpu_step_limit, l->soft_cpu_step_limit);
    pair(v->wallClockLimitSubmitted, l->hard_wall_clock_limit, l->soft_wall_clock_limit);
    // The checkpoint time limits are int in the record, but the helper writes through long
    // references, so they pass through these locals and are narrowed afterwards.
    long hard = 0, soft = 0;
    pair(v->ckptTimeLimit(), hard, soft);
    l->ckpt_time_hard_limit = static_cast<int>(hard);
    l->ckpt_time_soft_limit = static_cast<int>(soft);
    return l;
}

// `library_step` is used without a null check and must be valid. The links to the node record and
// the library task are plain pointers: no reference is taken on the task, and freeing the record
// leaves both alone.
CVQ_TASK* Create_CVQ_TASK(Task* task, CVQ_NODE* node, JobStep* library_step) {
    if (!task) return nullptr;
    auto* t = new CVQ_TASK;
    t->name = text_of(task->name());
    t->parallel_type = task->parallelType();
    // Our tasks run the step's program.
    t->executable = text_of(library_step->executable());
    t->exec_args = text_of(library_step->arguments());
    // "/usr/bin/prog" splits into the base "prog" and the path "/usr/bin". The path is empty both
    // for "prog" and for "/prog".
    const size_t slash = t->executable.rfind('/');
    t->exec_base = slash == std::string::npos ? t->executable : t->executable.substr(slash + 1);
    t->exec_path = slash == std::string::npos ? "" : t->executable.substr(0, slash);
    // Memory amounts are abbreviated for a task, whereas Create_CVQ_NODE prints a node's amounts
    // in full.
    t->consumable_res_req = resource_text(requirements_of(task->resourceReqs()), true);
    t->task_inst_count = task->numTasks();
    t->p_node = node;
    t->task_obj = task;
    return t;
}

CVQ_NODE* Create_CVQ_NODE(Node* node, CVQ_STEP* step, JobStep* library_step) {
    if (!node) return nullptr;
    auto* n = new CVQ_NODE;
    n->name = text_of(node->name());
    n->min_instances = node->minInstances();
    n->max_instances = node->maxInstances();
    n->requirements = text_of(node->requirements());
    n->preferences = text_of(node->preferences());
    for (NodeMachineUsage* u : node->machineUsages()) n->machine.push_back(new CVQ_MACH{u->machineName().data(), "IDLE"});
    n->machine_count = static_cast<int>(n->machine.size());
    n->consumable_res_req = resource_text(requirements_of(node->resourceReqs()), false);
    // Each task record gets `n` as its parent while the node is still being filled; only the
    // address is stored, so the order does no harm.
    node->tasks().list.traverse([&](Task* t) { n->task.push_back(Create_CVQ_TASK(t, n, library_step)); });
    n->task_count = static_cast<int>(n->task.size());
    n->p_step = step;
    n->node_obj = node;
    return n;
}

// The job record must already have its number and job_obj set, since the step's id and type are
// read from them. Create_CVQ_JOB fills both before its step loop.
CVQ_STEP* Create_CVQ_STEP(JobStep* step, CVQ_JOB* job, int m_option) {
    if (!step || !job) return nullptr;
    auto* s = new CVQ_STEP;
    s->step_obj = step;
    // Keeps the library's step referenced for as long as the record points to it; Free_CVQ_STEP
    // gives this reference back.
    step->get_ref("CVQ_STEP* Create_CVQ_STEP(Step*, CVQ_JOB*, int)");
    s->id.cluster = job->number;
    s->id.proc = step->number();
    // from_host is a C string owned by the record. It comes from strdup, so it must be released
    // with free, not delete.
    s->id.from_host = strdup(host_of_job_id(job->job_obj->id()).c_str());
    s->name = text_of(step->name());
    s->step_mode = step->mode();
    s->step_type = job->job_obj->stepType();
    s->dispatch_time = step->dispatchTime();
    s->eligible_time = step->eligible();
    s->start_time = step->startTime();
    s->hold_until = step->holdUntil();
    s->completion_date = step->completed();
    s->completion_code = step->rc();
    s->status = step->state();
    s->prio = step->prio();
    s->sysprio = step->sysprio();
    // A user hold still in force counts the time since it began; the step
    // keeps the accumulated seconds of the holds before it.
    s->user_hold_time = step->userHoldTime();
    s->class_sysprio = step->classSysprio();
    s->group_sysprio = step->groupSysprio();
    s->user_sysprio = step->userSysprio();
    s->queue_sysprio = step->queueSysprio();
    s->prev_queue_sysprio = step->previousQueueSysprio();
    const Vector<string> machines = step->runningOn();
    // The count is taken even for the medium listing, where the machine vector stays empty. Code
    // that walks the machines must go by the vector's size, not by this count; node_count below
    // behaves the same way.
    s->machine_count = machines.size();
    if (!m_option)
        for (int i = 0; i < machines.size(); ++i) s->machine.push_back(new CVQ_MACH{machines[i].data(), "IDLE"});
    s->dependency = text_of(step->dependency());
    s->task_geometry = text_of(step->taskGeometry());
    s->bulkxfer = (step->flags() & Step::FLAG_BULKXFER) != 0;
    s->userxfer = (step->flags() & Step::FLAG_USERXFER) != 0;
    // The cursor holds the position of the walk and must be the same variable in both calls. The 3
    // in each record fills comm_level and equals that field's default.
    int cursor = 0;
    for (const AdapterReq* a = step->getFirstAdapterReq(cursor); a; a = step->getNextAdapterReq(cursor))
        s->adapter_req.push_back(new CVQ_ADAPTER_REQ{a->name.data(), a->comm.data(), a->_subsystem, a->_sharing, 3, a->instances});
    s->adapter_req_count = static_cast<int>(s->adapter_req.size());
    s->trace = step->getTrace();
    // Has to run before step_flags below, which reads the checkpoint and restart values stored
    // here.
    copy_step_vars(step, s);
    s->node_count = step->nodes().list.size();
    if (!m_option) step->nodes().list.traverse([&](Node* n) { s->node.push_back(Create_CVQ_NODE(n, s, step)); });
    s->flags = step_flags(step, s);
    s->p_job = job;
    s->psid = text_of(step->preemptingStepId());
    s->yarro_jobID = yarro_job_number(step->yarroJobID());
    s->recurring = step->recurring() == 1 ? "True" : "False";
    s->striping_with_min_networks = (step->flags() & Step::FLAG_STRIPING_MIN_NETWORKS) ? "True" : "False";
    // Only the bit of value 8 is tested, whatever else is set: 12 gives "(soft)", 4 gives an empty
    // text.
    s->soft = (step->getReservationBindingMethod() & 8) ? "(soft)" : "";
    s->flexible_reservation_id = text_of(step->flexibleReservationId());
    return s;
}

// Takes a reference on the job, copies its own fields, then builds one record per step and finally
// derives the job type from them. The caller releases the whole tree with Free_CVQ_JOB.
CVQ_JOB* Create_CVQ_JOB(Job* job, int m_option) {
    if (!job) return nullptr;
    auto* j = new CVQ_JOB;
    j->job_obj = job;
    job->get_ref("CVQ_JOB* Create_CVQ_JOB(Job*, int)");
    j->number = job->number();
    j->name = text_of(job->name());
    j->schedd_host = text_of(job->scheddHost());
    j->submit_host = text_of(job->submitHost());
    j->q_date = job->queued();
    j->completion_date = job->completed();
    j->uname = text_of(job->credential().uname());
    j->uid = job->credential().uid();
    j->gname = text_of(job->credential().gname());
    j->gid = job->credential().gid();
    j->step_count = job->stepCount();
    // `link` carries the position from one getNextJobStep call to the next and has to start with
    // getFirstJobStep.
    UiLink<JobStep>* link = nullptr;
    int index = 0;
    for (JobStep* step = job->getFirstJobStep(link); step; step = job->getNextJobStep(link), ++index) {
        CVQ_STEP* s = Create_CVQ_STEP(step, j, m_option);
        if (s) s->user_space_win = 0;
        else if (dprintf_flag_is_set(D_ALWAYS))
            dprintfx(D_ALWAYS, "Warning: Cannot process step number %d of Job %s\n", index, j->name.c_str());
        // The slot is added even when it is null, so that positions in the vector match the order
        // of the job's steps.
        j->step.push_back(s);
    }
    // The first parallel or PVM step decides the type: serial, PVM, parallel gives CVQJ_PVM. If
    // there is none, the default CVQJ_SERIAL stays.
    for (CVQ_STEP* s : j->step) {
        if (!s) continue;
        if (s->step_mode == Step::PARALLEL) j->job_type = CVQJ_PARALLEL;
        else if (s->step_mode == Step::PVM) j->job_type = CVQJ_PVM;
        else continue;
        break;
    }
    return j;
}

// Deletes the records from the leaves up, as the vectors hold raw pointers and free nothing
// themselves. Null is accepted, which lets Free_CVQ_JOB pass empty step slots.
void Free_CVQ_STEP(CVQ_STEP* s) {
    if (!s) return;
    for (CVQ_MACH* m : s->machine) delete m;
    for (CVQ_ADAPTER_REQ* a : s->adapter_req) delete a;
    for (CVQ_NODE* n : s->node) {
        if (!n) continue;
        for (CVQ_MACH* m : n->machine) delete m;
        for (CVQ_TASK* t : n->task) delete t;
        delete n;
    }
    delete s->limits;
    free(s->id.from_host);
    // Given back before the record is deleted, because the pointer to the library's step is stored
    // in it.
    if (s->step_obj) s->step_obj->rel_ref("void Free_CVQ_STEP(CVQ_STEP*)");
    delete s;
}

void Free_CVQ_JOB(CVQ_JOB* j) {
    if (!j) return;
    // Steps go first, each giving back its own reference, while the job record their p_job points
    // to still exists.
    for (CVQ_STEP* s : j->step) Free_CVQ_STEP(s);
    if (j->job_obj) j->job_obj->rel_ref("void Free_CVQ_JOB(CVQ_JOB*)");
    delete j;
}
