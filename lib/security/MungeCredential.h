#ifndef CV_SECURITY_MUNGECREDENTIAL_H
#define CV_SECURITY_MUNGECREDENTIAL_H

#include <string>

#include "security/CredentialReceiver.h"
#include "security/PeerIdentity.h"
#include "security/SecuritySettings.h"

// A new credential of the calling process's uid and gid from the MUNGE
// service at `settings.munge_socket` (the system's when empty), its payload
// naming the receiver `to` (CredentialReceiver.h). Answers false with the
// reason in `error` when the service cannot make one.
bool munge_credential_create(const SecuritySettings& settings, const CredentialReceiver& to, std::string& credential,
                             string& error);

// Verifies a received credential with the MUNGE service and answers the
// identity it names (source Munge); `payload`, when given, gets the sealed
// payload. An empty, malformed, forged, expired or replayed credential, or
// an unreachable service, gives an identity that is not established and the
// reason in `error`. Whom the credential is meant for is the caller's check
// (credential_addressed_to).
PeerIdentity munge_credential_verify(const std::string& credential, const SecuritySettings& settings,
                                     string& error, std::string* payload = nullptr);

// The refusal text for a MUNGE error code (munge_err_t).
string munge_refusal(int munge_error);

#endif
