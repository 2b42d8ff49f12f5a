// cvq -s: why the listed steps have not started, as the central manager
// recorded it on each step when it last considered it (the time, a top
// dog's estimated start, the text of the attempt and the flag bits of the
// limits and conditions that block the step). No local analysis of
// machines or resources is made.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "util/Catalog.h"
#include "util/Printer.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/CvMCluster.h"
#include "job/CvQueryJobs.h"
#include "job/Job.h"
#include "job/JobStep.h"
#include "job/StepVars.h"
#include "cvq.h"

namespace {

const char* const MyName = "cvq";

// The sentences of the flag bits, by step state, in the order they are
// tried; each names the user, the group and/or the class.
enum Names { NONE, USER, GROUP, CLASS, USER_CLASS, USER_GROUP };
struct FlagSentence {
    unsigned int bit;
    int number;
    const char* text;
    Names names;
};

const FlagSentence kNotQueued[] = {
    {Step::FLAG_SCHEDD_DOWN, 182, "The Corv_schedd daemon of the machine that schedules this job step is down.\n",
     NONE},
    {Step::FLAG_DEPENDENT_STEP, 184, "This job step has a dependency which is not yet resolved.\n", NONE},
    {0, 184, "This job step has a data staging dependency which is not yet resolved.\n", NONE},
    {Step::FLAG_USER_MAXQUEUED, 725, "User = %1$s has reached the maximum number of job steps allowed in the queue.\n",
     USER},
    {Step::FLAG_GROUP_MAXQUEUED, 726,
     "Group = %1$s has reached the maximum number of job steps allowed in the queue.\n", GROUP},
    {Step::FLAG_CLASS_USER_MAXQUEUED, 727,
     "User = %1$s has reached the maximum number of job steps allowed in the queue for class %2$s.\n", USER_CLASS},
    {Step::FLAG_MAX_QUEUED_STEP, 186,
     "User = %1$s or Group = %2$s has reached the maximum number jobs allowed in the queue.\n", USER_GROUP},
};

const FlagSentence kIdle[] = {
    {Step::FLAG_MAX_STEPS_SCHEDULED, 189,
     "The scheduling machine associated with this job step is at the max_jobs_scheduled limit.\n", NONE},
    {Step::FLAG_CLASS_MAXJOBS, 188, "Class = %1$s has reached the maximum number jobs allowed running.\n", CLASS},
    {Step::FLAG_USER_MAXJOBS, 190, "User = %1$s has reached the maximum number jobs allowed running.\n", USER},
    {Step::FLAG_GROUP_MAXJOBS, 191, "Group = %1$s has reached the maximum number jobs allowed running.\n", GROUP},
    {Step::FLAG_CLASS_USER_MAXJOBS, 728,
     "User = %1$s has reached the maximum number of job steps allowed running in class %2$s.\n", USER_CLASS},
    {Step::FLAG_CLASS_MAXTASKS, 729, "Class = %1$s has reached the maximum number of total tasks allowed running.\n",
     CLASS},
    {Step::FLAG_USER_MAXTASKS, 730, "User = %1$s has reached the maximum number of total tasks allowed running.\n",
     USER},
    {Step::FLAG_GROUP_MAXTASKS, 731, "Group = %1$s has reached the maximum number of total tasks allowed running.\n",
     GROUP},
    {Step::FLAG_CLASS_USER_MAXTASKS, 732,
     "User = %1$s has reached the maximum number of total tasks allowed running in class %2$s.\n", USER_CLASS},
};

bool stages_data_after(JobStep* step) { return step && step->isDstgDependent(); }

std::string owner_of(JobStep* step) {
    Job* job = step ? step->job() : nullptr;
    return job ? job->credential().uname().data() : "";
}

std::string format_sentence(const FlagSentence& f, JobStep* step) {
    const std::string user = owner_of(step);
    const std::string group = step->stepVars().group.data(), cls = step->stepVars().jobClass.data();
    const char* first = nullptr;
    const char* second = nullptr;
    switch (f.names) {
        case USER: first = user.c_str(); break;
        case GROUP: first = group.c_str(); break;
        case CLASS: first = cls.c_str(); break;
        case USER_CLASS: first = user.c_str(), second = cls.c_str(); break;
        case USER_GROUP: first = user.c_str(), second = group.c_str(); break;
        case NONE: break;
    }
    char text[1024];
    snprintf(text, sizeof text, cv_catgets(14, f.number, f.text), first ? first : "", second ? second : "");
    return text;
}

void state_line(const CVQ_STEP* s) {
    dprintfx(D_ALWAYS, "Step state                       : %s\n",
             GetStepStatus(s->status, s->flags, 1, nullptr, nullptr, s->psid).c_str());
}

// The configuration names an external scheduler.
bool scheduler_is_api() { return CvConfig::this_cluster && CvConfig::this_cluster->isApi(); }

// A scale-across step on a local cluster of a scale-across multicluster is
// explained by the main cluster: names it and answers true.
bool points_to_main_cluster(const CVQ_STEP* s) {
    CvCluster* cluster = CvConfig::this_cluster;
    if (strcasecmp(s->cluster_option.c_str(), "scale_across") != 0 || !cluster || !cluster->isScaleAcrossLocal() ||
        !s->step_obj || !s->step_obj->stepVars().scaleAcross())
        return false;
    if (CvMCluster* main = cluster->getMainCluster()) {
        dprintfx(CMD_MSG, 14, 815, "This is a scale-across step: look on the main cluster %s for more information.\n",
                 main->name().data());
        main->rel_ref(__PRETTY_FUNCTION__);
    }
    return true;
}

void explain_waiting_step(const CVQ_STEP* s) {
    if (scheduler_is_api()) {
        NewLine();
        dprintfx(CMD_MSG, 14, 690,
                 "The configuration keyword SCHEDULER_TYPE is set to API. cvq -s analysis may not be able to provide "
                 "valid diagnostic information when an External Scheduler is used.\n");
        NewLine();
    }
    string text;
    if (s->step_obj) s->step_obj->getMessages(text);
    const std::string messages = text.data();
    const int explained = NegotiatorFlagCheck(const_cast<CVQ_STEP*>(s));
    if (points_to_main_cluster(s)) return;
    if (messages.empty()) {
        if (!s->requested_reservation_id.empty()) {
            dprintfx(D_ALWAYS, "Requested reservation ID         : %s\n", s->requested_reservation_id.c_str());
            dprintfx(D_ALWAYS,
                     "The reservation does not exist or cannot be used by the step due to permission or "
                     "resource type mismatch related to Quazel.\n");
        } else if (!s->reservation_id.empty()) {
            dprintfx(D_ALWAYS, "Reservation ID                   : %s\n", s->reservation_id.c_str());
            dprintfx(D_ALWAYS, "The step can only start after the reservation becomes active.\n");
        } else if (explained == 0) {
            dprintfx(CMD_MSG, 14, 824, "This step is waiting to be scheduled.\n");
        }
        return;
    }
    JobStep* step = s->step_obj;
    dprintfx(D_ALWAYS, "Considered for scheduling at     : %s\n", NLS_Time_r(step->consideredAt()).c_str());
    if (step->isTopDogInLastDispatchingCycle())
        dprintfx(D_ALWAYS, "Top dog estimated start time     : %s\n", NLS_Time_r(step->estimatedStartTime()).c_str());
    dprintfx(D_ALWAYS, "\n%s\n", messages.c_str());
}

// The fields the evaluation reads, when no long listing asks for whole
// objects.
std::vector<CV_Specification> diagnosis_fields() {
    return {CV_VarJobJobId,
            CV_VarJobNumber,
            CV_VarJobSteps,
            CV_VarJobStepNumber,
            CV_VarJobCredential,
            CV_VarCredUname,
            CV_VarStepID,
            CV_VarStepState,
            CV_VarJobStepStepVars,
            CV_VarStepMessages,
            CV_VarStepFlags,
            CV_VarStepDependency,
            CV_VarStepPreemptWaitList,
            CV_VarStepIsTopDog,
            CV_VarStepConsideredAt,
            CV_VarEstimatedStartTime,
            CV_VarStepVarsClusterOption,
            CV_VarStepVarsFlags,
            CV_VarStepVarsStartDate,
            CV_VarStepVarsJobClass,
            CV_VarStepVarsGroup};
}

void evaluate_step(CVQ_STEP* s, Job* job, int l_option) {
    const int st = s->status;
    const bool waits = st == Step::STATE_IDLE || st == Step::STATE_DEFERRED || st == Step::STATE_NOTQUEUED;
    if (l_option) DisplayStepLong(SHOW_INFO, s, QRY_REGULAR, job);
    NewLine();
    dprintfx(CMD_MSG, 14, 581, "===== EVALUATIONS FOR JOB STEP %1$s.%2$d.%3$d =====\n\n",
             s->id.from_host ? s->id.from_host : "", s->id.cluster, s->id.proc);
    if (!waits) {
        if ((s->flags & CVQS_SYSTEM_HOLD) && PrintConsResModifyHold(s)) return;
        ShowNonWaitingDiag(s);
    } else if (st == Step::STATE_DEFERRED) {
        ShowDeferredDiag(s);
    } else {
        explain_waiting_step(s);
    }
}

}  // namespace

