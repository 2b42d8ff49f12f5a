// The job-object printer: dumps a parsed job (job, credential, environment
// entries, step list, and per step its flags, adapter requirements, step
// variables, nodes and tasks) as labelled lines on a stdio stream. Labels
// are the class name, "::" and the field name padded to 26 characters.
// Nothing is checked against the objects; a missing one prints 0.
#include "Submit_cmd_print.h"

#include <cstring>
#include <ctime>

#include "util/Catalog.h"
#include "job/AdapterReq.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/JobStep.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"

namespace {

void line(FILE* out, const char* label, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// "Class::field" padded to 26 characters, then ":" and the value.
void line(FILE* out, const char* label, const char* fmt, ...) {
    fprintf(out, "%-26s:", label);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(out, fmt, ap);
    va_end(ap);
    fputc('\n', out);
    fflush(out);
}

void raw(FILE* out, const char* text) {
    fputs(text, out);
    fputc('\n', out);
    fflush(out);
}

void address(FILE* out, const char* label, const void* p) {
    if (p) line(out, label, "%p", p);
    else line(out, label, "0");
}

void time_line(FILE* out, const char* label, long t) {
    const time_t value = t;
    char text[64];
    fprintf(out, "%-26s:%s", label, ctime_r(&value, text) ? text : "\n");
    fflush(out);
}

const char* truth(bool b) { return b ? "TRUE " : "FALSE"; }

const char* mode_name(int mode) {
    static const char* const kNames[] = {"SERIAL", "PARALLEL", "PVM", "NQS", "QUAZEL", "MPICH"};
    return mode >= 0 && mode <= 5 ? kNames[mode] : "UNKNOWN";
}

// Our node usage (shared, not shared, slice not shared) as the printed
// sharing kinds.
int sharing_of(int usage) {
    if (usage == Step::NOT_SHARED) return 3;
    if (usage == Step::SLICE_NOT_SHARED) return 4;
    return 0;
}

const char* sharing_name(int sharing) {
    static const char* const kNames[] = {"SHARED", "SHARED_STEP", "NOT_SHARED_STEP", "NOT_SHARED", "SLICE_NOT_SHARED"};
    return sharing >= 0 && sharing <= 4 ? kNames[sharing] : "UNKNOWN";
}

const char* name_of(int v, std::initializer_list<const char*> names) {
    int i = 0;
    for (const char* n : names)
        if (i++ == v) return n;
    return "UNKNOWN";
}

void limit_line(FILE* out, const char* label, const CvLimit& limit) {
    fprintf(out, "%s%ld  H = %ld\n", label, limit.soft(), limit.hard());
    fflush(out);
}

}  // namespace

int print_job(Job* job, FILE* out) {
    // The catalog is opened afresh for the dump. Our catalog is one file
    // for every program, so the parser's program name the dump is made
    // under changes none of the texts.
    cv_catalog_reset();
    raw(out, "---------- print_job        ----------");
    address(out, "Job::", job);
    if (!job) {
        raw(out, "---------- print_job        ----------");
        return 0;
    }
    line(out, "Job::number", "%d", job->number());
    line(out, "Job::name()", "%s", job->name().data());
    line(out, "Job::scheddHost", "%s", job->scheddHost().data());
    line(out, "Job::submitHost", "%s", job->submitHost().data());
    time_line(out, "Job::queued", job->queued());
    time_line(out, "Job::completed", job->completed());
    line(out, "Job::isBatch", "%s", truth(job->stepType() == Job::BATCH));
    line(out, "Job::isInteractive", "%s", truth(job->stepType() == Job::INTERACTIVE));
    print_credential(&job->credential(), out);
    print_environment(job, out);
    print_steplist(job, out);
    line(out, "Job::stepCount", "%d", job->stepCount());
    UiLink<JobStep>* link = nullptr;
    for (JobStep* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) print_step(s, out);
    raw(out, "---------- print_job        ----------");
    return 0;
}

int print_credential(Credential* c, FILE* out) {
    raw(out, "---------- print_credential ----------");
    address(out, "Credential::", c);
    if (c) {
        line(out, "Credential::uname", "%s", c->uname().data());
        line(out, "Credential::uid", "%u", static_cast<unsigned>(c->uid()));
        line(out, "Credential::gname", "%s", c->gname().data());
        line(out, "Credential::gid", "%u", static_cast<unsigned>(c->gid()));
        // Neither an AFS token nor a DCE environment travels with our jobs.
        address(out, "Credential::afsToken", nullptr);
        address(out, "Credential::dce_env", nullptr);
    }
    raw(out, "---------- print_credential ----------");
    return 0;
}

int print_environment(Job* job, FILE* out) {
    raw(out, "---------- print_environment ---------");
    if (job) {
        UiLink<JobStep>* link = nullptr;
        for (JobStep* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link))
            address(out, "Job::Environment", s->stepVars().envRef.list());
    }
    raw(out, "---------- print_environment ---------");
    return 0;
}

