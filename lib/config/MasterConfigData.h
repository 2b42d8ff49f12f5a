#ifndef CV_CONFIG_MASTERCONFIGDATA_H
#define CV_CONFIG_MASTERCONFIGDATA_H

#include <sys/types.h>

#include <vector>

#include "util/string.h"

// What the master configuration file (/etc/Corv.cfg) says about where the
// configuration comes from and under which key its segment lies.
struct MasterConfigData {
    enum Flags { SOURCE_IS_DB = 1, SOURCE_IS_FILES = 2, SOURCE_IS_SERVER = 4, SHM_KEY_IS_CONFIGURED = 8 };

    int flags = 0;
    string odbc_stanza;              // CorvDB: the configuration database
    std::vector<string> server_hosts;
    string shmkey_pathname;          // the file the keys are made from
    string master_config_file;
    key_t configured_shmkey = 0;     // CorvConfigShmKey, with SHM_KEY_IS_CONFIGURED

    // Reads `path`; null when it cannot be read. A CorvDB value of "none"
    // (any case) or an empty one names no database.
    static MasterConfigData* read(const char* path);

    bool source_is(int flag) const { return (flags & flag) != 0; }
    // The key made from shmkey_pathname and `seed` (1 to 255); -1 when the
    // file is gone.
    key_t generateShmKey(int seed) const;
    // The key the configuration is looked for under first: the configured
    // key, else (for a configured 0, and when `honour_environment`) the
    // value of CORV_SHM_KEY, else the seed-1 key.
    key_t firstShmKey(bool honour_environment) const;
};

// True when the process may take settings from its environment: it is no
// set-user-id program, or its caller's real user id is 0.
bool environment_is_trusted();

#endif
