// The run-scheduler request of cvrunscheduler, sent to the central manager.
#include "job/CvRunScheduler.h"

#include "fwork/Acknowledgement.h"
#include "fwork/AllCommands.h"
#include "job/CmdParms.h"
#include "job/CvError.h"
#include "job/CvJobControl.h"
#include "sdo/CvStream.h"
#include "util/Catalog.h"

namespace {

constexpr int kNotSent = -1;
constexpr int kNoPermission = -7;
constexpr int kIntervalNotZero = -4;
constexpr const char* kCommand = "cvrunscheduler";

// Hands the caller a newly allocated CvError, or drops the text when no error pointer was given.
// Returning the result lets each failure path end in a single statement.
int refuse(CvError** error, const string& text, int result) {
    if (error) *error = new CvError(text);
    return result;
}

}  // namespace

int cv_run_scheduler(int, CvError** error) {
    // Cleared at the start so that a caller finds null here after a success.
    if (error) *error = nullptr;
    string text;
    if (!cv_configuration_loaded()) {
        cv_catmsg(text, 1, 17, "%1$s: 2512-023 Could not obtain configuration data.\n", kCommand);
        return refuse(error, text, kNotSent);
    }
    CmdParms parms(CMD_FROM_USER);
    int answer = kNotSent;
    // The lambda's result says whether an acknowledgement could be read, and the acknowledged
    // value lands in answer by reference. The two are kept apart so that a failed exchange is told
    // from a refusal.
    const bool answered = cv_exchange_job_control(RunSchedulerCmd, parms, cv_first_central_manager(),
                                                  [&answer](CvStream& stream) { return cv_read_ack(stream, answer) != 0; });
    if (!answered) {
        text.sprintf("%s: The request could not be sent to the central manager.", kCommand);
        return refuse(error, text, kNotSent);
    }
    if (answer == 0) return 0;
    if (answer == kNoPermission)
        cv_catmsg(text, 1, 19, "%1$s: 2512-025 Only the Corvane administrator is permitted to issue this command.\n",
                  kCommand);
    else if (answer == kIntervalNotZero)
        text.sprintf("%s: The central manager runs scheduling cycles on its negotiator interval; a cycle can be "
                     "requested only when MAX_CM_CYCLE_DELAY is 0.",
                     kCommand);
    else
        text.sprintf("%s: The central manager refused the request (%d).", kCommand, answer);
    // The central manager's code is returned unchanged: -7 and -4 get their own text, while
    // another value such as -9 gets the general text with the number in it.
    return refuse(error, text, answer);
}