int print_steplist(Job* job, FILE* out) {
    raw(out, "---------- print_steplist   ----------");
    address(out, "StepList::", job ? &job->stepList() : nullptr);
    if (job) {
        line(out, "StepList::stepCount", "%d", job->stepCount());
        UiLink<JobStep>* link = nullptr;
        for (JobStep* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link))
            address(out, "StepList::jobstep", s);
    }
    raw(out, "---------- print_steplist   ----------");
    return 0;
}

int print_step(JobStep* step, FILE* out) {
    raw(out, "---------- print_step       ----------");
    address(out, "Step::", step);
    if (!step) {
        raw(out, "---------- print_step       ----------");
        return 0;
    }
    const int mode = step->mode();
    line(out, "Step::name", "%s", step->name().data());
    line(out, "Step::number", "%d", step->number());
    line(out, "Step::mode", "%s", mode_name(mode));
    line(out, "Step::isSerial", "%s", truth(mode == Step::SERIAL));
    line(out, "Step::isParallel", "%s", truth(mode == Step::PARALLEL));
    line(out, "Step::isQuazel", "%s", truth(mode == Step::QUAZEL));
    line(out, "Step::isPVM", "%s", truth(mode == Step::PVM));
    line(out, "Step::isNQS", "%s", truth(mode == Step::NQS));
    line(out, "Step::dependency", "%s", step->dependency().data());
    line(out, "Step::prio - JCL", "%d", step->prio());
    line(out, "Step::userSysprio", "%d", step->userSysprio());
    line(out, "Step::groupSysprio", "%d", step->groupSysprio());
    line(out, "Step::classSysprio", "%d", step->classSysprio());
    line(out, "Step::sysprio", "%d", step->sysprio());
    line(out, "Step::tracker", "%s", "");
    line(out, "Step::trackerArgs", "%s", "");
    line(out, "Step::umask", "%s", "");
    line(out, "Step::node_topology", "%s", "");
    line(out, "Step::island_count", "%d,%d", 0, 0);
    const int sharing = sharing_of(step->nodeUsage());
    line(out, "Step::sharing", "%s", sharing_name(sharing));
    line(out, "Step::isShared", "%s", truth(sharing == 0));
    line(out, "Step::isSharedStep", "%s", truth(sharing == 1));
    line(out, "Step::isNotSharedStep", "%s", truth(sharing == 2));
    line(out, "Step::isNotShared", "%s", truth(sharing == 3));
    line(out, "Step::isSliceNotShared", "%s", truth(sharing == 4));
    raw(out, "");
    const struct {
        unsigned int bit;
        const char* name;
    } kFlags[] = {{Step::FLAG_SYSTEM_HOLD, "SYSTEM_HOLD"},
                  {Step::FLAG_USER_HOLD, "USER_HOLD"},
                  {Step::FLAG_BULKXFER, "BULKXFER"},
                  {Step::FLAG_IMMEDIATE, "IMMEDIATE"},
                  {Step::FLAG_NO_ALLOCATE, "NO_ALLOCATE"}};
    for (const auto& f : kFlags)
        if (step->flags() & f.bit) line(out, "Step::flags()", "%s", f.name);
    raw(out, "");
    int cursor = 0;
    for (const AdapterReq* a = step->getFirstAdapterReq(cursor); a; a = step->getNextAdapterReq(cursor))
        print_adapter_requirements(a, out);
    print_stepvars(&step->stepVars(), out);
    line(out, "Step::nodeCount", "%d", step->nodes().list.size());
    const TaskVars vars{step->executable().data(), step->arguments().data()};
    step->nodes().list.traverse([&](Node* n) { print_node(n, &vars, out); });
    raw(out, "---------- print_step       ----------");
    return 0;
}

