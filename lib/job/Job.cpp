/*
 * Holds a job with its steps, gives the steps their numbers and ids, and turns the job into its
 * stream form and back. encode names the fields to send and fetch supplies their values; decode
 * fills the credential and the step list in place, and do_insert stores the single values. Once a
 * step list has arrived, adoptSteps ties its steps to this job. Seldom used fields sit in a
 * separate part, written through storeRare or clusterInfo.
 */
#include "job/Job.h"

#include "sdo/ContextFactory.h"
#include "sdo/CvStream.h"
#include "thread/LockTrace.h"

Job* (*Job::_allocFcn)() = nullptr;

// A function set in _allocFcn decides the class of the jobs made here, including those the context
// factory makes for a received stream.
Job* Job::allocate() { return _allocFcn ? _allocFcn() : new Job; }

namespace {

template <class T>
Context* make() {
    return new T;
}

// The comma expression runs the registration while static objects are initialized; the constant
// exists only to carry that call.
const bool allocators_registered = (Job::registerAllocators(), true);

}  // namespace

void Job::registerAllocators() {
    ContextFactory* factory = context_factory();
    // Goes through allocate at each creation, so an _allocFcn set after the registration still
    // takes effect.
    factory->add_context_allocator(CV_JobType, []() -> Context* { return Job::allocate(); });
    factory->add_context_allocator(CV_StepType, []() -> Context* { return Step::allocate(); });
    factory->add_context_allocator(CV_StepVarsType, &make<StepVars>);
    factory->add_context_allocator(CV_CredentialType, &make<Credential>);
    factory->add_context_allocator(CV_NodeType, &make<Node>);
    factory->add_context_allocator(CV_TaskType, &make<Task>);
    factory->add_context_allocator(CV_LimitType, &make<LimitRecord>);
    factory->add_context_allocator(CV_ResourceReqType, &make<CvResourceReq>);
    factory->add_context_allocator(CV_EnvRefType, &make<EnvRef>);
}

Job::Job() : job_lock(1, 0, Semaphore::SEM_DEFAULT), step_list_lock(1, 0, Semaphore::SEM_DEFAULT) {
    (void)allocators_registered;
}

// The steps may outlive the job through references of their own; they stop
// pointing at it before the list lets them go.
Job::~Job() {
    _steps.list.traverse([](JobStep* step) { step->job(nullptr); });
    delete _query_steps;
}

void Job::queryStepList(ContextList<JobStep>* list) {
    // The job owns the list and deletes the one it held before. Setting the same list again must
    // do nothing, or the job would keep a pointer to a deleted list.
    if (list == _query_steps) return;
    delete _query_steps;
    _query_steps = list;
}

int Job::get_ref(const char* label) { return named_get_ref(this, refs, JOB_REFS, _id.data(), label); }

int Job::rel_ref(const char* label) { return named_rel_ref(this, refs, JOB_REFS, _id.data(), label); }

template <class Value>
void Job::storeRare(Value RareFields::*field, const Value& value) {
    // While the separate part does not exist, a value equal to what rareFields() already answers
    // is not stored, which spares creating the part. Once it exists each value is written, so a
    // field can return to its default.
    if (!_rare_fields && rareFields().*field == value) return;
    _rare_fields.write().*field = value;
}

void Job::completed(long t) { storeRare(&RareFields::completed, t); }

void Job::commandFile(const string& text) { storeRare(&RareFields::command_file, text); }

void Job::stepType(int type) { storeRare(&RareFields::step_type, type); }

void Job::clusterInfo(ClusterInfo* info) {
    // The job owns the info; resetting the owner to the pointer it already holds would delete the
    // object still in use.
    if (info == clusterInfo()) return;
    _rare_fields.write().cluster_info.reset(info);
}

void Job::addStep(JobStep* step) {
    if (!step) return;
    JobStep* last = _steps.list.last();
    // Numbering goes on from the last step, not from the count: after a last number of 4 the next
    // is 5, and the first step gets 0. The step id is built from the job id, so that must be set
    // before steps are added: job "a.12" gives "a.12.5".
    step->number(last ? last->number() + 1 : 0);
    string id;
    id.sprintf("%s.%d", _id.data(), step->number());
    step->id(id);
    step->job(this);
    _steps.insert_last(step);
}

JobStep* Job::getFirstJobStep(UiLink<JobStep>*& link) {
    // A null link starts the walk at the head; getNextJobStep then goes on from the same link,
    // which the caller keeps between calls.
    link = nullptr;
    return _steps.list.next(link);
}

JobStep* Job::getNextJobStep(UiLink<JobStep>*& link) { return _steps.list.next(link); }

// The step list has a semaphore of its own, and neither this nor lockRead takes the other's. The
// caller's function and line are passed along with the job id.
void Job::stepListLockRead(CallSite at) {
    lockJobStepListRead(&step_list_lock, _id.data(), at.function_name(), static_cast<int>(at.line()));
}
void Job::stepListLockWrite(CallSite at) {
    lockJobStepListWrite(&step_list_lock, _id.data(), at.function_name(), static_cast<int>(at.line()));
}
void Job::stepListUnlock(CallSite at) {
    unlockJobStepList(&step_list_lock, _id.data(), at.function_name(), static_cast<int>(at.line()));
}
void Job::lockRead(CallSite at) {
    lockJobRead(&job_lock, _id.data(), at.function_name(), static_cast<int>(at.line()));
}
void Job::unlock(CallSite at) {
    unlockJob(&job_lock, _id.data(), at.function_name(), static_cast<int>(at.line()));
}

