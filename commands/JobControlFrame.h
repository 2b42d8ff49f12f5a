#ifndef CV_COMMANDS_JOBCONTROLFRAME_H
#define CV_COMMANDS_JOBCONTROLFRAME_H

// What the job-control commands share around their request: the configuration,
// the central manager to ask, the caller's name and administrator right,
// the -X value and the security mechanism check.

#include <string>

#include "cmdutil.h"

// The first look at the options: -? prints `usage` and ends with 0, -H
// runs `extended_help` (which ends the command), -v prints the version line
// of `name` and ends with 0; everything else is left to the main pass.
void help_prepass(int argc, char** argv, const char* name, void (*usage)(), void (*extended_help)());
// The caller's login name (the password entry of the real uid); empty when
// the uid has none.
std::string caller_login();
// The caller is a Corvane administrator: his login name is in
// ADMINISTRATOR_LIST.
bool caller_is_administrator();
// A caller who is not a Corvane administrator gets 2512-025 and exit 1.
void refuse_unless_administrator(const char* name);
// A -X value: null (no value) prints 2512-284, "all" and "any" the
// reserved-word message; each then the usage line (`usage`) and exit 1.
// Any other value is the cluster's name.
std::string read_cluster_option(const char* name, const char* value, void (*usage)());
// The cluster named is the one this machine belongs to: the local cluster
// of a multicluster.
bool isThisMyLocalCluster(const std::string& cluster_name);
// Requests to other clusters are not served in this build: a request for
// any cluster but this machine's own is refused with exit 1 (this machine's
// own cluster is served by the local central manager).
void refuse_remote_cluster(const char* name, const std::string& cluster_name);
// The security mechanism "PAXEL" is not offered: a configuration naming it
// is refused with a message and exit 1.
void refuse_paxel(const char* name);

// The words of a -u or -h list end at the first word that is a job or step
// number of this machine ("5", "5.0"): such a word begins the job ids that
// must not follow a user or host list. Answers whether the list held one.
bool list_runs_into_job_ids(char** words);
// Job ids after -u, -h or -f: 2512-019 and exit 1.
[[noreturn]] void refuse_job_ids(const char* name);

#endif