int print_adapter_requirements(const AdapterReq* a, FILE* out) {
    raw(out, "---------- print_adapter    ----------");
    address(out, "AdapterReq::", a);
    if (a) {
        line(out, "AdapterReq::name", "%s", a->name.data());
        line(out, "AdapterReq::comm", "%s", a->comm.data());
        line(out, "AdapterReq::sharing", "%s", name_of(a->_sharing, {"SHARED", "STEP_SHARED", "NOT_SHARED"}));
        line(out, "AdapterReq::isSHARED", "%s", truth(a->_sharing == AdapterReq::SHARED));
        line(out, "AdapterReq::isSTEP_SHARED", "%s", truth(a->_sharing == AdapterReq::STEP_SHARED));
        line(out, "AdapterReq::isNOT_SHARED", "%s", truth(a->_sharing == AdapterReq::NOT_SHARED));
        line(out, "AdapterReq::subsystem", "%s", name_of(a->_subsystem, {"IP", "US"}));
        line(out, "AdapterReq::isIP", "%s", truth(a->_subsystem == AdapterReq::IP));
        line(out, "AdapterReq::isUS", "%s", a->_subsystem == AdapterReq::US ? "TRUE" : "FALSE");
        line(out, "AdapterReq::comm_level", "%s",
             name_of(a->_service_class, {"LOW", "AVERAGE", "HIGH", "UNSPECIFIED"}));
        line(out, "AdapterReq::instances", "%d", a->instances);
    }
    raw(out, "---------- print_adapter    ----------");
    return 0;
}

int print_stepvars(StepVars* v, FILE* out) {
    raw(out, "---------- print_stepvars   ----------");
    address(out, "StepVars::", v);
    if (!v) {
        raw(out, "---------- print_stepvars   ----------");
        return 0;
    }
    line(out, "StepVars::disk", "%ld", v->disk);
    line(out, "StepVars::imageSize", "%ld", v->imageSize);
    line(out, "StepVars::userPriority", "%d", v->userPriority);
    const struct {
        const char* label;
        const string& text;
    } kTexts[] = {{"StepVars::account", v->account()},     {"StepVars::comment", v->comment()},
                  {"StepVars::group", v->group},           {"StepVars::jobClass", v->jobClass},
                  {"StepVars::shell", v->shell()},         {"StepVars::initialDir", v->initialDir},
                  {"StepVars::inputFile", v->inputFile()}, {"StepVars::outputFile", v->outputFile},
                  {"StepVars::errorFile", v->errorFile}};
    for (const auto& t : kTexts) line(out, t.label, "%s", t.text.data());
    time_line(out, "Stepvars::startdate", v->startdate());
    line(out, "StepVars::checkpoint", "%s",
         name_of(v->checkpoint, {"USER_INITIATED", "SYSTEM_INITIATED", "CHECKPOINT_NO", "CHECKPOINT_YES",
                                 "CHECKPOINT_REF", "CHECKPOINT_INTERVAL"}));
    line(out, "StepVars::ckptDir", "%s", v->ckptDir().data());
    line(out, "StepVars::ckptExecuteDir", "%s", v->ckptExecuteDir().data());
    line(out, "StepVars::ckptExecDirSrc", "%s",
         v->ckptExecDirSrc == 1 ? "FROM_CONFIG" : v->ckptExecDirSrc == 2 ? "FROM_JOB" : "NOT_SET");
    line(out, "StepVars::ckptFile", "%s", v->ckptFile().data());
    line(out, "StepVars::restart_from_ckpt", "%s", truth(v->flagIsSet(STEPVARS_FLAG_RESTART_FROM_CKPT)));
    line(out, "StepVars::restart_on_same_nodes", "%s", truth(v->flagIsSet(STEPVARS_FLAG_RESTART_ON_SAME_NODES)));
    line(out, "StepVars::hold", "%s", name_of(v->hold, {"NO_HOLD", "USER_HOLD", "SYSTEM_HOLD", "USERSYS_HOLD", "REF_HOLD"}));
    line(out, "StepVars::notification", "%s",
         name_of(v->notification,
                 {"NOTIFY_ALWAYS", "NOTIFY_ERROR", "NOTIFY_START", "NOTIFY_NEVER", "NOTIFY_COMPLETE", "NOTIFY_REF"}));
    line(out, "StepVars::notifyUser", "%s", v->notifyUser().data());
    line(out, "StepVars::restart", "%s", v->flagIsSet(STEPVARS_FLAG_RESTART) ? "YES" : "NO");
    line(out, "StepVars::cluster_option", "%s", v->clusterOption().data());
    limit_line(out, "StepVars::ckptTimeLimit   : S = ", v->ckptTimeLimit());
    limit_line(out, "StepVars::coreLimit       : S = ", v->processLimits().core);
    limit_line(out, "StepVars::cpuLimit        : S = ", v->processLimits().cpu);
    limit_line(out, "StepVars::dataLimit       : S = ", v->processLimits().data);
    limit_line(out, "StepVars::asLimit         : S = ", v->processLimits().as);
    limit_line(out, "StepVars::nprocLimit      : S = ", v->processLimits().nproc);
    limit_line(out, "StepVars::memlockLimit    : S = ", v->processLimits().memlock);
    limit_line(out, "StepVars::locksLimit      : S = ", v->processLimits().locks);
    limit_line(out, "StepVars::nofileLimit     : S = ", v->processLimits().nofile);
    limit_line(out, "StepVars::fileLimit       : S = ", v->processLimits().file);
    limit_line(out, "StepVars::rssLimit        : S = ", v->processLimits().rss);
    limit_line(out, "StepVars::stackLimit      : S = ", v->processLimits().stack);
    limit_line(out, "StepVars::stepCpuLimit    : S = ", v->stepCpuLimit());
    limit_line(out, "StepVars::wallClockLimit  : S = ", v->wallClockLimit);
    line(out, "StepVars::machine_order", "%s", v->machine_order == StepVars::MACHINE_ORDER_CPUS ? "CPUS " : "MACHPRIO");
    if (v->blockingKind == StepVars::BLOCKING_UNSPECIFIED) line(out, "StepVars::blocking", "UNSPECIFIED");
    else if (v->blockingKind == StepVars::BLOCKING_UNLIMITED) line(out, "StepVars::blocking", "UNLIMITED");
    else line(out, "StepVars::blocking", "%d", v->blocking);
    line(out, "StepVars::qzRequirements", "%s", v->qzRequirements().data());
    fprintf(out, "StepVars::qzNodeConfiguration :%s\n", v->qzNodeConfiguration().data());
    fflush(out);
    raw(out, "---------- print_envref     ----------");
    address(out, "StepVars::EnvRef", &v->envRef);
    Vector<string>* env = v->envRef.list();
    address(out, "EnvRef::Vector<string>", env);
    for (int i = 0; env && i < env->size(); ++i) {
        fprintf(out, "EnvRef::%s\n", (*env)[i].data());
        fflush(out);
    }
    raw(out, "---------- print_envref     ----------");
    raw(out, "---------- print_stepvars   ----------");
    return 0;
}

