// The master configuration file's data: the source of the configuration
// and the key of its segment, as every program (and the configurator,
// which also records a changed key there) reads them.
#include "config/MasterConfigData.h"

#include <sys/ipc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/ConfigReader.h"
#include "config/CvConfig.h"

// False when the real and effective users differ and the real one is not root, as in a setuid
// program started by an ordinary user.
bool environment_is_trusted() { return getuid() == geteuid() || getuid() == 0; }

// Null when the file cannot be opened; otherwise the caller gets a new object. The source flags
// are independent bits, so database, files and servers can all be set together.
MasterConfigData* MasterConfigData::read(const char* path) {
    std::ifstream in(path);
    if (!in) return nullptr;
    auto* data = new MasterConfigData;
    data->master_config_file = path;
    data->shmkey_pathname = path;
    char* db = get_config_value(path, "CorvDB");
    if (db && *db && stricmp(db, "none") != 0) {
        data->flags |= SOURCE_IS_DB;
        data->odbc_stanza = db;
    }
    std::free(db);
    if (CvConfig::config_file_path().length()) data->flags |= SOURCE_IS_FILES;
    if (char* servers = get_config_value(path, "CorvConfigServers")) {
        data->server_hosts = split_config_list(string(servers));
        if (!data->server_hosts.empty()) data->flags |= SOURCE_IS_SERVER;
        std::free(servers);
    }
    if (char* key = get_config_value(path, "CorvConfigShmKey")) {
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(key, &end, 10);
        // Zero is accepted and still sets the flag, which firstShmKey() tells apart from a key
        // that is absent or malformed.
        if (*key && !*end && errno == 0 && value >= INT32_MIN && value <= INT32_MAX) {
            data->flags |= SHM_KEY_IS_CONFIGURED;
            data->configured_shmkey = static_cast<key_t>(value);
        }
        std::free(key);
    }
    return data;
}

// ftok uses only the low 8 bits of its id, so seeds 1 and 257 give the same key. It needs an
// existing path and answers -1 when it fails.
key_t MasterConfigData::generateShmKey(int seed) const { return ftok(shmkey_pathname.data(), seed & 0xff); }

key_t MasterConfigData::firstShmKey(bool honour_environment) const {
    if (!source_is(SHM_KEY_IS_CONFIGURED)) return generateShmKey(1);
    key_t key = configured_shmkey;
    const char* env = honour_environment ? std::getenv("CORV_SHM_KEY") : nullptr;
    // The environment counts only when the file configures the key as 0: with CORV_SHM_KEY at
    // "5000" the answer is 5000, while a configured 70 stays 70. A malformed or zero value leads
    // to the generated key.
    if (key == 0 && env && *env) {
        char* end = nullptr;
        const long value = std::strtol(env, &end, 10);
        if (!*end && value >= INT32_MIN && value <= INT32_MAX) key = static_cast<key_t>(value);
    }
    return key ? key : generateShmKey(1);
}
