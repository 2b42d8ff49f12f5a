// The checkpoint call: cvckpt's request to the step's schedd, which hands
// it to the step's machine, and, unless told not to wait, the checkpoint's
// outcome read from the same connection once the tool ended.
#include "job/CvCkpt.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "config/CvConfig.h"
#include "fwork/AllCommands.h"
#include "job/CkptParms.h"
#include "job/CvJobControl.h"
#include "sdo/CvStream.h"
#include "util/OfficialHostname.h"
#include "util/string.h"

namespace {

bool all_digits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// "host.job.step" with the host as the cluster names this machine for
// "localhost" and for this machine's short name; "job.step" on this
// machine. False for any other text.
bool full_step_id(const char* typed, std::string& host, std::string& id) {
    if (!typed) return false;
    const std::string s = typed;
    const size_t last = s.rfind('.');
    if (last == std::string::npos || last == 0) return false;
    const size_t middle = s.rfind('.', last - 1);
    const std::string step = s.substr(last + 1);
    const std::string job = middle == std::string::npos ? s.substr(0, last) : s.substr(middle + 1, last - middle - 1);
    if (!all_digits(step) || !all_digits(job) || std::atol(job.c_str()) <= 0) return false;
    host = middle == std::string::npos ? "" : s.substr(0, middle);
    const std::string self = official_hostname().data();
    if (host.empty() || host == "localhost" || self.rfind(host + ".", 0) == 0) host = self;
    id = host + "." + job + "." + step;
    return true;
}

void set_error(CV_ckpt_info* request, const std::string& text) {
    cr_error_t* e = request->cp_error_data;
    if (!e) return;
    free(e->error_data);
    e->error_data = strdup(text.c_str());
    e->error_len = e->error_data ? static_cast<int>(text.size()) : 0;
}

int order_kind(ckpt_type type) {
    switch (type) {
        case CV_CKPT_AND_TERMINATE: return CKPT_AND_TERMINATE;
        case CV_CKPT_AND_HOLD: return CKPT_AND_HOLD;
        default: return CKPT_AND_CONTINUE;
    }
}

}  // namespace

int cv_ckpt(CV_ckpt_info* request) {
    if (!request) return -2;
    std::string host, id;
    if (!full_step_id(request->step_id, host, id)) {
        set_error(request, std::string("The job step ") + (request->step_id ? request->step_id : "") +
                               " is not of the form host.jobid.stepid.");
        return -2;
    }
    if (!CvConfig::this_cluster) {
        set_error(request, "2512-023 Could not obtain configuration data.");
        return -3;
    }
    const bool wait = request->waitType == CV_CKPT_WAIT;
    int answer = -1, rc = 0;
    bool outcome = false;
    string text, outcome_text;
    const bool reached = cv_exchange_with_schedd(
        CheckpointJobCmd, host.c_str(),
        [&](CvStream& s) {
            string step(id.c_str());
            int kind = order_kind(request->ckptType);
            int waiting = wait ? 1 : 0;
            return s.route(step) && s.route(kind) && s.route(waiting);
        },
        [&](CvStream& s) {
            s.decode();
            if (!s.route(answer) || !s.route(text) || !s.skiprecord()) return false;
            if (answer != 0 || !wait) return true;
            // The checkpoint takes as long as its tool: no time-out for
            // its outcome; a schedd that stops ends the connection.
            s.set_timeout(-1);
            outcome = s.route(rc) && s.route(outcome_text);
            return true;
        });
    if (!reached) {
        set_error(request, "The schedd on " + host + " cannot be reached.");
        return -3;
    }
    if (answer != 0) {
        set_error(request, text.data());
        return -1;
    }
    if (!wait) return 0;
    if (!outcome) return 1;
    request->ckpt_rc = rc;
    set_error(request, outcome_text.data());
    return 0;
}
