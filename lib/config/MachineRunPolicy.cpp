// The stream form of a machine's run policy and of its enforcement word.
// Lines of the form are checked word by word; the START expression is the
// rest of its line and must come last.
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "config/MachineResources.h"

namespace {

// A word written into a line must come back from words() as one piece, so blanks, tabs and
// newlines are refused, as are empty words and those above 1024 characters.
bool plainWord(const std::string& s) {
    if (s.empty() || s.size() > 1024) return false;
    for (char c : s)
        if (c == ' ' || c == '\t' || c == '\n') return false;
    return true;
}

bool integer(const std::string& s, int& out) {
    // Eleven characters are enough for the longest int, "-2147483648".
    if (s.empty() || s.size() > 11) return false;
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an older error would otherwise refuse
    // a good number.
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    // Where long is wider than int, "2147483648" passes strtol without an error and is stopped by
    // the range test; `out` is then left untouched.
    if (errno != 0 || *end != '\0' || v < -2147483647L - 1 || v > 2147483647L) return false;
    out = static_cast<int>(v);
    return true;
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

}  // namespace

string MachineResources::encodeRunPolicy() const {
    if (!run_policy_) return string();
    const RunPolicy& p = *run_policy_;
    std::string out = std::string("mode ") + p.machine_mode.data();
    out += "\nstarters " + std::to_string(p.max_starters) + " " + std::to_string(p.dstg_max_starters);
    out += "\ntasks " + std::to_string(p.max_tasks_per_machine) + " " + std::to_string(p.dstg_max_tasks_per_machine);
    for (const RunPolicy::RunClass& c : p.classes)
        out += std::string("\nclass ") + c.name.data() + " " + std::to_string(c.flags) + " " +
               std::to_string(c.max_count) + " " + std::to_string(c.in_use);
    // The expression may hold blanks, so it goes last and unquoted: the decoder takes the rest of
    // that line as it stands.
    out += std::string("\nstart ") + p.start_expr.data();
    return string(out.c_str());
}

// Reads into a fresh policy that replaces the held one only after the last check, so every refusal
// leaves the machine's policy as it was. An empty text is valid and drops the policy, matching
// what encodeRunPolicy writes for a machine without one.
bool MachineResources::decodeRunPolicy(const string& text, string& why) {
    const std::string all = text.data();
    if (all.empty()) {
        run_policy_.reset();
        return true;
    }
    auto policy = std::make_unique<RunPolicy>();
    bool have_mode = false, have_start = false;
    size_t pos = 0;
    while (pos <= all.size() && !have_start) {
        const size_t end = std::min(all.find('\n', pos), all.size());
        const std::string line = all.substr(pos, end - pos);
        // Steps past the newline, or to one past the end when the last line has none. For "mode
        // x\nstart e" (14 characters) `pos` goes 0, 7, 15, and 15 > 14 tells the final check that
        // nothing follows; a newline after the expression would leave `pos` at 15 of 15 and be
        // refused.
        pos = end + 1;
        if (line.rfind("start ", 0) == 0 || line == "start") {
            policy->start_expr = line.size() > 6 ? line.substr(6).c_str() : "";
            have_start = true;
            continue;
        }
        const std::vector<std::string> w = words(line);
        // Stays false for an unknown keyword, a wrong number of words or a bad number, so a blank
        // line is refused too. The starters and tasks lines may be missing, and the fields then
        // keep the values a new RunPolicy has.
        bool ok = false;
        if (w.size() == 2 && w[0] == "mode" && plainWord(w[1])) {
            policy->machine_mode = w[1].c_str();
            ok = have_mode = true;
        } else if (w.size() == 3 && w[0] == "starters") {
            ok = integer(w[1], policy->max_starters) && integer(w[2], policy->dstg_max_starters);
        } else if (w.size() == 3 && w[0] == "tasks") {
            ok = integer(w[1], policy->max_tasks_per_machine) && integer(w[2], policy->dstg_max_tasks_per_machine);
        } else if (w.size() == 5 && w[0] == "class" && plainWord(w[1]) &&
                   static_cast<int>(policy->classes.size()) < kMaxAdapters) {
            RunPolicy::RunClass c;
            c.name = w[1].c_str();
            ok = integer(w[2], c.flags) && integer(w[3], c.max_count) && integer(w[4], c.in_use);
            if (ok) policy->classes.push_back(c);
        }
        if (!ok) {
            why = "malformed run policy line";
            return false;
        }
    }
    if (!have_mode || !have_start || pos <= all.size()) {
        why = have_start ? "text after the START expression" : "run policy without mode or START line";
        return false;
    }
    run_policy_ = std::move(policy);
    return true;
}

int MachineResources::enforcementWord() const {
    return (enforce_resources ? 0x1 : 0) | (enforce_cpu ? 0x2 : 0) | (enforce_memory ? 0x4 : 0) |
           (enforce_vmemory ? 0x8 : 0) | (enforce_large_page_memory ? 0x10 : 0);
}

// Sets all five switches, so a bit missing from the word turns its setting off: 0x12 leaves only
// cpu and large-page memory enforced.
void MachineResources::enforcementWord(int word) {
    enforce_resources = word & 0x1;
    enforce_cpu = word & 0x2;
    enforce_memory = word & 0x4;
    enforce_vmemory = word & 0x8;
    enforce_large_page_memory = word & 0x10;
}
