#ifndef CV_TESTS_COMMANDS_QUERYREQUEST_H
#define CV_TESTS_COMMANDS_QUERYREQUEST_H

// The query request a peer kit received, read back as the daemon reads it.

#include <memory>
#include <vector>

#include "sdo/Element.h"
#include "sdo/CvStream.h"
#include "job/QueryParms.h"
#include "PeerKit.h"

namespace command_test {

// The payload of `t` decoded into `parms`; false when it is no QueryParms.
inline bool decode_query_parms(const PeerTransaction& t, QueryParms& parms) {
    CvStream in(XDR_ENCODE);
    const std::vector<unsigned char>& b = t.payload.bytes;
    for (size_t i = 0; i + 4 <= b.size(); i += 4) {
        unsigned int w = (unsigned(b[i]) << 24) | (unsigned(b[i + 1]) << 16) | (unsigned(b[i + 2]) << 8) | b[i + 3];
        in.route(w);
    }
    in.endofrecord(TRUE);
    in.decode();
    Element* e = &parms;
    return Element::route_decode(in, e) != 0;
}

// The last request of `code` that `kit` received, decoded into `parms`;
// false when none came.
inline bool last_query_parms(const PeerKit& kit, unsigned int code, QueryParms& parms) {
    std::shared_ptr<const PeerTransaction> last;
    for (auto& t : kit.received())
        if (t->code == code) last = t;
    return last && decode_query_parms(*last, parms);
}

}  // namespace command_test

#endif
