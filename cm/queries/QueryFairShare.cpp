// The fair-share query: the refusals, then the settings and one row per
// user or group from the central manager's usage table.
#include "QueryFairShare.h"

#include <strings.h>

#include <cstring>

#include <string>

#include "FairShare/FairShare.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "fairshare/FairShareState.h"
#include "fairshare/cmFairShare.h"
#include "fwork/AllCommands.h"
#include "job/QueryParms.h"
#include "process/ConnectionServer.h"
#include "sdo/CvStream.h"
#include "sdo/Element.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {

// Answers one request on the stream it came in on, with either a negative refusal code or the
// usage figures. refusal() runs before fill(), and both results end up in number_of_entries, whose
// sign later tells do_command() whether send_entries() has to run. The time and the two settings
// are taken when the transaction is constructed, the entry vectors only while it is answered. The
// order in which items are routed is the format the peer reads, so it must not change on one side
// alone.
constexpr uint64_t kQueryLog = D_FAIRSHARE | D_CM;

template <class T>
bool route_vector(CvStream& stream, Vector<T>& values) {
    // The count goes ahead of the elements so that the reader knows how many to take: {4, 7} is
    // sent as 2, 4, 7, and an empty vector as a single 0.
    int count = values.size();
    if (!stream.route(count)) return false;
    for (int i = 0; i < values.size(); ++i)
        if (!stream.route(values[i])) return false;
    return true;
}

}  // namespace

// The time and both settings are captured here, so the answer shows them as they were at
// construction, even if they change before it is sent.
QueryFairShareInboundTransaction::QueryFairShareInboundTransaction(CvStream& s, Machine* peer)
    : UserCommand(s, peer), current_time(time(nullptr)), fair_share_total_shares(FairShare::fair_share_total_shares()),
      fair_share_interval(FairShare::fair_share_interval()) {}

// The first check that fails decides the code, so a requester who is no administrator gets
// kNoPermission even when fair share is off as well. 0 can stand for "go on" because the three
// codes are negative.
int QueryFairShareInboundTransaction::refusal() {
    if (!is_administrator(CmdUser)) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: QueryFairShareCmd: API_NO_PERMISSION: %s is not a Corvane administrator.\n",
                 CmdUser.data());
        return kNoPermission;
    }
    const CvCluster* cluster = CvConfig::this_cluster;
    // The null test must come first, as the comparison reads the cluster. Case does not matter, so
    // "backfill" passes too.
    if (!cluster || strcasecmp(cluster->get_scheduler_type_str().data(), "BACKFILL") != 0) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NOT_SUPPORTED\n");
        return kNotSupported;
    }
    if (!FairShare::isOn()) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NOT_ENABLED\n");
        return kNotEnabled;
    }
    return 0;
}

void QueryFairShareInboundTransaction::fill() {
    FairShareState* state = fairshare::state();
    cmFairShareHashtable* table = state ? state->globalCMFairShareHashtable : nullptr;
    // Without a table number_of_entries keeps its initial 0, which is not a refusal: the peer
    // still gets the time, the settings and five empty vectors.
    if (!table) return;
    // QUERY_ALL wins over the other flags, and the lists of names in the request are then not
    // looked at.
    if (CmdT & QUERY_ALL) {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_ALL\n");
        number_of_entries =
            table->getQueryData(entry_names, entry_types, allocated_shares, used_shares, used_qz_shares);
        return;
    }
    if (CmdT & QUERY_USER)
        dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_USER: %d users are on the list\n",
                 CmdUserList.size());
    if (CmdT & QUERY_GROUP)
        dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_GROUP: %d groups are on the list\n",
                 CmdGroupList.size());
    // Both lists are answered, whatever the flags say.
    number_of_entries = table->getQueryData(CmdUserList, CmdGroupList, entry_names, entry_types, allocated_shares,
                                            used_shares, used_qz_shares);
}

