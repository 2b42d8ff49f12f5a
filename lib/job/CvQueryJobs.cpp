// The command side of the job query: one QueryJobsCmd transaction to the
// central manager, over its Unix socket when it runs on this machine and
// over TCP with a MUNGE credential otherwise. The request is one QueryParms
// element; the answer is a sequence of job elements closed by an integer
// element (the ending integer), all in one record.
#include "job/CvQueryJobs.h"
#include "job/CmQuery.h"

#include <unistd.h>

#include <cstring>
#include <memory>

#include "config/ConfigKeywords.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/MachineQueue.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteWords.h"
#include "fwork/TransactionHeader.h"
#include "job/Job.h"
#include "sdo/CvStream.h"
#include "security/ConnectionAuthenticator.h"
#include "security/DaemonSocket.h"
#include "security/SecuritySettings.h"
#include "util/FileDesc.h"
#include "util/Printer.h"

namespace {

void copy_list(Vector<string>& into, char** list) {
    into.clear();
    for (char** w = list; w && *w; ++w) into.insert(string(*w));
}

}  // namespace

CvQueryJobs::CvQueryJobs() : parms_(CMD_FROM_USER), command_(QueryJobsCmd) {}

CvQueryJobs::~CvQueryJobs() { freeObjs(); }

int CvQueryJobs::setRequest(int flag, char** list, int filter, CmdType) {
    parms_.setDataFilter(filter);
    Vector<string>* names = nullptr;
    switch (flag) {
    case QUERY_JOBID: names = &parms_.job_list; break;
    case QUERY_STEPID: names = &parms_.step_list; break;
    case QUERY_HOST: names = &parms_.host_list; break;
    case QUERY_USER: names = &parms_.user_list; break;
    case QUERY_CLASS: names = &parms_.class_list; break;
    case QUERY_GROUP: names = &parms_.group_list; break;
    case QUERY_RESERVATION_ID: names = &parms_.reservation_list; break;
    default: break;
    }
    if (names) {
        if (!list) return -1;
        copy_list(*names, list);
    }
    if (flag != QUERY_JOBID && flag != QUERY_STEPID) parms_.setFlag(parms_.getFlag() | flag);
    return 0;
}

void CvQueryJobs::setFieldList(const std::vector<CV_Specification>& fields) {
    parms_.field_list.clear();
    for (CV_Specification id : fields) parms_.field_list.insert(id);
}

void CvQueryJobs::freeObjs() {
    for (Job* job : jobs_) job->rel_ref(__PRETTY_FUNCTION__);
    jobs_.clear();
    next_ = 0;
}

Job* CvQueryJobs::nextObj() { return next_ < jobs_.size() ? jobs_[next_++] : nullptr; }

Job* CvQueryJobs::getObjs(int daemon, const char* host, int* count, int* error) {
    freeObjs();
    if (count) *count = 0;
    int rc = daemon == CV_CM || daemon == CV_SCHEDD ? exchange(daemon, host) : QUERY_CANNOT_CONNECT;
    if (rc == 0 && jobs_.empty()) rc = QUERY_NO_OBJECTS;
    if (error) *error = rc;
    if (rc != 0) return nullptr;
    if (count) *count = static_cast<int>(jobs_.size());
    next_ = 1;
    return jobs_[0];
}

int CvQueryJobs::exchange(int daemon, const char* host) {
    host_ = host ? host : "";
    parms_.setName(string(""));
    const int rc =
        daemon_query_exchange(daemon, command_, parms_, host_, [this](CvStream& s) { return readAnswer(s); });
    if (rc != 0) freeObjs();
    return rc;
}

int CvQueryJobs::readAnswer(CvStream& stream) {
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(stream, e) || !e) return QUERY_RECEIVE_FAILED;
        if (e->type() != CV_ContextType || e->sub_type() != CV_JobType) {
            // The ending integer: every job has come.
            discard_new_element(e);
            return 0;
        }
        auto* job = dynamic_cast<Job*>(e);
        if (!job) {
            discard_new_element(e);
            return QUERY_RECEIVE_FAILED;
        }
        job->get_ref(__PRETTY_FUNCTION__);
        jobs_.push_back(job);
    }
}
