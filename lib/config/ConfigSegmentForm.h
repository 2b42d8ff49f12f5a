#ifndef CV_CONFIG_CONFIGSEGMENTFORM_H
#define CV_CONFIG_CONFIGSEGMENTFORM_H

#include <sys/types.h>

#include <vector>

#include "config/ConfigReader.h"
#include "sdo/CvType.h"
#include "util/string.h"

// The form in which a configuration travels as typed buffers, into the
// shared-memory segment or to a parent process: one buffer per kind of
// stanza, each a record of entries (a string element with the stanza's
// name, then the stanza as an element) ended by the integer element -1.
//
// A stanza travels as it was read: its keyword lines (with file and line)
// and its sub-stanzas, so that a reader builds from a buffer exactly the
// objects the files give (through the same builder as the files). The
// global keywords and the machine, adapter and region stanzas travel in
// the cluster buffer, as the entry of the local cluster.

// The six buffers of a segment, in order.
inline constexpr int kConfigBufferCount = 6;
enum ConfigBuffer { CLASS_BUFFER, USER_BUFFER, GROUP_BUFFER, MCLUSTER_BUFFER, MACHINE_GROUP_BUFFER, CLUSTER_BUFFER };
CV_Type config_buffer_type(int buffer);

// Encodes `raw` into the six buffers, each led by `route_word`. False with
// `why` when an element cannot be encoded.
bool encode_config_buffers(const RawConfig& raw, unsigned int route_word, std::vector<std::vector<char>>& out,
                           string& why);
// Rebuilds the text form from the six buffers (in any order, by type).
// False with `why` on a buffer that does not decode.
bool decode_config_buffers(const std::vector<std::pair<CV_Type, std::vector<char>>>& buffers, RawConfig& raw,
                           string& why);
// The stanzas of one buffer, each as (name, stanza); the multicluster
// buffer's records come as stanzas of type "mcluster".
bool decode_config_buffer(const std::vector<char>& bytes, std::vector<std::pair<string, ConfigStanza>>& entries,
                          string& why);

class ConfigStringContainer;

// The global keyword texts of a reading as two configuration-string
// containers: the statements (every global keyword that is not an
// expression) and the expressions. Each buffer is led by `route_word`.
bool encode_config_strings(const RawConfig& raw, unsigned int route_word, std::vector<char>& statements,
                           std::vector<char>& expressions, string& why);
bool decode_config_strings(const std::vector<char>& bytes, ConfigStringContainer& into);

// What a configuration was read from: the master configuration file and
// every configuration file, each with what stat told of it when it was read.
struct ConfigSourceData {
    struct File {
        string path;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        long mtime_sec = 0;
        long mtime_nsec = 0;
        bool exists = false;
    };
    string config_path;  // the configuration file the reading began with
    std::vector<File> files;

    // The state of `paths` (the master configuration file first) now.
    static ConfigSourceData of(const string& config_path, const std::vector<string>& paths);
    bool operator==(const ConfigSourceData& other) const;
    std::vector<char> encode() const;
    bool decode(const std::vector<char>& bytes);
};

#endif
