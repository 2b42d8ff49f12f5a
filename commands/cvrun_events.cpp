/*
 * Turns an event and a step state into a decision and the line to print, without printing or
 * waiting itself. allocation_outcome judges the event that ends the wait for machines, run_goes_on
 * the ones that arrive while the command runs. Both get their wording from the message catalog and
 * share the line for an unexpected state.
 */
#include "cvrun_events.h"

#include "util/Catalog.h"
#include "util/string.h"
#include "job/Step.h"
#include "cvrun_options.h"

namespace {

std::string unexpected_state(int state) {
    string text;
    cv_catmsg(text, 67, 12, "%1$s: 2544-257 Unexpected job step state %2$s received from resource manager.\n",
              CVRUN_NAME, Step::stateName(state));
    return text.data();
}

}  // namespace

int allocation_outcome(int event, int state, bool has_machine, int iwait, std::string& message) {
    string text;
    message.clear();
    if (event == CVRUN_STATUS_EVENT) {
        if (state == Step::STATE_RUNNING) {
            // RUNNING alone is not enough: without a machine there is nowhere to run the command,
            // so this falls through to the common failure return.
            if (has_machine) return 0;
            cv_catmsg(text, 67, 17, "%1$s: 2544-262 No machines have been allocated for the interactive job step.\n",
                      CVRUN_NAME);
        } else if (state == Step::STATE_NOTRUN) {
            cv_catmsg(text, 67, 11, "%1$s: 2544-256 Resources could not be immediately allocated.\n", CVRUN_NAME);
        } else {
            message = unexpected_state(state);
            return -1;
        }
    } else if (event == CVRUN_TIMER_EVENT) {
        cv_catmsg(text, 67, 9, "%1$s: 2544-254 Resources could not be allocated within the %2$d second time limit.\n",
                  CVRUN_NAME, iwait);
    } else if (event == CVRUN_ERROR_EVENT) {
        cv_catmsg(text, 67, 10, "%1$s: 2544-255 Unknown error occurred during resource allocation.\n", CVRUN_NAME);
    } else {
        // Other codes leave the message empty. A negative one is passed on, so -2 stays -2, while
        // 5 becomes -1: the result can never be mistaken for success.
        return event < 0 ? event : -1;
    }
    message = text.data();
    return -1;
}

bool run_goes_on(int event, int state, std::string& message) {
    if (event == CVRUN_STATUS_EVENT) {
        // The line is set even when the run goes on, so a true result also comes with a message.
        message = unexpected_state(state);
        return state == Step::STATE_RUNNING;
    }
    string text;
    cv_catmsg(text, 67, 13,
              "%1$s: 2544-258 Unexpected event (code %2$d) occurred while waiting for interactive job to terminate.\n",
              CVRUN_NAME, event);
    message = text.data();
    return false;
}
