#ifndef CM_CMJOB_H
#define CM_CMJOB_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "sdo/RouteFlag.h"
#include "sdo/datum.h"
#include "job/Job.h"
#include "util/MadeOnFirstUse.h"
#include "util/string.h"

class cmStep;

// The central manager's job. Every job the library builds in this process,
// decoded ones too, is one (cm::allocJob). It counts the steps that still
// exist here and those not yet ended: the last active step to end puts the
// job on the inactive queue, the last step terminated takes it out of the
// job tree.
//
// Lock order: the job lock ("cmJob for job %s") before "jobpath".
class cmJob : public Job {
public:
    // Values of _received_flags.
    enum ReceivedFlag : int { RECEIVED_DUPLICATE = 0x1, RECEIVED_FROM_SEND_ALL_JOBS = 0x2 };

    cmJob() = default;
    ~cmJob() override = default;

    const char* type_name() const override { return "cmJob"; }

    // A step of the job was initialised: the job leaves the inactive queue
    // and counts one more step, active.
    void job_new();
    // A step of the job ended; answers the active steps left. The job goes
    // on the inactive queue when none is left.
    int job_completed();
    // A step of the job is terminated; the last one takes the job out of the
    // job tree and hands it, with the tree's reference, to the daemon's
    // ended jobs. The caller holds a reference on the job through the step.
    void job_terminated();
    // Keeps the job in the job tree while the merge of a schedd's jobs files
    // its steps one by one: a step terminated as it is filed must not take
    // the job out before the later steps have found it there. The release
    // counts as one more terminated step, so a job whose steps all ended in
    // the merge leaves the tree then.
    void hold_for_filing();
    void release_filing_hold() { job_terminated(); }
    // Empties the step list, releasing the list's references; the steps'
    // last references are given back after the list's lock. The caller holds
    // a reference on the job and no step lock.
    void releaseSteps();
    // The job in its stream form for `route`, in a new buffer the caller
    // owns (free the bytes with free(), the datum with delete); null on
    // failure.
    datum* prepareMap(RouteFlag_t route);
    // The coscheduled steps of the job that have not finished.
    cmStep* getFirstCoscheduleStep(UiLink<JobStep>*& link);
    cmStep* getNextCoscheduleStep(UiLink<JobStep>*& link);
    // Rebuilds the job's query step list from its steps' query copies.
    void copyStepsForQuery();

    bool isJobDuplicate() const { return (_received_flags & RECEIVED_DUPLICATE) != 0; }
    void jobDuplicate() { _received_flags |= RECEIVED_DUPLICATE; }
    bool receivedFromSendAllJobs() const { return (_received_flags & RECEIVED_FROM_SEND_ALL_JOBS) != 0; }
    void receivedFromSendAllJobs(bool on) {
        _received_flags = on ? (_received_flags | RECEIVED_FROM_SEND_ALL_JOBS)
                             : (_received_flags & ~RECEIVED_FROM_SEND_ALL_JOBS);
    }

    // The fields here and the private ones below are ordered by alignment:
    // past the library's job, the job leaves two bytes of padding.
    int steps_total = 0;
    int steps_active = 0;
    // When the completed job entered the inactive queue.
    time_t inactive_stamp = 0;
    // ReceivedFlag bits.
    std::uint8_t _received_flags = 0;
    // The name of the query step list, "StepList.<n>"; empty before the
    // first one was made. Read under the step list's lock.
    string queryListName() const;
    // Query step lists made so far.
    static std::atomic<int> indexStepList;

    // Attributes the queues give the job, which its steps' expressions read
    // by name: the return code of a named step that ended, the machine a
    // step runs on ("machine.<step name>"). A name given again replaces
    // the value.
    void addAttribute(const char* name, int value);
    void addAttribute(const char* name, const string& value);
    // The attribute of that name as a new element, or null.
    Element* fetch(const char* name) override;
    using Job::fetch;

private:
    void lockJob(const char* caller);
    void unlockJob(const char* caller);
    struct Attribute {
        bool is_text = false;
        int number = 0;
        std::string text;
    };
    // The attributes by name and the mutex that guards them (a leaf). A
    // job gets its first attribute only when a step of it starts, ends or
    // can never run, so they are made on that first use: a job whose steps
    // are all queued carries a null pointer.
    struct Attributes {
        std::mutex mtx;
        std::map<std::string, Attribute> by_name;
    };
    // Whether a query step list was made, and the number its name carries:
    // the name is made when read, so a job keeps no text.
    bool has_query_list_ = false;
    int query_list_number_ = 0;
    MadeOnFirstUse<Attributes> attributes_;
};

// Ordering of cm::jobpath: the job's id against a string key, C-string order
// as -1, 0 or 1.
int job_id_compare(void* job, void* key);
// Ordering of two jobs by id.
int job_compare(void* a, void* b);

#endif
