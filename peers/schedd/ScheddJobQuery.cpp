/*
 * Answers a job query over the connection it came on: the request is decoded, its lists become
 * name sets, and the selected jobs are routed back one by one, closed by an integer element.
 * ScheddJobSelection works out which step ids of a job go out. ScheddJobQuery holds that set in
 * sending_ while the job is routed, and enableRoute, as the stream's route filter, consults it. So
 * sending_ must be filled before the filter is set.
 */
#include "ScheddJobQuery.h"

#include <map>

#include "util/PeerText.h"
#include "util/Printer.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "job/Job.h"
#include "job/JobStep.h"
#include "job/QueryParms.h"
#include "job/Step.h"
#include "Schedd.h"

namespace {

std::set<std::string> names_of(const Vector<string>& list) {
    std::set<std::string> names;
    for (int i = 0; i < list.size(); ++i) names.insert(list[i].data());
    return names;
}

bool listed(const std::set<std::string>& names, const string& name) { return names.count(name.data()) > 0; }

}  // namespace

ScheddJobSelection::ScheddJobSelection(const QueryParms& parms)
    : flags_(parms.getFlag()), jobs_(names_of(parms.job_list)), steps_(names_of(parms.step_list)),
      users_(names_of(parms.user_list)), hosts_(names_of(parms.host_list)), classes_(names_of(parms.class_list)),
      groups_(names_of(parms.group_list)) {}

// A filter counts only when its flag is set, and all set filters must pass. A set flag with an
// empty list matches nothing.
bool ScheddJobSelection::passesFilters(Job& job, JobStep& step) const {
    if ((flags_ & QUERY_HOST) && !listed(hosts_, job.scheddHost())) return false;
    if ((flags_ & QUERY_USER) && !listed(users_, job.credential().uname())) return false;
    if ((flags_ & QUERY_CLASS) && !listed(classes_, step.stepVars().jobClass)) return false;
    if ((flags_ & QUERY_GROUP) && !listed(groups_, step.stepVars().group)) return false;
    if (flags_ & QUERY_RESERVATION_ID) return false;
    if ((flags_ & QUERY_QZ_JOB) && step.mode() != Step::QUAZEL) return false;
    return true;
}

std::set<std::string> ScheddJobSelection::selectedSteps(Job& job) const {
    std::set<std::string> selected;
    const bool by_lists = !jobs_.empty() || !steps_.empty();
    const bool whole_job = (flags_ & QUERY_ALL) || listed(jobs_, job.id());
    UiLink<JobStep>* link = nullptr;
    for (JobStep* step = job.getFirstJobStep(link); step; step = job.getNextJobStep(link)) {
        // A whole job wins over the lists, and the lists over the filters. With job 5 and step 7.0
        // named, job 5 gives all its steps, job 7 only step 0, and job 8 none, whatever the
        // filters say.
        const bool wanted = whole_job ? true : by_lists ? listed(steps_, step->id()) : passesFilters(job, *step);
        if (wanted) selected.insert(step->id().data());
    }
    return selected;
}

// Returns 1 to send an element and 0 to leave it out; whatever is not a step passes.
int ScheddJobQuery::enableRoute(Element* e) {
    if (!e || e->sub_type() != CV_StepType) return 1;
    auto* step = dynamic_cast<Step*>(e);
    return step && sending_.count(step->id().data()) ? 1 : 0;
}

void ScheddJobQuery::do_command() {
    QueryParms parms(CMD_FROM_USER);
    stream->decode();
    Element* into = &parms;
    if (!Element::route_decode(*stream, into)) {
        dprintfx(D_ALWAYS, "Corv_schedd: a malformed job query, fd = %d.\n", stream->get_fd());
        setStatus(0);
        return;
    }
    if (!noteResult(finish_request())) return;
    for (int i = 0; i < parms.field_list.size(); ++i) fields_.insert(parms.field_list[i]);
    const ScheddJobSelection selection(parms);
    std::vector<QueuedJob> queued;
    const std::vector<Job*> jobs = Schedd::theSchedd->jobsForQuery(queued);
    std::map<long, const QueuedJob*> by_number;
    // The map points into queued, which must not change while the map is used.
    for (const QueuedJob& q : queued) by_number[q.number] = &q;

    stream->encode();
    stream->set_route_flag(0x31000000u | QueryJobScheddCmd);
    bool sent = true;
    int count = 0;
    for (Job* job : jobs) {
        // The owner the queue keeps stands in for one this machine no
        // longer knows by its uid.
        auto queued_job = by_number.find(job->number());
        if (queued_job != by_number.end()) {
            if (job->credential().uname().length() == 0)
                job->credential().uname(string(queued_job->second->owner.c_str()));
            job->commandFile(string(queued_job->second->command_file.c_str()));
        }
        // Comes after the owner is filled in, because the user filter compares that name.
        sending_ = selection.selectedSteps(*job);
        if (sent && !sending_.empty()) {
            stream->route_filter = this;
            sent = stream->route(static_cast<Element&>(*job));
            stream->route_filter = nullptr;
            ++count;
        }
        // Runs for unselected jobs and after a failed send too, so the loop must not be left
        // early.
        job->rel_ref(__PRETTY_FUNCTION__);
    }
    stream->set_route_flag(0);
    Element* end = Element::allocate_int(0);
    sent = sent && stream->route(*end) && stream->endofrecord(TRUE);
    discard_new_element(end);
    noteResult(sent);
    dprintfx(D_ALWAYS, "Corv_schedd: job query: %d jobs sent.\n", count);
}
