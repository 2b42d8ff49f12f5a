// The one escape of peer text for logs, RAS records and listings: whatever
// a peer sends shows on the line it was logged on, control characters as
// escapes, so that a host name cannot forge a line of the daemon's own.
#include "util/PeerText.h"

#include <netdb.h>

#include <cstdio>
#include <cstring>

string peer_text(const char* text, size_t len) {
    string out;
    if (!text) return out;
    for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char escaped[5];
                    snprintf(escaped, sizeof escaped, "\\x%02x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

string peer_text(const char* text) { return peer_text(text, text ? strlen(text) : 0); }

string peer_origin_text(const sockaddr_storage& address, socklen_t length, const string& claimed) {
    char text[NI_MAXHOST] = "unknown";
    if (length > 0 && address.ss_family == AF_UNIX)
        strcpy(text, "local");
    else if (length > 0 && getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, text, sizeof text, nullptr,
                                       0, NI_NUMERICHOST) != 0)
        strcpy(text, "unknown");
    string out(text);
    if (claimed.length() > 0) {
        out += " (claims to be ";
        out += peer_text(claimed);
        out += ")";
    }
    return out;
}

string peer_origin_text(int fd, const string& claimed) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) length = 0;
    return peer_origin_text(address, length, claimed);
}
