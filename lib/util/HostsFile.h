#ifndef CV_UTIL_HOSTSFILE_H
#define CV_UTIL_HOSTSFILE_H

#include <netinet/in.h>

#include <string>
#include <vector>

#include "util/string.h"

// The cluster's own hosts file (the configuration's HOSTS_FILE): lines
// "ADDRESS NAME [ALIAS...]" with IPv4 addresses, '#' starting a comment.
// When one is configured the library's name resolution asks it first: the
// outbound queues connect to the address it gives a name, and a connection
// from an address it lists may be the machine it names (the peer checks of
// lib/fwork). Without one, every name goes to the system's resolver.
struct HostsFileEntry {
    std::string name;   // the first name of the line
    in_addr address{};
};

// Reads `path` and puts it in force; an empty path takes it out of force.
// Answers "" or why the file could not be used (it is then out of force).
std::string set_hosts_file(const std::string& path);
// The address the file gives `name` (a name or an alias, compared as
// same_host_name); false when no file is in force or it has no such name.
bool hosts_file_address(const char* name, in_addr& address);
// The first name of the file's line for `address`, "" when none.
std::string hosts_file_name(const in_addr& address);
// The first name the file gives the address connection `fd` reached (its
// local address, an IPv4-mapped one too), "" when none.
std::string hosts_file_name_of_local_address(int fd);
// The file's lines in order, one entry per line.
std::vector<HostsFileEntry> hosts_file_entries();

#endif
