/*
 * Routes each record's fields in a fixed order, the stream format, stopping at the first failure.
 */
#include "job/InteractiveSession.h"

#include "sdo/CvStream.h"

int InteractiveRequest::route(CvStream& s) {
    return s.route(session_type) && s.route(immediate) && submission.route(s);
}

int SessionEvent::route(CvStream& s) {
    return s.route(type) && s.route(step_id) && s.route(state) && route_text_list(s, hosts, MAX_HOSTS);
}
