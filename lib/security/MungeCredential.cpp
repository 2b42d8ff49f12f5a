/*
 * Makes and checks MUNGE credentials through libmunge. Each call builds its own context, uses it
 * for a single encode or decode and destroys it, so no state is kept between calls. Creating seals
 * the receiver's name into the payload; verifying returns the uid and gid that the service reports
 * and hands the payload back for the caller to compare. Failures become text in error.
 */
#include "security/MungeCredential.h"

#include <munge.h>

#include <cstdlib>
#include <cstring>

namespace {

// A MUNGE context on the configured socket; null (with `error` set) when the
// context cannot be made.
munge_ctx_t make_context(const SecuritySettings& settings, string& error) {
    munge_ctx_t ctx = munge_ctx_create();
    if (!ctx) {
        error = "cannot authenticate: no memory for a MUNGE context";
        return nullptr;
    }
    // With an empty setting the context keeps libmunge's default socket.
    if (settings.munge_socket.length() > 0 &&
        munge_ctx_set(ctx, MUNGE_OPT_SOCKET, settings.munge_socket.data()) != EMUNGE_SUCCESS) {
        error.sprintf("cannot authenticate: bad MUNGE socket setting %s", settings.munge_socket.data());
        munge_ctx_destroy(ctx);
        return nullptr;
    }
    return ctx;
}

}  // namespace

// A code without a case of its own is reported as an invalid credential, with libmunge's own text
// added.
string munge_refusal(int munge_error) {
    string text;
    switch (munge_error) {
    case EMUNGE_SOCKET:
    case EMUNGE_TIMEOUT:
        text = "cannot authenticate: the MUNGE service is not available";
        break;
    case EMUNGE_CRED_EXPIRED:
        text = "authentication refused: the credential has expired";
        break;
    case EMUNGE_CRED_REWOUND:
        text = "authentication refused: the credential was made in the future";
        break;
    case EMUNGE_CRED_REPLAYED:
        text = "authentication refused: the credential has been used before";
        break;
    default:
        text.sprintf("authentication refused: the credential is not valid (%s)",
                     munge_strerror(static_cast<munge_err_t>(munge_error)));
        break;
    }
    return text;
}

bool munge_credential_create(const SecuritySettings& settings, const CredentialReceiver& to, std::string& credential,
                             string& error) {
    munge_ctx_t ctx = make_context(settings, error);
    if (!ctx) return false;
    char* cred = nullptr;
    const std::string payload = credential_payload(to);
    munge_err_t rc = munge_encode(&cred, ctx, payload.data(), static_cast<int>(payload.size()));
    munge_ctx_destroy(ctx);
    if (rc != EMUNGE_SUCCESS) {
        // The default text of munge_refusal speaks of an invalid credential, which would mislead
        // when none could be made.
        error = rc == EMUNGE_SOCKET ? munge_refusal(rc) : string("cannot authenticate: ") + munge_strerror(rc);
        free(cred);
        return false;
    }
    credential.assign(cred);
    // munge_encode allocated the text, and the string now holds its own copy.
    free(cred);
    return true;
}

PeerIdentity munge_credential_verify(const std::string& credential, const SecuritySettings& settings,
                                     string& error, std::string* sealed) {
    if (credential.empty()) {
        error = "authentication refused: the request carries no credential";
        return {};
    }
    // The service reads a C text; an embedded NUL would let it check a prefix.
    if (memchr(credential.data(), '\0', credential.size())) {
        error = munge_refusal(EMUNGE_BAD_CRED);
        return {};
    }
    munge_ctx_t ctx = make_context(settings, error);
    if (!ctx) return {};
    void* payload = nullptr;
    int payload_len = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    munge_err_t rc = munge_decode(credential.c_str(), ctx, &payload, &payload_len, &uid, &gid);
    munge_ctx_destroy(ctx);
    // The payload is copied by its length, so a NUL inside it survives for credential_addressed_to
    // to find.
    if (rc == EMUNGE_SUCCESS && sealed)
        sealed->assign(payload ? static_cast<const char*>(payload) : "", payload ? static_cast<size_t>(payload_len) : 0);
    // Freed before the result is checked, because libmunge can return a payload with an expired,
    // rewound or replayed credential too.
    free(payload);
    // The uid and gid may be filled in for those as well, so rc alone decides whether they count.
    if (rc != EMUNGE_SUCCESS) {
        error = munge_refusal(rc);
        return {};
    }
    return PeerIdentity::of(uid, gid, IdentitySource::Munge);
}
