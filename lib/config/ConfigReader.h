#ifndef CV_CONFIG_CONFIGREADER_H
#define CV_CONFIG_CONFIGREADER_H

#include <vector>

#include "util/string.h"

// The text form of the configuration (docs/configuration.md): global
// "KEYWORD = value" lines, stanzas "type name {" ... "}" holding keyword lines
// and sub-stanzas, "#" comments, a trailing "\" continuing a line, and
// ADMIN_FILE naming further files read in place. The reader only checks the
// shape; keywords and values are checked by the configuration objects.

struct ConfigEntry {
    string keyword;  // as written
    string value;    // the text after "=", blanks stripped
    string file;
    int line = 0;
};

struct ConfigStanza {
    string type;  // lower case
    string name;
    string file;
    int line = 0;
    std::vector<ConfigEntry> entries;
    std::vector<ConfigStanza> substanzas;
};

struct RawConfig {
    std::vector<ConfigEntry> globals;
    std::vector<ConfigStanza> stanzas;
    // The files read, the first one first, each once (whether a reading is
    // still current is told by these).
    std::vector<string> files;
};

// Errors collected while reading and checking, each "file:line: message".
class ConfigErrors {
public:
    void add(const string& file, int line, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    int count() const { return static_cast<int>(messages.size()); }
    const string& operator[](int i) const { return messages[i]; }
    // Every message, one a line.
    string text() const;

private:
    std::vector<string> messages;
};

// The keyword through which a file names further configuration files.
inline constexpr char CONFIG_INCLUDE_KEYWORD[] = "ADMIN_FILE";
// Files included inside each other that the reader follows at most.
inline constexpr int CONFIG_MAX_INCLUDE_DEPTH = 8;
// The longest logical line (continuations joined) the reader accepts.
inline constexpr int CONFIG_MAX_LINE = 64 * 1024;

// Reads `path` and the files it includes into `out`. Relative include paths
// are taken from the directory of the including file. Answers the number of
// errors added (0 when everything read cleanly).
int read_config_file(const char* path, RawConfig& out, ConfigErrors& errors);
// Reads configuration text; `name` stands for the file in error messages.
int read_config_text(const char* text, const char* name, RawConfig& out, ConfigErrors& errors);

// Splits a list value into its words: separated by blanks or commas.
std::vector<string> split_config_list(const string& value);

#endif