// The static forms accept a null job: a read lock is then only traced and nothing is locked, and
// the matching unlock does nothing, so a caller can pair them without a test.
void Job::lockRead(Job* job, CallSite at) {
    if (job) return job->lockRead(at);
    traceNullLock(NULL_JOB_READ, at.function_name(), static_cast<int>(at.line()));
}
void Job::unlock(Job* job, CallSite at) {
    if (job) job->unlock(at);
}
void Job::stepListLockRead(Job* job, CallSite at) {
    if (job) return job->stepListLockRead(at);
    traceNullLock(NULL_JOB_STEP_LIST_READ, at.function_name(), static_cast<int>(at.line()));
}
void Job::stepListUnlock(Job* job, CallSite at) {
    if (job) job->stepListUnlock(at);
}

// ---- stream form ----

int Job::encode(CvStream& stream) {
    // The chain fixes the order of the fields and ends at the first failure. An empty command file
    // and the type BATCH are not sent, so a receiver cannot count on either field. The steps go
    // last, after the job id from which adoptSteps builds missing step ids.
    return route_variable(stream, CV_VarJobJobId) && route_variable(stream, CV_VarJobNumber) &&
           route_variable(stream, CV_VarJobName) && route_variable(stream, CV_VarJobQDate) &&
           route_variable(stream, CV_VarJobCompleted) && route_variable(stream, CV_VarJobSchedd) &&
           route_variable(stream, CV_VarJobSubmitHost) && route_variable(stream, CV_VarJobCredential) &&
           (commandFile().length() == 0 || route_variable(stream, CV_VarJobCommandFile)) &&
           (stepType() == BATCH || route_variable(stream, CV_VarJobStepType)) && routeSteps(stream);
}

// A query answer (a stream with a route filter) carries the steps' query
// copies when the job holds them, in place of the live steps.
int Job::routeSteps(CvStream& stream) {
    if (!stream.route_filter || !_query_steps) return route_variable(stream, CV_VarJobSteps);
    // Steps the filter does not want are skipped, which is a success and not a failed route.
    if (!stream.fieldWanted(CV_VarJobSteps)) return 1;
    // The query copies go out under the same identifier as the live steps, so the receiving side
    // decodes both the same way.
    int code = CV_VarJobSteps;
    return stream.route(code) && _query_steps->route(stream);
}

int Job::decode(CV_Specification id, CvStream& stream) {
    // The credential and the step list are members, so the decoder is given their addresses to
    // fill; other fields take the general way.
    Element* into = nullptr;
    if (id == CV_VarJobCredential) into = &_credential;
    if (id == CV_VarJobSteps) into = &_steps;
    if (!into) return Context::decode(id, stream);
    if (!Element::route_decode(stream, into)) return 0;
    if (id == CV_VarJobSteps) adoptSteps();
    return 1;
}

void Job::adoptSteps() {
    _steps.list.traverse([this](JobStep* step) {
        step->job(this);
        // A step that arrived with an id keeps it. An empty one is built as in addStep: job "a.12"
        // and number 3 give "a.12.3".
        if (step->id().length() == 0) {
            string id;
            id.sprintf("%s.%d", _id.data(), step->number());
            step->id(id);
        }
    });
}

// Single values come back as newly made elements, but the credential and the step list are the
// job's own members, so a change made through those pointers changes the job.
Element* Job::fetch(CV_Specification id) {
    switch (id) {
    case CV_VarJobJobId: return Element::allocate_string(_id);
    case CV_VarJobNumber: return Element::allocate_int(_number);
    case CV_VarJobName: return Element::allocate_string(_name);
    case CV_VarJobQDate: return Element::allocate_int64(_queue_date);
    case CV_VarJobCompleted: return Element::allocate_int64(completed());
    case CV_VarJobSchedd: return Element::allocate_string(_schedd_host);
    case CV_VarJobSubmitHost: return Element::allocate_string(_submit_host);
    case CV_VarJobCredential: return &_credential;
    case CV_VarJobCommandFile: return Element::allocate_string(commandFile());
    case CV_VarJobStepType: return Element::allocate_int(stepType());
    case CV_VarJobSteps: return &_steps;
    default: return nullptr;
    }
}

int Job::do_insert(CV_Specification id, Element* e) {
    if (!e) return 0;
    // Text fields accept only a string element; another type answers 0 and leaves the field as it
    // was. The credential and the steps have no case here because decode fills them directly.
    const bool isText = e->type() == CV_StringType;
    switch (id) {
    case CV_VarJobJobId:
        if (!isText) return 0;
        e->to_string(_id);
        return 1;
    case CV_VarJobNumber: return e->to_int(_number);
    case CV_VarJobName:
        if (!isText) return 0;
        e->to_string(_name);
        return 1;
    case CV_VarJobQDate: return e->to_int64(_queue_date);
    case CV_VarJobCompleted: {
        long date = 0;
        if (!e->to_int64(date)) return 0;
        completed(date);
        return 1;
    }
    case CV_VarJobSchedd:
        if (!isText) return 0;
        e->to_string(_schedd_host);
        return 1;
    case CV_VarJobSubmitHost:
        if (!isText) return 0;
        e->to_string(_submit_host);
        return 1;
    case CV_VarJobCommandFile: {
        if (!isText) return 0;
        string text;
        commandFile(e->to_string(text));
        return 1;
    }
    case CV_VarJobStepType: {
        int type = BATCH;
        // Checked before it is stored, so an unknown type is refused and the job keeps the one it
        // had.
        if (!e->to_int(type) || (type != BATCH && type != INTERACTIVE)) return 0;
        stepType(type);
        return 1;
    }
    default: return 0;
    }
}
