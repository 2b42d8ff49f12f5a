/*
 * Works out the local host's name once per process; call_once makes concurrent first callers wait,
 * and later ones share the same string.
 */
#include "util/OfficialHostname.h"

#include <netdb.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

const string& official_hostname() {
    static string name;
    static std::once_flag once;
    std::call_once(once, [] {
        char host[256] = {0};
        if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
        // This name stands when the lookup below fails or yields no canonical name.
        name = host;
        addrinfo hints{};
        hints.ai_flags = AI_CANONNAME;
        hints.ai_family = AF_UNSPEC;
        addrinfo* found = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &found) == 0) {
            if (found && found->ai_canonname && *found->ai_canonname) name = found->ai_canonname;
            freeaddrinfo(found);
        }
    });
    return name;
}
