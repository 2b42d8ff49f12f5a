/*
 * Takes the master's notice of the central manager's name and passes it to the daemon's handler,
 * after checking that the sender is this machine. The status set on each path tells the driver
 * whether the transaction succeeded.
 */
#include "process/CentralManagerNotice.h"

#include <atomic>

#include "config/ConfigKeywords.h"
#include "config/Machine.h"
#include "sdo/CvStream.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {

// Atomic because it is set and read without a lock.
std::atomic<CentralManagerNotice::Handler> g_handler{nullptr};

}  // namespace

void CentralManagerNotice::setHandler(Handler handler) { g_handler.store(handler); }

void CentralManagerNotice::do_command() {
    Machine* peer = machine();
    const string sender = peer ? peer->name : string();
    // A peer without a machine or a name counts as foreign and is refused before the string is
    // read.
    if (sender.length() == 0 || Machine::nameCompare(sender.data(), official_hostname().data()) != 0) {
        finish_request();
        dprintfx(D_ALWAYS, "A central manager notice from %s is refused: only the master of this machine sends one.\n",
                 peer_text(sender.data()).data());
        setStatus(0);
        return;
    }
    string central_manager;
    if (!stream->route(central_manager)) {
        dprintfx(D_ALWAYS, "A central manager notice from %s could not be read.\n", peer_text(sender.data()).data());
        setStatus(0);
        return;
    }
    finish_request();
    dprintfx(D_ALWAYS, "The master says the central manager is %s; the records go to it now.\n",
             peer_text(central_manager.data()).data());
    // Loaded once, so the pointer tested is the one called; with no handler set the notice still
    // succeeds.
    if (Handler handler = g_handler.load()) handler(central_manager);
    setStatus(1);
}
