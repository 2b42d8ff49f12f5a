// cvpeer: plays a schedd, startd, master or central manager by a script.
//   cvpeer [-k schedd|startd|master|cm] [-t TIMEOUT_MS] SCRIPT
// SCRIPT "-" reads standard input. Exit status: 0 when every step passed,
// 1 when a step failed, 2 for a bad command line or script.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "PeerScript.h"
#include "config/Machine.h"

namespace {

int usage() {
    std::cerr << "usage: cvpeer [-k schedd|startd|master|cm] [-t TIMEOUT_MS] SCRIPT\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    CV_RouteDaemon kind = CV_XactSchedd;
    int timeout_ms = PeerKit::DEFAULT_TIMEOUT_MS;
    int opt;
    while ((opt = getopt(argc, argv, "k:t:")) != -1) {
        if (opt == 'k' && PeerKit::kindFromName(optarg, kind)) continue;
        if (opt == 't' && (timeout_ms = atoi(optarg)) > 0) continue;
        return usage();
    }
    if (optind + 1 != argc) return usage();
    const std::string name = argv[optind];
    std::string text;
    if (name == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(name);
        if (!in) {
            std::cerr << "cvpeer: cannot read " << name << "\n";
            return 2;
        }
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    PeerScript script;
    std::string error;
    if (!script.parse(text, error)) {
        std::cerr << "cvpeer: " << name << ": " << error << "\n";
        return 2;
    }
    bool passed = false;
    {
        PeerKit kit(kind, timeout_ms);
        passed = script.run(kit, std::cout, error);
    }
    Machine::clear_machine_table();
    if (!passed) {
        std::cerr << "cvpeer: " << name << ": " << error << "\n";
        return 1;
    }
    return 0;
}
