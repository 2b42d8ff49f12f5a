#ifndef CV_SECURITY_CREDENTIALRECEIVER_H
#define CV_SECURITY_CREDENTIALRECEIVER_H

#include <string>

#include "util/string.h"

// Who a MUNGE credential is meant for: a daemon kind (CV_RouteDaemon) on a
// host. A sender seals its receiver into the credential's payload; a
// receiver refuses a credential addressed to another kind or host, so that
// a credential taken from one daemon's connection (a local user listening
// on a port whose daemon is down) cannot be presented to another.
struct CredentialReceiver {
    int kind = 0;  // CV_RouteDaemon; 0 takes no credential
    string host;   // the receiver's official host name
};

// The payload that names `to`: "corv-receiver KIND@HOST".
std::string credential_payload(const CredentialReceiver& to);

// Whether a received payload names `self` (host names compared with
// same_host_name). Answers false with the refusal text in `refusal` when it
// names another receiver, or nobody (a credential made without a receiver).
bool credential_addressed_to(const std::string& payload, const CredentialReceiver& self, string& refusal);

// The name of a daemon kind in a payload: "cm", "master", "schedd",
// "startd", or the kind's number.
std::string receiver_kind_name(int kind);

#endif
