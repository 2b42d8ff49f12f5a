// Binds a MUNGE credential to its receiver: the sender names the daemon kind
// and host it is meant for in the sealed payload, and the receiver checks
// that the payload names itself. The payload is peer text: a refusal shows
// it escaped.
#include "security/CredentialReceiver.h"

#include "util/PeerText.h"
#include "fwork/RouteWords.h"

namespace {

constexpr const char* kPayloadPrefix = "corv-receiver ";

}  // namespace

std::string receiver_kind_name(int kind) {
    switch (kind) {
        case CV_XactCM: return "cm";
        case CV_XactMaster: return "master";
        case CV_XactSchedd: return "schedd";
        case CV_XactStartd: return "startd";
        default: return std::to_string(kind);
    }
}

std::string credential_payload(const CredentialReceiver& to) {
    return kPayloadPrefix + receiver_kind_name(to.kind) + "@" + to.host.data();
}

bool credential_addressed_to(const std::string& payload, const CredentialReceiver& self, string& refusal) {
    const std::string prefix = kPayloadPrefix;
    const size_t at = payload.find('@');
    if (self.kind == 0) {
        refusal = "authentication refused: this process takes no credentials";
        return false;
    }
    if (payload.compare(0, prefix.size(), prefix) != 0 || at == std::string::npos) {
        refusal.sprintf("authentication refused: the credential names no receiver (payload \"%s\")",
                        peer_text(payload.data(), payload.size()).data());
        return false;
    }
    const std::string kind = payload.substr(prefix.size(), at - prefix.size());
    const std::string host = payload.substr(at + 1);
    if (kind == receiver_kind_name(self.kind) && host.find('\0') == std::string::npos &&
        same_host_name(host.c_str(), self.host.data()))
        return true;
    refusal.sprintf("authentication refused: the credential is meant for %s on %s, not for %s on %s",
                    peer_text(kind.data(), kind.size()).data(), peer_text(host.data(), host.size()).data(),
                    receiver_kind_name(self.kind).c_str(), self.host.data());
    return false;
}
