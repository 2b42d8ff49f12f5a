// The command side of the class query: one QueryClassesCmd transaction,
// whose answer (class names, maximum slots, free slots, constraint bits,
// then the ending integer) is joined with the class stanzas.
#include "job/CvQueryClasses.h"

#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "config/CvClass.h"
#include "config/CvConfig.h"
#include "job/CmQuery.h"
#include "job/CvQueryJobs.h"

namespace {

void from_stanza(ClassQueryRecord& r) {
    CvConfig* stanza = CvConfig::find_stanza(r.name, CV_ClassType);
    auto* c = dynamic_cast<CvClass*>(stanza);
    if (c) {
        r.priority = c->get_priority();
        r.max_jobs = c->get_max_jobs_running();
        r.max_total_tasks = c->get_max_total_tasks();
        r.max_node = c->get_max_node();
        r.nice = c->get_nice();
        r.allow_scale_across = c->get_allow_scale_across_jobs();
        r.comment = c->get_class_comment();
        r.ckpt_dir = c->get_ckpt_dir();
        r.preempt_class = c->get_preempt_class();
        r.start_class = c->get_start_class();
        r.admin = c->get_admin();
        r.include_users = c->get_include_users();
        r.exclude_users = c->get_exclude_users();
        r.include_groups = c->get_include_groups();
        r.exclude_groups = c->get_exclude_groups();
    }
    if (stanza) stanza->rel_ref("CvQueryClasses");
}

}  // namespace

CvQueryClasses::CvQueryClasses() : parms_(CMD_FROM_USER) {}

int CvQueryClasses::setRequest(int flag, char** list) {
    if (flag != QUERY_ALL && flag != QUERY_CLASS) return -1;
    parms_.setFlag(flag);
    parms_.class_list.clear();
    if (flag == QUERY_CLASS)
        for (char** w = list; w && *w; ++w) parms_.class_list.insert(string(*w));
    return 0;
}

int CvQueryClasses::readAnswer(CvStream& stream) {
    Vector<string> names;
    Vector<int> maximum, free, constraints;
    int ending = 0;
    if (!names.route(stream) || !maximum.route(stream) || !free.route(stream) || !constraints.route(stream) ||
        !stream.route(ending))
        return QUERY_RECEIVE_FAILED;
    if (maximum.size() != names.size() || free.size() != names.size() || constraints.size() != names.size())
        return QUERY_RECEIVE_FAILED;
    for (int i = 0; i < names.size(); ++i) {
        ClassQueryRecord r;
        r.name = names[i];
        r.maximum_slots = maximum[i];
        r.free_slots = free[i];
        r.constraints = constraints[i];
        from_stanza(r);
        records_.push_back(r);
    }
    return 0;
}

const ClassQueryRecord* CvQueryClasses::getObjs(int daemon, const char* host, int* count, int* error) {
    records_.clear();
    next_ = 0;
    if (count) *count = 0;
    host_ = host ? host : "";
    int rc = QUERY_CANNOT_CONNECT;
    if (daemon == CV_CM)
        rc = cm_query_exchange(QueryClassesCmd, parms_, host_, [this](CvStream& s) { return readAnswer(s); });
    if (rc != 0) records_.clear();
    if (rc == 0 && records_.empty()) rc = QUERY_NO_OBJECTS;
    if (error) *error = rc;
    if (rc != 0) return nullptr;
    if (count) *count = static_cast<int>(records_.size());
    return nextObj();
}
