/*
 * Builds the NAME=value texts of a step's environment in separate lists and joins them into one
 * array. initPrologEnv and initResourceList fill the prolog list through the add overloads,
 * addUserVar fills the user list, and the step environment is only pointed at. getTaskEnv copies
 * no text, so the lists must outlive the use of its array, and an entry added later does not
 * appear in an array already built.
 */
#include "job/EnvironmentBase.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "config/CvClass.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/Job.h"
#include "job/JobStep.h"
#include "job/StepVars.h"

#ifndef CORV_RELEASE
// Used only when the build does not define the release itself; the text becomes the value of
// CORV_ACTIVE.
#define CORV_RELEASE "0.1.0"
#endif

namespace {

constexpr int MAX_PROCESSOR_LIST_HOSTS = 128;
constexpr unsigned int BULKXFER = 0x1000;

// The mode alone does not tell PARALLEL from MPICH PARALLEL: both modes go by the mpichJob mark of
// the step variables. A mode not listed gives an empty text, so CORV_STEP_TYPE is still set.
const char* step_type(Step& step) {
    switch (step.mode()) {
        case Step::SERIAL: return "SERIAL";
        case Step::PARALLEL:
        case Step::MPICH: return step.stepVars().mpichJob() ? "MPICH PARALLEL" : "PARALLEL";
        case Step::QUAZEL: return "QUAZEL";
        default: return "";
    }
}

int class_nice(const string& class_name) {
    CvConfig* stanza = CvConfig::get_stanza(class_name, CV_ClassType);
    auto* cls = dynamic_cast<CvClass*>(stanza);
    const int nice = cls ? cls->get_nice() : 0;
    // Released through stanza, not cls, so that a stanza that is no CvClass gives its reference
    // back too. The nice value is copied out before this, while the reference still holds the
    // stanza.
    if (stanza) stanza->rel_ref(__PRETTY_FUNCTION__);
    return nice;
}

}  // namespace

EnvironmentBase::EnvironmentBase() : prolog_env(15, 5), user_env(10, 10), task_env(5, 5) {}

void EnvironmentBase::add(const char* name, const string& value) {
    string entry(name);
    entry += "=";
    entry += value;
    prolog_env.insert(entry);
}

void EnvironmentBase::add(const char* name, long value) { add(name, string(std::to_string(value).c_str())); }

int EnvironmentBase::initPrologEnv(Step* step) {
    // step itself must not be null, but it may be no JobStep or have no job: the names that depend
    // on these are then entered with an empty text or 0, except the command and its arguments,
    // which are left out.
    auto* js = dynamic_cast<JobStep*>(step);
    Job* job = js ? js->job() : nullptr;
    StepVars& vars = step->stepVars();
    CvCluster* cluster = CvConfig::this_cluster;
    add("IVRO_RM_BATCH", string("yes"));
    add("CORVBATCH", string("yes"));
    add("CORV_ACTIVE", string(CORV_RELEASE));
    add("CORV_COMM_DIR", cluster ? cluster->get_comm_directory() : string());
    add("CORV_STEP_ID", step->id());
    add("CORV_STEP_NUMBER", static_cast<long>(js ? js->number() : 0));
    add("CORV_JOB_NAME", job ? job->name() : string());
    add("CORV_STEP_NAME", js ? js->name() : string());
    add("CORV_STEP_OWNER", job ? job->credential().uname() : string());
    // Our job model keeps the master task's program on the step.
    if (js && js->executable().length() > 0) {
        add("CORV_STEP_COMMAND", js->executable());
        add("CORV_STEP_ARGS", js->arguments());
    }
    add("CORV_STEP_IN", vars.inputFile());
    add("CORV_STEP_OUT", vars.outputFile);
    add("CORV_STEP_ERR", vars.errorFile);
    add("CORV_STEP_INITDIR", vars.initialDir);
    add("CORV_STEP_CLASS", vars.jobClass);
    add("CORV_STEP_ACCT", vars.account());
    add("CORV_STEP_GROUP", vars.group);
    add("CORV_STEP_TYPE", string(step_type(*step)));
    add("CORV_STARTD_PORT", static_cast<long>(cluster ? cluster->get_startd_stream_port() : 0));
    add("CORV_STEP_NICE", static_cast<long>(class_nice(vars.jobClass)));
    // The pid of the process that calls this method, so the value depends on which side of a fork
    // builds the environment.
    add("CORV_PID", static_cast<long>(getpid()));
    // Not built yet: the preemption, affinity, Quazel, data-staging and
    // thread-binding variables, whose sources (network usages, resource
    // sets, blocks, stage-in status, processor ids) our startd does not
    // allocate.
    if (step->flags() & BULKXFER) add("MP_USE_BULK_XFER", string("yes"));
    return 0;
}

void EnvironmentBase::initResourceList(Step*, Vector<char*>& hosts) {
    // Above the limit the variable is left out altogether, not cut short; with no hosts it is set
    // to an empty text.
    if (hosts.size() > MAX_PROCESSOR_LIST_HOSTS) return;
    string value;
    for (int i = 0; i < hosts.size(); ++i) {
        value += hosts[i];
        value += " ";
    }
    add("CORV_PROCESSOR_LIST", value);
}

void EnvironmentBase::addUserVar(string* var) {
    if (var) user_env.insert(*var);
}

char** EnvironmentBase::getTaskEnv() {
    const int step_count = step_env ? step_env->size() : 0;
    // One slot for each entry and one for the closing null: 2 task, 3 step, 1 user and 20 prolog
    // entries need 27, and n ends at 26.
    char** out = new char*[task_env.size() + step_count + user_env.size() + prolog_env.size() + 1];
    int n = 0;
    for (int i = 0; i < task_env.size(); ++i) out[n++] = const_cast<char*>(task_env[i].data());
    for (int i = 0; i < step_count; ++i) out[n++] = const_cast<char*>((*step_env)[i].data());
    for (int i = 0; i < user_env.size(); ++i) out[n++] = const_cast<char*>(user_env[i].data());
    for (int i = 0; i < prolog_env.size(); ++i) out[n++] = const_cast<char*>(prolog_env[i].data());
    out[n] = nullptr;
    return out;
}
