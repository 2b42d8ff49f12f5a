#include "security/ConnectionAuthenticator.h"

#include <algorithm>

#include "fwork/AllCommands.h"
#include "security/MungeCredential.h"
#include "util/HostsFile.h"
#include "util/PeerText.h"
#include "util/Printer.h"

bool ConnectionAuthenticator::authenticate(const TransactionHeader& header, string& refusal) {
    if (identity_.established()) {
        if (header.credential.empty() || identity_.source == IdentitySource::UnixPeerCred) return true;
        PeerIdentity again = verifyCredential(header, refusal);
        if (!again.established()) return refuse(header, refusal);
        if (again.uid != identity_.uid) {
            refusal.sprintf("authentication refused: the credential names uid %u, the connection uid %u",
                            static_cast<unsigned int>(again.uid), static_cast<unsigned int>(identity_.uid));
            return refuse(header, refusal);
        }
        return true;
    }
    identity_ = is_unix_socket(fd_) ? PeerIdentity::from_unix_socket(fd_, refusal)
                                    : verifyCredential(header, refusal);
    return identity_.established() || refuse(header, refusal);
}

// A credential proves its uid only to the receiver it names: one addressed
// to another daemon (taken from that daemon's connection) is refused.
PeerIdentity ConnectionAuthenticator::verifyCredential(const TransactionHeader& header, string& refusal) {
    std::string payload;
    PeerIdentity id = munge_credential_verify(header.credential, settings_, refusal, &payload);
    if (!id.established()) return id;
    if (!credential_addressed_to(payload, settings_.receiver, refusal) && !addressedToEmulatedMachine(payload))
        return {};
    return id;
}

// An emulated machine is the receiver only of the connections that reached
// its own address.
bool ConnectionAuthenticator::addressedToEmulatedMachine(const std::string& payload) const {
    if (settings_.emulated_machines.empty()) return false;
    const std::string machine = hosts_file_name_of_local_address(fd_);
    if (machine.empty() || std::find(settings_.emulated_machines.begin(), settings_.emulated_machines.end(), machine) ==
                               settings_.emulated_machines.end())
        return false;
    CredentialReceiver self{settings_.receiver.kind, string(machine.c_str())};
    string ignored;
    return credential_addressed_to(payload, self, ignored);
}

// The caller logs the refusal: it knows the connection's address and keeps
// a flood of refusals out of the log.
bool ConnectionAuthenticator::refuse(const TransactionHeader&, string&) { return false; }

bool credential_for_connection(int fd, const SecuritySettings& settings, const CredentialReceiver& to,
                               std::string& credential, string& error) {
    credential.clear();
    return is_unix_socket(fd) || munge_credential_create(settings, to, credential, error);
}
