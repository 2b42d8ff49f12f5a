#ifndef CV_PEERS_SCHEDD_SCHEDDJOBQUERY_H
#define CV_PEERS_SCHEDD_SCHEDDJOBQUERY_H

#include <set>
#include <string>
#include <vector>

#include "util/Vector.h"
#include "process/InboundTransAction.h"

class Job;
class JobStep;
class QueryParms;

// Which of the schedd's own jobs and steps a job query selects, by the
// same modes the central manager's job query honours: every job
// (QUERY_ALL); the named jobs whole and the named steps alone; or the
// steps that pass every filter given (owner, schedd host, class, group;
// steps are bound to no reservation). Every user's jobs are served, as the
// central manager serves them.
class ScheddJobSelection {
public:
    explicit ScheddJobSelection(const QueryParms& parms);
    // The steps of `job` the query selects ("<host>.<job>.<step>").
    std::set<std::string> selectedSteps(Job& job) const;

private:
    bool passesFilters(Job& job, JobStep& step) const;

    int flags_;
    std::set<std::string> jobs_, steps_, users_, hosts_, classes_, groups_;
};

// The job query of cvq -x (QueryJobScheddCmd), from any user: one
// QueryParms; the answer is each selected job of the queue in element
// form, with its steps' states, the selected steps only and the text of
// its job command file, then the ending integer, in one record. It runs
// without the process-wide control: the queue is read through its own
// connection.
class ScheddJobQuery : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
    int enableRoute(Element* e) override;
    Vector<int>* specificationVector() override { return &fields_; }

private:
    // The steps of the job being sent that the query selected.
    std::set<std::string> sending_;
    Vector<int> fields_{0, 5};
};

#endif