std::string GetNegotiatorMessage(JobStep* step) {
    if (!step) return "\n";
    const unsigned int flags = step->flags();
    if (step->state() == Step::STATE_NOTQUEUED) {
        for (const FlagSentence& f : kNotQueued)
            if (f.bit ? (flags & f.bit) != 0 : stages_data_after(step)) return format_sentence(f, step);
    } else if (step->state() == Step::STATE_IDLE) {
        for (const FlagSentence& f : kIdle)
            if (flags & f.bit) return format_sentence(f, step);
    }
    return "\n";
}

int NegotiatorFlagCheck(CVQ_STEP* s) {
    if (!s) return -1;
    state_line(s);
    JobStep* step = s->step_obj;
    const unsigned int flags = step ? step->flags() : 0;
    const Vector<string>* waiting = step ? &step->preemptWaitList() : nullptr;
    const bool waits_for_preemption = waiting && waiting->size() > 0;
    if (!(flags & 0x42000000u) && !(flags & 0x200000E0u) && !waits_for_preemption) return 0;
    const std::string text = GetNegotiatorMessage(step);
    if (text != "\n") {
        dprintfx(D_ALWAYS, "%s", text.c_str());
        if ((flags & Step::FLAG_DEPENDENT_STEP) && step->dependency().length() > 0)
            dprintfx(CMD_MSG, 14, 185, "The following dependency expression is associated with this job step: %1$s\n",
                     step->dependency().data());
        if (stages_data_after(step))
            dprintfx(CMD_MSG, 14, 811,
                     "The following data staging dependency expression is associated with this job step: %1$s\n",
                     step->stepVars().dstgDependency().data());
        return 1;
    }
    if (waits_for_preemption) {
        dprintfx(CMD_MSG, 14, 631,
                 "This job step is scheduled to run but is waiting for the following job steps to be preempted:\n");
        for (int i = 0; i < waiting->size(); ++i) dprintfx(D_ALWAYS, "\t%s\n", (*waiting)[i].data());
    }
    return 1;
}

