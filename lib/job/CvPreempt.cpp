// The preempt request of cvpreempt, sent to the central manager.
#include "job/CvPreempt.h"

#include "fwork/AllCommands.h"
#include "job/CvError.h"
#include "job/CvHoldParms.h"
#include "job/CvJobControl.h"
#include "job/CvPreemptParms.h"
#include "util/Catalog.h"

namespace {

constexpr int kRefused = -1;
constexpr const char* kCommand = "cvpreempt";

int refuse(CvError** error, const string& text, int result) {
    if (error) *error = new CvError(text);
    return result;
}

}  // namespace

int cv_preempt_jobs(int, CvError** error, CV_preempt_param** requests) {
    if (error) *error = nullptr;
    const CV_preempt_param* request = requests ? requests[0] : nullptr;
    if (!request) return refuse(error, "cvpreempt: No preempt request was given.", kRefused);
    string text;
    if (!cv_configuration_loaded()) {
        cv_catmsg(text, 1, 17, "%1$s: 2512-023 Could not obtain configuration data.\n", kCommand);
        return refuse(error, text, kRefused);
    }
    CvPreemptParms parms(CMD_FROM_USER);
    parms.type = request->type;
    parms.method = request->method;
    copy_word_list(parms.user_list, request->user_list);
    copy_word_list(parms.host_list, request->host_list);
    copy_word_list(parms.job_list, request->job_list);
    const int sent = cv_send_job_control(JobPreemptCmd, parms, cv_first_central_manager());
    if (sent == CV_REQUEST_SENT) return 0;
    if (sent == CV_REQUEST_REFUSED) {
        cv_catmsg(text, 1, 19, "%1$s: 2512-025 Only the Corvane administrator is permitted to issue this command.\n",
                  kCommand);
        return refuse(error, text, kRefused);
    }
    text.sprintf("%s: The preempt request could not be sent to the central manager.", kCommand);
    return refuse(error, text, kRefused);
}