int print_node(Node* node, const TaskVars* vars, FILE* out) {
    raw(out, "---------- print_node       ----------");
    address(out, "Node::", node);
    if (node) {
        line(out, "Node::name", "%s", node->name().data());
        line(out, "Node::minInstances", "%d", node->minInstances());
        line(out, "Node::maxInstances", "%d", node->maxInstances());
        line(out, "Node::preferences", "%s", node->preferences().data());
        line(out, "Node::requirements", "%s", node->requirements().data());
        line(out, "Node::taskCount", "%d", node->tasks().list.size());
        node->tasks().list.traverse([&](Task* t) { print_task(t, vars, out); });
    }
    raw(out, "---------- print_node       ----------");
    return 0;
}

int print_task(Task* task, const TaskVars* vars, FILE* out) {
    raw(out, "---------- print_task       ----------");
    address(out, "Task::", task);
    if (task) {
        line(out, "Task::isMaster", "%s", truth(task->isMaster()));
        line(out, "Task::parallelType", "%s", name_of(task->parallelType(), {"UNSPECIFIED", "MASTER", "PARALLEL"}));
        line(out, "Task::numTasks", "%d", task->numTasks());
        print_taskvars(vars, out);
    }
    raw(out, "---------- print_task       ----------");
    return 0;
}

int print_taskvars(const TaskVars* tv, FILE* out) {
    raw(out, "---------- print_taskvars   ----------");
    address(out, "TaskVars::", tv);
    if (tv) {
        const char* exe = tv->executable ? tv->executable : "";
        const char* args = tv->execArgs ? tv->execArgs : "";
        const char* slash = strrchr(exe, '/');
        const std::string base = slash ? slash + 1 : exe;
        const std::string path = slash ? std::string(exe, slash - exe) : "";
        line(out, "TaskVars::executable", "%s", exe);
        line(out, "TaskVars::execArgs", "%s", args);
        line(out, "TaskVars::execBase", "%s", base.c_str());
        line(out, "TaskVars::execPath", "%s", path.c_str());
        line(out, "TaskVars::taskExec..", "%s", exe);
        line(out, "TaskVars::taskExecArgs", "%s", args);
        line(out, "TaskVars::taskExecBase", "%s", base.c_str());
        line(out, "TaskVars::taskExecPath", "%s", path.c_str());
        line(out, "TaskVars::execSize", "%d", 0);
    }
    raw(out, "---------- print_taskvars   ----------");
    return 0;
}
