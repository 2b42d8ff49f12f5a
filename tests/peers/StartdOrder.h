#ifndef CV_TESTS_PEERS_STARTDORDER_H
#define CV_TESTS_PEERS_STARTDORDER_H

// Orders to a startd as a daemon of the cluster sends them (root over the
// startd's Unix socket), for tests that run a real startd.

#include <functional>
#include <string>

#include "util/FileDesc.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "fwork/RouteWords.h"
#include "fwork/TransactionHeader.h"
#include "security/DaemonSocket.h"
#include "config/Machine.h"
#include "StarterOrder.h"

namespace peer_test {

// Sends `code` with `payload` to the startd whose communication directory
// is `dir`; its int answer, -100 when none came.
inline int startd_order(const std::string& dir, unsigned int code, const std::function<bool(CvStream&)>& payload) {
    SecuritySettings settings;
    string error;
    const int fd = connect_daemon_socket((dir + "/Corv_startd_stream").c_str(), settings, error);
    if (fd < 0) return -100;
    FileDesc desc(fd);
    CvStream s(&desc, XDR_ENCODE);
    s.set_timeout(10000);
    TransactionHeader header;
    header.route = make_route_flag(code, CV_XactSchedd, 0);
    header.host = official_hostname();
    if (!header.encode(s) || !payload(s) || !s.endofrecord(TRUE)) return -100;
    s.decode();
    int ack = -100;
    return s.route(ack) ? ack : -100;
}

// A step of `owner` whose job command file is `body` (keywords) before its
// queue line, started in `dir`.
inline StarterOrder step_order(const std::string& id, const std::string& body, const std::string& owner,
                               const std::string& dir) {
    StarterOrder o;
    o.owner = owner.c_str();
    o.step_id = id.c_str();
    o.grace_seconds = 2;
    o.job.command_file = ("#!/bin/sh\n" + body + "#@ queue\n").c_str();
    o.job.initial_dir = dir.c_str();
    return o;
}

inline int start_step(const std::string& dir, StarterOrder& o) {
    return startd_order(dir, InitiateJobCmd, [&](CvStream& s) { return o.route(s) != 0; });
}

}  // namespace peer_test

#endif
