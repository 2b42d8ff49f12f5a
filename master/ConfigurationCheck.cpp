#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Master.h"
#include "util/string.h"
#include "config/ConfigReader.h"
#include "config/CvConfig.h"

// -c is found as the option walk of initialize would reach it: an earlier
// option that ends the program (-v, a usage error) comes first.
bool Master::asksForConfigurationCheck(int argc, char** argv) {
    if (argc > 6) return false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!a || a[0] != '-') return false;
        switch (a[1]) {
        case 'c': return true;
        case 'C':
            if (i + 1 >= argc) return false;
            ++i;
            break;
        case 'f': case 'n': case 't': case 'd': case 'q': case 'V': case 'E': case 'r': break;
        default: return false;
        }
    }
    return false;
}

// The check reads the configuration itself, before the daemon start-up
// would, so that a configuration with errors is reported by the check
// (every error, then 2539-447, status 1) rather than ending the start.
void Master::checkConfiguration(const char* program) {
    const char* slash = program ? std::strrchr(program, '/') : nullptr;
    const char* base = slash ? slash + 1 : (program && *program ? program : "Corv_master");
    const string path = CvConfig::config_file_path();
    ConfigErrors errors;
    if (!CvConfig::load_configuration(path, errors)) {
        if (path.length() == 0) std::fprintf(stderr, "%s: No configuration file is named.\n", base);
        else if (errors.count() > 0) std::fprintf(stderr, "%s", errors.text().data());
        std::fprintf(stderr, "%s: 2539-447 CvNetProcess: Unable to instantiate CvConfig object.\n", base);
        std::fflush(nullptr);
        std::_Exit(1);
    }
    std::fflush(nullptr);
    std::_Exit(0);
}
