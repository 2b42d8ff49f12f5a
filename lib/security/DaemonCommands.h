#ifndef CV_SECURITY_DAEMONCOMMANDS_H
#define CV_SECURITY_DAEMONCOMMANDS_H

#include <cstddef>

#include "fwork/AllCommands.h"

// The command codes only daemons send: job-state reports, machine state,
// orders to daemons, failover notices, traffic between central managers and
// the configuration service. A peer that is not a daemon of the cluster is
// refused them.
bool is_daemon_only_command(unsigned int code);

// The table itself, grouped by kind.
const AllCommands* daemon_only_commands(size_t& count);

#endif
