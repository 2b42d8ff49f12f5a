#ifndef CV_JOB_JOB_H
#define CV_JOB_JOB_H

#include <memory>

#include "util/CallSite.h"

#include "job/ClusterInfo.h"
#include "job/Credential.h"
#include "job/JobStep.h"
#include "sdo/Context.h"
#include "sdo/ContextList.h"
#include "thread/Semaphore.h"
#include "util/MadeOnWrite.h"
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
    // 0 until the job completed.
    long completed() const { return rareFields().completed; }
    void completed(long t);
    const string& scheddHost() const { return _schedd_host; }
    void scheddHost(const string& h) { _schedd_host = h; }
    const string& submitHost() const { return _submit_host; }
    void submitHost(const string& h) { _submit_host = h; }
    Credential& credential() { return _credential; }
    // The text of the job command file its user wrote, as the schedd keeps
    // it; empty where the job travels without it (the central manager's
    // jobs). Sent only when it is not empty.
    const string& commandFile() const { return rareFields().command_file; }
    void commandFile(const string& text);
    // Whether the job is a batch job or an interactive one (a job whose
    // user waits at a terminal for its steps, as cvrun's). Sent only for
    // an interactive job.
    enum StepType { BATCH = 0, INTERACTIVE = 1 };
    int stepType() const { return rareFields().step_type; }
    void stepType(int type);
    // Null for a job of this cluster that never travelled.
    ClusterInfo* clusterInfo() const { return rareFields().cluster_info.get(); }
    // Takes the record over; frees the one held before.
    void clusterInfo(ClusterInfo* info);

    // The fields a job queued in the central manager never writes: the
    // date it completed, the text of its command file (only the schedd's
    // query answers carry one), the step type of an interactive job and the
    // record of a job from another cluster. They live in a part made on the
    // first write of a value other than the default; until then the job
    // reads the shared default, so a received job that carries only the
    // defaults makes no part. The part is guarded as the rest of the job.
    struct RareFields {
        long completed = 0;
        string command_file;
        std::unique_ptr<ClusterInfo> cluster_info;
        int step_type = BATCH;
    };
    const RareFields& rareFields() const { return _rare_fields.read(); }
    bool hasRareFields() const { return static_cast<bool>(_rare_fields); }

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
    // Stores a rare field, making the part unless the value is the
    // default and there is none yet.
    template <class Value>
    void storeRare(Value RareFields::*field, const Value& value);

    // Ordered by alignment, so that the job leaves no padding: the number
    // first, in the room the base leaves before the next 8-byte field.
    int _number = 0;
    string _id;
    string _name;
    long _queue_date = 0;
    string _schedd_host;
    string _submit_host;
    Credential _credential;
    ContextList<JobStep> _steps;
    ContextList<JobStep>* _query_steps = nullptr;
    MadeOnWrite<RareFields> _rare_fields;
    Semaphore job_lock;
    Semaphore step_list_lock;
};

#endif
