/*
 * Checks how text sent by a peer is made fit to print. Control characters and backslashes are
 * escaped, so it stays on one line and an escape cannot be imitated, and a peer's origin gives the
 * address first and the name only as a claim, escaped the same way.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>

#include "util/PeerText.h"

namespace {

TEST(PeerTextTest, ControlCharactersAndBackslashesAreEscaped) {
    const struct {
        const char* what;
        // A std::string carries its length, so the case with a NUL keeps all three bytes and comes
        // out as a\x00b.
        std::string in;
        const char* out;
    } cases[] = {
        {"plain", "node1.example", "node1.example"},
        {"a forged line", "node1\n12/26 21:00:00 Killed by SIGTERM", "node1\\n12/26 21:00:00 Killed by SIGTERM"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"terminal escape and DEL", "\x1b[2K\x7f", "\\x1b[2K\\x7f"},
        {"an embedded NUL", std::string("a\0b", 3), "a\\x00b"},
        {"a backslash cannot pass for an escape", "a\\nb", "a\\\\nb"},
        {"bytes above ASCII pass", "h\xc3\xa9", "h\xc3\xa9"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_STREQ(peer_text(c.in.data(), c.in.size()).data(), c.out) << c.what;
    // The cast picks the overload for a C string, where null reads as empty text.
    EXPECT_STREQ(peer_text(static_cast<const char*>(nullptr)).data(), "");
}

TEST(PeerTextTest, APeerIsNamedByItsAddressAndItsNameOnlyAsAClaim) {
    sockaddr_storage inet{};
    auto* in = reinterpret_cast<sockaddr_in*>(&inet);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(0x0a000005);
    sockaddr_storage local{};
    local.ss_family = AF_UNIX;
    const struct {
        const char* what;
        const sockaddr_storage* address;
        // The length decides whether there is an address: the same `inet` with length 0 is
        // "unknown", though its family is set.
        socklen_t length;
        const char* claimed;
        const char* out;
    } cases[] = {
        {"TCP with a name", &inet, sizeof(sockaddr_in), "node1", "10.0.0.5 (claims to be node1)"},
        {"TCP without one", &inet, sizeof(sockaddr_in), "", "10.0.0.5"},
        {"a forged name", &inet, sizeof(sockaddr_in), "x\nKilled by SIGTERM",
         "10.0.0.5 (claims to be x\\nKilled by SIGTERM)"},
        {"Unix socket", &local, sizeof(sockaddr_un), "node1", "local (claims to be node1)"},
        {"no address", &inet, 0, "node1", "unknown (claims to be node1)"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(peer_origin_text(*c.address, c.length, string(c.claimed)).data(), c.out) << c.what;
}

}  // namespace
