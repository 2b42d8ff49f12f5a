#ifndef CONFIGURATOR_CVCONFIGTOSHM_H
#define CONFIGURATOR_CVCONFIGTOSHM_H

#include <sys/types.h>

#include <memory>
#include <vector>

#include "config/ConfigReader.h"
#include "config/MasterConfigData.h"
#include "sdo/CvType.h"
#include "util/string.h"

class CvShmConfig;

// The configurator's configuration object: it reads the configuration from
// its source and writes it into the machine's configuration segment, finds
// and signals the local master, and removes the machine's segments.
// Failures are thrown as CvError* (the caller prints them and exits 8), or,
// for a refusal that ends the process, as ConfiguratorExit.
class CvConfigToShm {
public:
    // `master` may be null (no master configuration file). `flags` are the
    // configurator's mode bits (Configurator::Flags).
    CvConfigToShm(MasterConfigData* master, int flags);
    ~CvConfigToShm();

    // Builds the segment (type CV_MaxType) or displays the stanzas of
    // `type`; 0, or throws.
    int read(CV_Type type);
    // Signals the local master by `update_option` (1 stop, 2 recycle, 3
    // reconfig), or removes every segment when no master runs. 0 on
    // success, negative when the signal could not be sent.
    int updateShm(int update_option);
    // Removes every configuration segment of the machine but the one of
    // `stick_key` (0 keeps none), each with its semaphore set; counts what
    // it removed in the counters that are given.
    int deleteShm(key_t stick_key, int* rm_sem_cnt, int* rm_shm_cnt);
    // Records `key` in the master configuration file as its
    // "CorvConfigShmKey = %d" line. 0, or -1 with `why`; on failure the file
    // stays as it was.
    static int saveShmKey(key_t key, const string& master_file, string& why);
    // The process id of the machine's master, 0 when none runs.
    static pid_t findMaster();

    const MasterConfigData* master() const { return master_.get(); }
    // Withdraws this host's registration from the configuration servers
    // (a configuration from files has none).
    void deregisterLocalHost();
    // Refuses a database source: message and exit 1 (ConfiguratorExit).
    void refuseDatabaseSource() const;

private:
    CvShmConfig* attachSegment(key_t& key, bool& key_modified);
    bool isUpToDate(CvShmConfig* shm, const string& path);
    void readSource(RawConfig& raw, const string& path);
    // Asks the configuration servers for their raw buffers and builds the
    // configuration from them; throws when none serves or they do not
    // decode.
    void getRawConfigFromServer(RawConfig& raw);
    void writeSegment(CvShmConfig* shm, const RawConfig& raw, const string& path);
    void displayConfStanza(CV_Type type);
    // The eight raw buffers of `raw`: the six of a segment and the two
    // global configuration-string containers.
    std::vector<std::vector<char>> prepareRawConfigBuffers(const RawConfig& raw);
    // Writes the buffers on standard output as two records: their count,
    // then the buffers.
    void sendRawConfigBuffs(const std::vector<std::vector<char>>& buffers);

    std::unique_ptr<MasterConfigData> master_;
    int flags_;
};

// Thrown to end the process with `code` after its message was printed.
struct ConfiguratorExit {
    int code;
};

#endif
