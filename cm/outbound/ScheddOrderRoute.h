#ifndef CM_SCHEDDORDERROUTE_H
#define CM_SCHEDDORDERROUTE_H

#include "config/OutboundTransAction.h"

// The orders the central manager makes for schedds (start, preempt, bind,
// move and reservation data) carry version 3 and daemon 2 in their route
// word; the other outbound transactions keep what the library gives them.
inline void stamp_schedd_order(OutboundTransAction& order) {
    order.setProtocolVersion(3);
    order.setDaemonKind(2);
}

#endif
