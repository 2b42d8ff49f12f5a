#ifndef TESTS_CM_SELECTIONTRANSCRIPT_H
#define TESTS_CM_SELECTIONTRANSCRIPT_H

// What the node-selection tables compare with their expected files: the
// reasons recorded, the trace without reference counts, and the machines of
// a list.
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "scheduling/SchedStructs.h"
#include "scheduling/Scheduler.h"
#include "machines/cmMachine.h"

namespace selection_transcript {

// The folder of expected files beside this source. A relative __FILE__ is
// relative to the build directory, the parent of the test binary's folder,
// wherever the test runs from.
inline std::string expectedDir(const std::string& folder) {
    std::string here = __FILE__;
    if (!here.empty() && here[0] != '/') {
        char exe[4096];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0) {
            std::string bin(exe, static_cast<size_t>(n));
            bin = bin.substr(0, bin.rfind('/'));
            here = bin.substr(0, bin.rfind('/')) + "/" + here;
        }
    }
    return here.substr(0, here.rfind('/')) + "/" + folder + "/";
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string reasons() {
    string out;
    SchedulingReasons::getReport(out);
    return out.data();
}

// The trace without reference counts and with source lines blanked.
inline std::string transcript(const std::vector<std::string>& entries) {
    std::string out;
    for (const std::string& e : entries) {
        if (e.find("REF(") != std::string::npos) continue;
        out += e;
    }
    out = std::regex_replace(out, std::regex("Exiting\\([0-9]+\\)"), "Exiting(L)");
    out = std::regex_replace(out, std::regex("\\(!adpOnly\\) \\([0-9]+\\)"), "(!adpOnly) (L)");
    out = std::regex_replace(out, std::regex("\\[0x[0-9a-f]+\\]"), "[ADDRESS]");
    return out;
}

inline std::string names(UiList<Machine_Allocation>& list) {
    std::string out;
    for (Machine_Allocation* ma : list) out += std::string(" ") + ma->cm_machine->name.data();
    return out;
}

}  // namespace selection_transcript

#endif
