// The move request of cvmovejob: checked against the configured clusters,
// then sent to the central manager, whose answer and text come back in the
// error object.
#include "job/CvMoveJob.h"

#include "fwork/AllCommands.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/CvError.h"
#include "job/CvJobControl.h"
#include "job/CvMoveJobParms.h"

namespace {

constexpr int kNotSent = -1;

int refuse(CvError** error, const string& text, int result) {
    if (error) *error = new CvError(text);
    return result;
}

// The cluster is one of the cluster stanzas, and not this cluster's own.
bool is_other_cluster(const char* name) {
    CvConfig* stanza = CvConfig::find_stanza(string(name), CV_ClusterType);
    if (!stanza) return false;
    const bool other = !static_cast<CvCluster*>(stanza)->get_local();
    stanza->rel_ref(__PRETTY_FUNCTION__);
    return other;
}

}  // namespace

int cv_move_job(int, CvError** error, CV_move_job_param** requests) {
    if (error) *error = nullptr;
    const CV_move_job_param* request = requests ? requests[0] : nullptr;
    if (!request || !request->job_id || !*request->job_id || !request->cluster_name || !*request->cluster_name)
        return refuse(error, "cvmovejob: A job id and a cluster name are needed to move a job.", kNotSent);
    if (!cv_configuration_loaded())
        return refuse(error, "cvmovejob: 2512-023 Could not obtain configuration data.", kNotSent);
    string text;
    if (!is_other_cluster(request->cluster_name)) {
        text.sprintf(
            "cvmovejob: The cluster %s is not another cluster of the multicluster configuration; job %s "
            "is not moved.",
            request->cluster_name, request->job_id);
        return refuse(error, text, kNotSent);
    }
    CvMoveJobParms parms(CMD_FROM_USER);
    parms.job_id = request->job_id;
    parms.cluster_name = request->cluster_name;
    int reply = kNotSent;
    if (!cv_send_job_control_text(MoveJobCmd, parms, cv_first_central_manager(), reply, text)) {
        text.sprintf("cvmovejob: The move request for job %s has not been sent to the central manager.",
                     request->job_id);
        return refuse(error, text, kNotSent);
    }
    if (reply != 0) return refuse(error, text, reply);
    return 0;
}
