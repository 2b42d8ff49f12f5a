#ifndef CV_SDO_ROUTEFLAG_H
#define CV_SDO_ROUTEFLAG_H

// The route word at the head of every transaction: the command code in bits
// 0-23, the daemon kind in bits 24-27 and the version in bits 28-31.
using RouteFlag_t = unsigned int;

constexpr RouteFlag_t ROUTE_COMMAND_MASK = 0x00ffffffu;
constexpr RouteFlag_t ROUTE_DAEMON_MASK = 0x0f000000u;
constexpr RouteFlag_t ROUTE_VERSION_MASK = 0xf0000000u;

// Each part is masked to its field, so a version of 16 or more cannot spill
// into (or vanish from) the neighbouring bits unnoticed: it keeps its low 4 bits.
constexpr RouteFlag_t make_route_flag(unsigned int command, unsigned int daemon, unsigned int version) {
    return (command & ROUTE_COMMAND_MASK) | ((daemon << 24) & ROUTE_DAEMON_MASK) |
           ((version << 28) & ROUTE_VERSION_MASK);
}

constexpr unsigned int route_command(RouteFlag_t flag) { return flag & ROUTE_COMMAND_MASK; }
constexpr unsigned int route_daemon(RouteFlag_t flag) { return (flag & ROUTE_DAEMON_MASK) >> 24; }
constexpr unsigned int route_version(RouteFlag_t flag) { return (flag & ROUTE_VERSION_MASK) >> 28; }

#endif
