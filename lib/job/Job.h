#ifndef CV_JOB_JOB_H
#define CV_JOB_JOB_H

#include "util/CallSite.h"

#include "job/ClusterInfo.h"
#include "job/Credential.h"
#include "job/JobStep.h"
#include "sdo/Context.h"
#include "sdo/ContextList.h"
#include "thread/Semaphore.h"
#include "util/string.h"

// A job: its identity, owner, schedd and queue date, and its steps in order.
class Job : public Context {
public:
    Job();
    ~Job() override;

    // Every job, decoded ones too, is made through the hook when one is set;
    // a plain Job otherwise.
    static Job* (*_allocFcn)();
    static Job* allocate();
    // Makes the context factory build jobs, steps and their records through
    // the hooks. Runs once at start-up without being called; calling it
    // again does no harm.
    static void registerAllocators();

    CV_Type sub_type() const override { return CV_JobType; }
    const char* type_name() const override { return "Job"; }
    int encode(CvStream& stream) override;
    int decode(CV_Specification id, CvStream& stream) override;
    Element* fetch(CV_Specification id) override;
    using Context::fetch;
    int do_insert(CV_Specification id, Element* element) override;

    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    // "<schedd host>.<number>".
    const string& id() const { return _id; }
    void id(const string& s) { _id = s; }
    int number() const { return _number; }
    void number(int n) { _number = n; }
    const string& name() const { return _name; }
    void name(const string& n) { _name = n; }
    long queued() const { return _queue_date; }
    void queued(long t) { _queue_date = t; }
    long completed() const { return _completed; }
    void completed(long t) { _completed = t; }
    const string& scheddHost() const { return _schedd_host; }
    void scheddHost(const string& h) { _schedd_host = h; }
    const string& submitHost() const { return _submit_host; }
    void submitHost(const string& h) { _submit_host = h; }
    Credential& credential() { return _credential; }
    // The text of the job command file its user wrote, as the schedd keeps
    // it; empty where the job travels without it (the central manager's
    // jobs). Sent only when it is not empty.
    const string& commandFile() const { return _command_file; }
    void commandFile(const string& text) { _command_file = text; }
    // Whether the job is a batch job or an interactive one (a job whose
    // user waits at a terminal for its steps, as cvrun's). Sent only for
    // an interactive job.
    enum StepType { BATCH = 0, INTERACTIVE = 1 };
    int stepType() const { return _step_type; }
    void stepType(int type) { _step_type = type; }
    // Null for a job of this cluster that never travelled.
    ClusterInfo* clusterInfo() const { return _cluster_info; }
    // Takes the record over; frees the one held before.
    void clusterInfo(ClusterInfo* info);

    // Appends a step: numbers it after the last one, names it after the job
    // and points it back at the job. The job counts a reference on it.
    void addStep(JobStep* step);
    int stepCount() const { return _steps.list.size(); }
    ContextList<JobStep>& stepList() { return _steps; }
    JobStep* getFirstJobStep(UiLink<JobStep>*& link);
    JobStep* getNextJobStep(UiLink<JobStep>*& link);

    // The list queries send in place of the step list: copies of the steps,
    // each held by one reference of the list. The job owns the list; setting
    // a new one destroys the one held before.
    ContextList<JobStep>* queryStepList() const { return _query_steps; }
    void queryStepList(ContextList<JobStep>* list);

    // The lock of the step list, with its own log form.
    void stepListLockRead(CallSite at = CallSite::current());
    void stepListLockWrite(CallSite at = CallSite::current());
    void stepListUnlock(CallSite at = CallSite::current());
    // The job lock ("Lock for Job %s").
    void lockRead(CallSite at = CallSite::current());
    void unlock(CallSite at = CallSite::current());
    Semaphore& jobLock() { return job_lock; }
    // The same forms for a job that may be null: a null job is not locked;
    // the read forms log that they were handed one, the releases do nothing.
    static void lockRead(Job* job, CallSite at = CallSite::current());
    static void unlock(Job* job, CallSite at = CallSite::current());
    static void stepListLockRead(Job* job, CallSite at = CallSite::current());
    static void stepListUnlock(Job* job, CallSite at = CallSite::current());

private:
    // Gives a decoded step its job and, when it came without one, its id.
    void adoptSteps();
    int routeSteps(CvStream& stream);

    // First, in the room the base leaves before the next 8-byte field.
    int _step_type = BATCH;
    string _id;
    int _number = 0;
    string _name;
    long _queue_date = 0;
    long _completed = 0;
    string _schedd_host;
    string _submit_host;
    string _command_file;
    Credential _credential;
    ClusterInfo* _cluster_info = nullptr;
    ContextList<JobStep> _steps;
    ContextList<JobStep>* _query_steps = nullptr;
    Semaphore job_lock;
    Semaphore step_list_lock;
};

#endif
