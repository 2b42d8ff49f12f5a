/*
 * Loads a hosts file into an immutable table and answers lookups by name, by address and by a
 * socket's local address. set_hosts_file parses into a table of its own and publishes it through
 * one shared pointer. Each lookup takes its own reference to that table and scans it in file
 * order, so the first matching line wins.
 */
#include "util/HostsFile.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace {

struct Line {
    HostsFileEntry entry;
    std::vector<std::string> aliases;
};

using Table = std::vector<Line>;

// Guards only the pointer, not the scan: a published table is never modified, and a reader's
// reference keeps it alive after another replaces it.
std::mutex table_lock;
std::shared_ptr<const Table> table_in_force;

std::shared_ptr<const Table> current() {
    std::lock_guard<std::mutex> hold(table_lock);
    return table_in_force;
}

void put_in_force(std::shared_ptr<const Table> table) {
    std::lock_guard<std::mutex> hold(table_lock);
    table_in_force = std::move(table);
}

// One line, its comment cut off; false with `why` for a malformed one.
bool parse_line(std::string text, Line& line, bool& empty, std::string& why) {
    const size_t hash = text.find('#');
    if (hash != std::string::npos) text.erase(hash);
    std::istringstream words(text);
    std::string address, name;
    empty = !(words >> address);
    // A blank or comment-only line is no error; the caller skips it.
    if (empty) return true;
    // Stores the address in network byte order, the form sockets report, so lookups compare s_addr
    // without converting.
    if (inet_pton(AF_INET, address.c_str(), &line.entry.address) != 1) {
        why = "\"" + address + "\" is not an IPv4 address";
        return false;
    }
    if (!(words >> name)) {
        why = "the address " + address + " has no name";
        return false;
    }
    line.entry.name = name;
    for (std::string alias; words >> alias;) line.aliases.push_back(alias);
    return true;
}

}  // namespace

std::string set_hosts_file(const std::string& path) {
    if (path.empty()) {
        put_in_force(nullptr);
        return "";
    }
    std::ifstream in(path);
    if (!in) {
        put_in_force(nullptr);
        return "cannot read the hosts file " + path;
    }
    auto table = std::make_shared<Table>();
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
        Line line;
        bool empty = false;
        std::string why;
        if (!parse_line(text, line, empty, why)) {
            // One malformed line drops the whole file, and the table in force before it too.
            put_in_force(nullptr);
            return path + ", line " + std::to_string(number) + ": " + why;
        }
        if (!empty) table->push_back(std::move(line));
    }
    put_in_force(std::move(table));
    return "";
}

bool hosts_file_address(const char* name, in_addr& address) {
    const std::shared_ptr<const Table> table = current();
    if (!table || !name || !*name) return false;
    for (const Line& line : *table) {
        bool match = same_host_name(line.entry.name.c_str(), name);
        // Aliases are tried only when the line's first name does not match.
        for (size_t i = 0; !match && i < line.aliases.size(); ++i) match = same_host_name(line.aliases[i].c_str(), name);
        if (match) {
            address = line.entry.address;
            return true;
        }
    }
    return false;
}

std::string hosts_file_name(const in_addr& address) {
    const std::shared_ptr<const Table> table = current();
    if (!table) return "";
    for (const Line& line : *table)
        if (line.entry.address.s_addr == address.s_addr) return line.entry.name;
    return "";
}

std::vector<HostsFileEntry> hosts_file_entries() {
    std::vector<HostsFileEntry> entries;
    if (const std::shared_ptr<const Table> table = current())
        for (const Line& line : *table) entries.push_back(line.entry);
    // Aliases are left out; without a table the list is empty.
    return entries;
}

std::string hosts_file_name_of_local_address(int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return "";
    in_addr v4{};
    if (local.ss_family == AF_INET) {
        v4 = reinterpret_cast<const sockaddr_in*>(&local)->sin_addr;
    } else if (local.ss_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr;
        // A genuine IPv6 address has no counterpart in this IPv4 table.
        if (!IN6_IS_ADDR_V4MAPPED(&v6)) return "";
        std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
    } else {
        return "";
    }
    return hosts_file_name(v4);
}
