// The preempt request of cvpreempt, sent to the central manager.
#include "job/CvPreempt.h"

#include <cctype>
#include <cstring>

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

bool all_digits(const char* from, const char* to) {
    if (from == to) return false;
    for (const char* c = from; c < to; ++c)
        if (!std::isdigit(static_cast<unsigned char>(*c))) return false;
    return true;
}

// A step id ends in two numbers, the job's and the step's ("host.12.0"); a
// job id in one ("host.12"), whatever dots the host name has.
bool names_a_step(const char* word) {
    const char* end = word + strlen(word);
    const char* last = strrchr(word, '.');
    if (!last || !all_digits(last + 1, end)) return false;
    const char* before = last;
    while (before > word && before[-1] != '.') --before;
    return before > word && all_digits(before, last);
}

// The words typed after the options go to the request's job or step list
// as they name a job or a step; the central manager looks each list up as
// what it holds.
void sort_ids(CvPreemptParms& parms, char** words) {
    for (char** w = words; w && *w; ++w) (names_a_step(*w) ? parms.step_list : parms.job_list).insert(string(*w));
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
    sort_ids(parms, request->job_list);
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