void ShowNonWaitingDiag(CVQ_STEP* s) {
    if (!s) return;
    state_line(s);
    dprintfx(CMD_MSG, 14, 178,
             "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been made to determine why "
             "this job step has not been started.\n");
}

void ShowDeferredDiag(CVQ_STEP* s) {
    if (!s) return;
    state_line(s);
    if (s->start_date > 0 && s->start_date > time(nullptr))
        dprintfx(CMD_MSG, 14, 181, "The job is being held until %1$s\n", NLS_Time_r(s->start_date).c_str());
    else
        dprintfx(CMD_MSG, 14, 179,
                 "The cvq command is unable to determine the reason why this job step is in this state.\n");
}

int PrintConsResModifyHold(CVQ_STEP* s) {
    if (!s || !s->step_obj || !s->step_obj->modifyHold()) return 0;
    dprintfx(CMD_MSG, 14, 177, "The status of job step is : %1$s\n",
             GetStepStatus(s->status, s->flags, 1, nullptr, nullptr, s->psid).c_str());
    NewLine();
    dprintfx(CMD_MSG, 14, 813,
             "The ENFORCE_RESOURCE_SUBMISSION keyword is true. \nThis job step does not have the required consumable "
             "resources defined in either the\nresources or node_resources job command file keywords.\n\nIssue the "
             "cvmodify -k command to define the required consumable resources for those keywords.\n");
    NewLine();
    return 1;
}

void DisplayStepDiagnosis(const std::vector<Job*>& jobs, int l_option) {
    for (Job* job : jobs) {
        CVQ_JOB* record = Create_CVQ_JOB(job, 0);
        if (!record) continue;
        for (CVQ_STEP* s : record->step) {
            if (!s) break;
            evaluate_step(s, job, l_option);
        }
        Free_CVQ_JOB(record);
    }
}

void Process_CVQDS_Query(char** job_list, int job_list_len, char** step_list, int step_list_len, int l_option,
                         const char* central_manager) {
    CvQueryJobs query;
    if (job_list_len > 0) query.setRequest(QUERY_JOBID, job_list, ALL_DATA, CMD_FROM_USER);
    if (step_list_len > 0) query.setRequest(QUERY_STEPID, step_list, ALL_DATA, CMD_FROM_USER);
    // The central manager refreshes the class limit's mark of each step it
    // answers for a diagnosis.
    query.parms().setOptions(QUERY_DASH_S);
    if (!l_option) query.setFieldList(diagnosis_fields());
    int count = 0, error = 0;
    Job* first = query.getObjs(CV_CM, central_manager, &count, &error);
    if (!first && error < 0 && error != QUERY_NO_OBJECTS) {
        dprintfx(CMD_MSG, 17, 113,
                 "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n", MyName,
                 "Corv_negotiator", central_manager);
        exit(1);
    }
    if (!first || count == 0) {
        dprintfx(CMD_MSG, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
        exit(0);
    }
    std::vector<Job*> jobs;
    for (Job* job = first; job && static_cast<int>(jobs.size()) < count; job = query.nextObj()) jobs.push_back(job);
    DisplayStepDiagnosis(jobs, l_option);
}
