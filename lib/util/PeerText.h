#ifndef CV_UTIL_PEERTEXT_H
#define CV_UTIL_PEERTEXT_H

#include <sys/socket.h>

#include <cstddef>

#include "util/string.h"

// Text a peer sent (a header's host name, a claimed user, a credential's
// payload), made fit for a log line, a RAS record or a listing: each control
// character (below 0x20, and DEL) is shown as an escape (\n, \r, \t, or \xHH)
// and a backslash as \\, so that no peer text can start a line of its own or
// pass for an escape. Every site that writes peer text goes through here.
string peer_text(const char* text, size_t len);
string peer_text(const char* text);
inline string peer_text(const string& text) { return peer_text(text.data(), static_cast<size_t>(text.length())); }

// How a log line names a connection's peer: the address the connection
// comes from ("local" for a Unix socket, "unknown" without one) and the host
// name its header claims, escaped and only as a claim:
// "10.0.0.5 (claims to be node1)"; the address alone when it claims none.
string peer_origin_text(const sockaddr_storage& address, socklen_t length, const string& claimed);
// The same for the peer of descriptor `fd`.
string peer_origin_text(int fd, const string& claimed);

#endif
