// The Quazel status query: without Quazel support (or an active Quazel
// system) every request is answered with the failure form.
#include "QueryQuazel.h"

#include <atomic>

#include "util/Printer.h"
#include "sdo/Element.h"
#include "sdo/CvStream.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/QueryParms.h"

namespace {

constexpr const char* kSignature = "virtual void QueryQuazel::do_command()";

}  // namespace

void QueryQuazel::do_command() {
    dprintfx(D_CM, "Got Query Quazel command\n");
    QueryParms request(CMD_FROM_USER);
    stream->decode();
    Element* into = &request;
    Element::route_decode(*stream, into);
    CmdBlockList = request.block_list;
    CmdT = request.getFlag();
    dprintfx(D_CM, "QueryQuazel::do_command - user issuing the request: %s\n", CmdUser.data());
    CvCluster* cluster = CvConfig::this_cluster;
    if (!cluster || !cluster->qzSupported() || !cluster->qzActive()) {
        dprintfx(D_ALWAYS, "%s: Quazel is not enabled or is not active\n", kSignature);
        answer_failure();
        return;
    }
    // Reading the machine from the Quazel control system is not built: a
    // cluster that enables Quazel is told so once and answered as failed.
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        dprintfx(D_ALWAYS, "%s: reading the Quazel machine is not available in this build\n", kSignature);
    answer_failure();
}

void QueryQuazel::answer_failure() {
    stream->encode();
    int failed = 0;
    if (!stream->route(failed) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Failed to send endofrecord\n", kSignature);
        return;
    }
    // The second record is empty after a failure.
    if (!stream->endofrecord(TRUE)) dprintfx(D_ALWAYS, "%s: Failed to send endofrecord\n", kSignature);
}
