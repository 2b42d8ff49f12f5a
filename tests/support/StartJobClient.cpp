// corv_start_job: an external scheduler's start request from the command
// line, for the tests that act as the site's scheduler. It reads this
// machine's configuration, sends the library's start call to the active
// central manager (or the one of -h) as the user running it and prints the
// answer.
//
//   corv_start_job [-h host] step [machine ...] [-a device,protocol,subsystem ...]
//                  [-n id,type,protocol,subsystem,windows,instances,exclusive ...]
//
// Prints "start <step>: <code>" and exits 0 for code 0, 1 for a refusal and
// 2 when the usage is wrong or no central manager answered.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "CommandFrame.h"
#include "cmdutil.h"
#include "job/CvJobControl.h"
#include "job/StartParms.h"

namespace {

const char* const kName = "corv_start_job";

std::vector<std::string> fields(const char* text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string field;
    while (std::getline(in, field, ',')) out.push_back(field);
    return out;
}

bool whole_number(const std::string& text, long& value) {
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && end && *end == '\0';
}

int usage() {
    std::fprintf(stderr,
                 "Usage: %s [-h host] step [machine ...] [-a device,protocol,subsystem ...] "
                 "[-n id,type,protocol,subsystem,windows,instances,exclusive ...]\n",
                 kName);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    CommandPrinters printers(kName, CommandPrinters::SET_N, 0);
    if (!load_configuration_or_say_so(printers, kName)) return 2;
    StartParms parms;
    std::string host;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if ((word == "-h" || word == "-a" || word == "-n") && i + 1 >= argc) return usage();
        if (word == "-h") {
            host = argv[++i];
        } else if (word == "-a") {
            const std::vector<std::string> f = fields(argv[++i]);
            if (f.size() != 3) return usage();
            parms.addAdapterUsage(string(f[0].c_str()), string(f[1].c_str()), string(f[2].c_str()));
        } else if (word == "-n") {
            const std::vector<std::string> f = fields(argv[++i]);
            long id = 0, windows = 0, instances = 0, exclusive = 0;
            if (f.size() != 7 || !whole_number(f[0], id) || id < 0 || !whole_number(f[4], windows) ||
                !whole_number(f[5], instances) || !whole_number(f[6], exclusive))
                return usage();
            parms.addNetworkUsage(static_cast<unsigned long>(id), string(f[1].c_str()), string(f[2].c_str()),
                                  string(f[3].c_str()), static_cast<int>(windows), static_cast<int>(instances),
                                  exclusive != 0);
        } else if (parms.step_id.length() == 0) {
            parms.step_id = word.c_str();
        } else {
            parms.machines.insert(string(word.c_str()));
        }
    }
    if (parms.step_id.length() == 0) return usage();
    if (host.empty()) host = active_central_manager();
    int code = 0;
    if (!cv_start_job(parms, host.c_str(), code)) {
        std::fprintf(stderr, "%s: no central manager answered on %s.\n", kName, host.c_str());
        return 2;
    }
    std::printf("start %s: %d\n", parms.step_id.data(), code);
    release_configuration();
    return code == 0 ? 0 : 1;
}
