/*
 * Routes a submission and its reply through one function per record for both directions, so sender
 * and receiver keep the same field order.
 */
#include "job/JobSubmission.h"

#include <rpc/xdr.h>

#include "sdo/CvStream.h"

int route_text_list(CvStream& s, std::vector<string>& list, int limit) {
    int count = static_cast<int>(list.size());
    if (!s.route(count)) return 0;
    if (s.xdrs()->x_op == XDR_DECODE) {
        // Tested before the list is sized: with a limit of 4096, a received count of 4097 fails
        // without a string being made.
        if (count < 0 || count > limit) return 0;
        list.assign(static_cast<size_t>(count), string());
    }
    for (string& text : list)
        if (!s.route(text)) return 0;
    return 1;
}

int JobSubmission::route(CvStream& s) {
    // The mask is checked once routed: 022 and -1 (unknown) pass, 01000 fails.
    return s.route(job_version) && s.route(command_file) && s.route(initial_dir) &&
           route_text_list(s, environment, MAX_ENVIRONMENT) && s.route(monitor_program) && s.route(monitor_arg) &&
           s.route(umask) && umask >= -1 && umask <= 0777;
}

int SubmissionReply::route(CvStream& s) {
    if (!s.route(rc)) return 0;
    // The code travels first because it decides what follows: ACCEPTED brings the job's data, any
    // other value only the messages.
    if (rc == ACCEPTED) return s.route(schedd_host) && s.route(job_number) && s.route(step_count);
    return route_text_list(s, messages, MAX_MESSAGES);
}
