#ifndef CV_SECURITY_CONNECTIONAUTHENTICATOR_H
#define CV_SECURITY_CONNECTIONAUTHENTICATOR_H

#include "fwork/TransactionHeader.h"
#include "security/PeerIdentity.h"
#include "security/SecuritySettings.h"

// The identity of one accepted connection, learnt from its first
// transaction and kept for the later ones. On a Unix-domain socket it comes
// from the kernel (SO_PEERCRED) and the header's credential is ignored; on
// TCP the first header must carry a MUNGE credential addressed to this
// process (settings.receiver). Later headers may carry none; one that does
// must name the same uid and be addressed to this process too.
class ConnectionAuthenticator {
public:
    ConnectionAuthenticator(int fd, const SecuritySettings& settings) : fd_(fd), settings_(settings) {}

    // Checks the connection for the transaction whose header is given.
    // Answers false with the reason in `refusal` when the peer cannot be
    // identified; the caller logs it (the connection server, once per peer
    // and interval).
    bool authenticate(const TransactionHeader& header, string& refusal);
    const PeerIdentity& identity() const { return identity_; }

private:
    bool refuse(const TransactionHeader& header, string& refusal);
    PeerIdentity verifyCredential(const TransactionHeader& header, string& refusal);
    bool addressedToEmulatedMachine(const std::string& payload) const;

    int fd_;
    const SecuritySettings& settings_;
    PeerIdentity identity_;
};

// The credential a sender puts in its first header on `fd`: none on a
// Unix-domain socket, otherwise a new MUNGE credential addressed to `to`,
// the daemon the connection reaches. Answers false (with `error`) when a
// credential is needed and cannot be made.
bool credential_for_connection(int fd, const SecuritySettings& settings, const CredentialReceiver& to,
                               std::string& credential, string& error);

#endif
