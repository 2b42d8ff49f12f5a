#ifndef CM_QUERYJOBS_H
#define CM_QUERYJOBS_H

#include "inbound/UserCommand.h"
#include "util/Vector.h"
#include "util/string.h"

class Job;
class QueryParms;
class cmStep;

// The central manager's side of a job query (QueryJobsCmd 31 and the
// schedd's QueryJobScheddCmd 147): decodes one QueryParms, selects steps by
// the first mode that applies (all, top dogs, named jobs and steps, or the
// user, host, class, group, reservation and Quazel filters) and routes the
// jobs of the selected steps back, each once, closed by the ending integer.
// It runs without the process-wide control: the step path is read-locked
// while it is walked (held through the answer only for top dogs), the
// selected steps are kept by references, and each job goes out under its
// step-list read lock, from its steps' query copies when the cluster keeps
// them.
class QueryJobs : public UserCommand {
public:
    QueryJobs(CvStream& s, Machine* peer) : UserCommand(s, peer) {}
    ~QueryJobs() override;

    void set_thread_control() override;
    void do_command() override;
    int validateFailure() override;
    int check_step(cmStep* step) override;
    int check_job(Job* job);
    int enableRoute(Element* e) override;
    Vector<int>* specificationVector() override;

    QueryParms* QObjPtr = nullptr;

private:
    void answer_all(Vector<string>& qz_steps, bool schedd_form);
    void answer_top_dogs();
    void answer_lists(Vector<string>& qz_steps);
    void answer_filters(Vector<string>& qz_steps);
    void send_answer(Vector<cmStep*>& list);
    bool passes_filters(cmStep* step) const;
    const char* peer_name() const;

    Vector<int> fields{0, 5};
};

// The Quazel steps the user may see although another user owns them: the
// user's active jobs on the control system. Empty unless Quazel support,
// the Quazel system and its job filter are on and the user is no
// administrator.
void load_all_qz_steps(Vector<string>& qz_steps, string user);
// 1 when the user may see the step, else 0.
int continue_process_query_jobs(cmStep* step, Vector<string>& qz_steps, string user);

#endif