void QueryFairShareInboundTransaction::do_command() {
    const Machine* peer = machine();
    dprintfx(kQueryLog, "FAIRSHARE: Got QueryFairShareCmd from %s\n",
             peer_text(peer ? peer->name.data() : "").data());
    dprintfx(D_FUNC_ENTRY, "@@@ QueryFairShare\n");
    QueryParms request(CMD_FROM_USER);
    stream->decode();
    Element* into = &request;
    Element::route_decode(*stream, into);
    CmdT = request.getFlag();
    CmdGroupList = request.group_list;
    CmdUserList = request.user_list;
    finish_request();
    // From here on the stream writes, so whatever is needed from the request has to be decoded
    // before this point.
    stream->encode();
    stream->set_route_flag(0x38000000u | QueryFairShareCmd);
    const ConnectionPeer* connection = cv_connection_peer();
    dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: requestor=%s, isCVadmin=%s, securityId=%s\n",
             CmdUser.data(), is_administrator(CmdUser) ? "true" : "false",
             connection ? std::to_string(connection->origin.identity.uid).c_str() : "");
    // The refusal takes the place of the count: the peer reads -41 where it would otherwise read,
    // say, 3.
    if (const int refused = refusal())
        number_of_entries = refused;
    else
        fill();
    dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_USER: Send number_of_entries=%d\n",
             number_of_entries);
    if (!stream->route(number_of_entries)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send number_of_entries\n");
        stream->set_route_flag(0);
        setStatus(0);
        return;
    }
    // A negative count skips send_entries() through the short circuit and goes straight to the
    // ending integer. If send_entries() fails, no ending integer follows and the status becomes 0.
    if (number_of_entries < 0 || send_entries()) send_ending_integer();
    else setStatus(0);
    stream->set_route_flag(0);
}

bool QueryFairShareInboundTransaction::send_entries() {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: number_of_entries = %d\n", number_of_entries);
    int when = static_cast<int>(current_time);
    if (!stream->route(when)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send current_time\n");
        return false;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: current_time = %d(%s)\n", when,
             cmFairShare::timeText(current_time).data());
    // The lambdas capture nothing, so they convert to plain function pointers and take the
    // transaction as an argument. The order of the rows below is the order of sending.
    struct Item {
        const char* name;
        bool (*send)(QueryFairShareInboundTransaction&);
    };
    const Item items[] = {
        {"fair_share_total_shares", [](QueryFairShareInboundTransaction& q) {
             return q.stream->route(q.fair_share_total_shares) != 0;
         }},
        {"fair_share_interval", [](QueryFairShareInboundTransaction& q) {
             return q.stream->route(q.fair_share_interval) != 0;
         }},
        {"entry_names", [](QueryFairShareInboundTransaction& q) { return route_vector(*q.stream, q.entry_names); }},
        {"entry_types", [](QueryFairShareInboundTransaction& q) { return route_vector(*q.stream, q.entry_types); }},
        {"allocated_shares",
         [](QueryFairShareInboundTransaction& q) { return route_vector(*q.stream, q.allocated_shares); }},
        {"used_shares", [](QueryFairShareInboundTransaction& q) { return route_vector(*q.stream, q.used_shares); }},
        {"used_qz_shares",
         [](QueryFairShareInboundTransaction& q) { return route_vector(*q.stream, q.used_qz_shares); }},
    };
    for (const Item& item : items) {
        // The first failure ends the answer, since a reader could not tell a later item from the
        // one that is absent.
        if (!item.send(*this)) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send %s\n", item.name);
            return false;
        }
        if (strcmp(item.name, "fair_share_total_shares") == 0)
            dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: fair_share_total_shares = %d\n",
                     fair_share_total_shares);
        else if (strcmp(item.name, "fair_share_interval") == 0)
            dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: fair_share_interval = %d\n", fair_share_interval);
        else
            dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: %s has been sent\n", item.name);
    }
    return true;
}
