/*
 * Decides what an identified peer may do: send a given command, or act in a user's name. Both
 * questions first require an established identity, and both turn to is_daemon, which wants a
 * system user and a configured machine together. A refusal fills the caller's text and is logged
 * here; a grant returns at once and leaves that text untouched.
 */
#include "security/PeerAuthoriser.h"

#include <utility>

#include "fwork/AllCommands.h"
#include "security/DaemonCommands.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {

// Refusals name the connection's address; the header's host name is only
// the peer's claim, shown escaped.
string origin_text(const PeerOrigin& origin) {
    return peer_origin_text(origin.address, origin.address_length, origin.host);
}

}  // namespace

PeerAuthoriser::PeerAuthoriser(const SecuritySettings& settings, ConfiguredMachineTest is_configured_machine)
    : settings_(settings), is_configured_machine_(std::move(is_configured_machine)) {}

bool PeerAuthoriser::is_system_user(const PeerIdentity& identity) const {
    if (!identity.established()) return false;
    if (identity.uid == 0) return true;
    // Without the length test, an identity with no user name would match an unset admin_user.
    return settings_.admin_user.length() > 0 && identity.user == settings_.admin_user;
}

bool PeerAuthoriser::is_daemon(const PeerOrigin& origin) const {
    // With no machine test supplied nobody counts as a daemon, not even root.
    return is_system_user(origin.identity) && is_configured_machine_ && is_configured_machine_(origin);
}

bool PeerAuthoriser::may_send(const PeerOrigin& origin, unsigned int code, string& refusal) const {
    if (!origin.identity.established()) {
        refusal.sprintf("not authorised: %s from %s: the peer is not authenticated", transaction_name(code),
                        origin_text(origin).data());
    } else if (is_daemon_only_command(code) && !is_daemon(origin)) {
        // Root on a machine that fails the configured-machine test ends up here as well.
        refusal.sprintf("not authorised: %s from user %s (uid %u) on %s: only a daemon of the cluster may send it",
                        transaction_name(code), origin.identity.user.data(),
                        static_cast<unsigned int>(origin.identity.uid), origin_text(origin).data());
    } else {
        return true;
    }
    dprintfx(D_ALWAYS, "%s\n", refusal.data());
    return false;
}

bool PeerAuthoriser::may_act_for(const PeerOrigin& origin, const string& user, string& refusal) const {
    if (!origin.identity.established()) {
        refusal.sprintf("not authorised: a request from %s: the peer is not authenticated", origin_text(origin).data());
    } else if (user.length() == 0 || user == origin.identity.user || is_daemon(origin)) {
        // A request that names no user passes, as does one in the peer's own name. A peer known as
        // ann who asks for bob passes only if she counts as a daemon.
        return true;
    } else {
        refusal.sprintf("not authorised: a request in the name of %s from user %s (uid %u) on %s",
                        peer_text(user).data(), origin.identity.user.data(),
                        static_cast<unsigned int>(origin.identity.uid), origin_text(origin).data());
    }
    dprintfx(D_ALWAYS, "%s\n", refusal.data());
    return false;
}
