#include "StarterOrder.h"

#include "sdo/CvStream.h"

int StarterOrder::route(CvStream& s) {
    return s.route(owner) && s.route(step_id) && s.route(step_number) && s.route(grace_seconds) && job.route(s) &&
           route_text_list(s, hosts, MAX_HOSTS) && s.route(dispatch) &&
           s.route(interactive);
}

int TaskOrder::route(CvStream& s) { return s.route(kind) && s.route(command); }
