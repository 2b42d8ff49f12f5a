#include "security/ConnectionAuthenticator.h"

#include "fwork/AllCommands.h"
#include "security/MungeCredential.h"
#include "util/Printer.h"

bool ConnectionAuthenticator::authenticate(const TransactionHeader& header, string& refusal) {
    if (identity_.established()) {
        if (header.credential.empty() || identity_.source == IdentitySource::UnixPeerCred) return true;
        PeerIdentity again = munge_credential_verify(header.credential, settings_, refusal);
        if (!again.established()) return refuse(header, refusal);
        if (again.uid != identity_.uid) {
            refusal.sprintf("authentication refused: the credential names uid %u, the connection uid %u",
                            static_cast<unsigned int>(again.uid), static_cast<unsigned int>(identity_.uid));
            return refuse(header, refusal);
        }
        return true;
    }
    identity_ = is_unix_socket(fd_) ? PeerIdentity::from_unix_socket(fd_, refusal)
                                    : munge_credential_verify(header.credential, settings_, refusal);
    return identity_.established() || refuse(header, refusal);
}

// The caller logs the refusal: it knows the connection's address and keeps
// a flood of refusals out of the log.
bool ConnectionAuthenticator::refuse(const TransactionHeader&, string&) { return false; }

bool credential_for_connection(int fd, const SecuritySettings& settings, std::string& credential, string& error) {
    credential.clear();
    return is_unix_socket(fd) || munge_credential_create(settings, credential, error);
}
