#ifndef MASTER_TOOLUSER_H
#define MASTER_TOOLUSER_H

#include <sys/types.h>

#include <string>
#include <vector>

class Credential;

// The job user a checkpoint or migration tool runs as, as this machine
// knows it.
struct JobUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
};

// The account of the password database that the credential names, with
// the uid it names; false for root and for a user this machine does not
// know, or whose uid differs.
bool jobUserOf(const Credential& credential, JobUser& user);

// The directory of the cluster's starter program, where the tools live;
// empty when the configuration names none.
std::string toolDirectory();

// The tool's whole environment: a fixed path and the user's home and name.
std::vector<std::string> toolEnvironment(const JobUser& user);

// The words joined with single blanks, for log lines.
std::string joinedWords(const std::vector<std::string>& words);

#endif
