// The stream form of what a machine runs: its starters, its class entries
// (configured initiators, initiators in use, drain marks), its swap space,
// SMT state and START expression. Decoding trusts nothing: a bad run policy
// changes nothing.
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config/CvMachine.h"
#include "util/Printer.h"

namespace {

constexpr int kMaxRunClasses = 4096;

std::vector<std::string> splitOn(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + 1)
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

bool parseCount(const std::string& s, int& out) {
    if (s.empty() || s.size() > 10) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    errno = 0;
    const long v = std::strtol(s.c_str(), nullptr, 10);
    if (errno != 0 || v > 0x7fffffff) return false;
    out = static_cast<int>(v);
    return true;
}

bool travels(const string& s) {
    for (const char* p = s.data(); *p; p++)
        if (*p == ' ' || *p == ':' || *p == '\t' || *p == '\n') return false;
    return !s.empty();
}

// The words of `text` as a run policy, or null with the reason.
std::unique_ptr<RunPolicy> parsePolicy(const std::string& text, std::string& why) {
    auto policy = std::make_unique<RunPolicy>();
    bool starters_seen = false;
    for (const std::string& word : splitOn(text, ' ')) {
        if (word.empty()) continue;
        const std::vector<std::string> f = splitOn(word, ':');
        if (f[0] == "S" && f.size() == 3 && !starters_seen) {
            if (!parseCount(f[1], policy->max_starters) || !parseCount(f[2], policy->dstg_max_starters)) {
                why = "bad starter counts";
                return nullptr;
            }
            starters_seen = true;
        } else if (f[0] == "C" && f.size() == 5 && !f[1].empty()) {
            RunPolicy::RunClass c;
            c.name = f[1].c_str();
            if (!parseCount(f[2], c.max_count) || !parseCount(f[3], c.in_use) || !parseCount(f[4], c.flags) ||
                c.flags > (RunclassHasDeferred | RunclassDrain | RunclassDefunct | RunclassDrainPartially)) {
                why = "bad class entry " + word;
                return nullptr;
            }
            if (static_cast<int>(policy->classes.size()) >= kMaxRunClasses) {
                why = "too many class entries";
                return nullptr;
            }
            policy->classes.push_back(c);
        } else {
            why = "bad record " + word;
            return nullptr;
        }
    }
    if (!starters_seen) {
        why = "no starter counts";
        return nullptr;
    }
    return policy;
}

}  // namespace

void CvMachine::set_swap_space(int64_t v) {
    if (swap_space == v) return;
    swap_space = v;
    change_bits.mark(CV_VarMachineSwapSpace);
}

void CvMachine::set_smt_state(SmtStateType s) {
    if (machine_resources.smt_state == s) return;
    machine_resources.smt_state = s;
    change_bits.mark(CV_VarSmtState);
}

string CvMachine::encodeRunPolicy() const {
    const RunPolicy* policy = machine_resources.runPolicy();
    if (!policy) return string();
    std::string out = "S:" + std::to_string(policy->max_starters) + ":" + std::to_string(policy->dstg_max_starters);
    for (const RunPolicy::RunClass& c : policy->classes) {
        if (!travels(c.name)) {
            dprintfx(D_ALWAYS, "Class \"%s\" is left out of the run policy: its name holds a blank or a colon.\n",
                     c.name.data());
            continue;
        }
        out += " C:";
        out += c.name.data();
        out += ":" + std::to_string(c.max_count) + ":" + std::to_string(c.in_use) + ":" + std::to_string(c.flags);
    }
    return string(out.c_str());
}

// An empty text is a machine without a run policy. The START expression and
// the machine mode stay with the policy they were set on.
bool CvMachine::set_run_policy(const string& text) {
    if (text.length() == 0) {
        if (machine_resources.runPolicy()) change_bits.mark(CV_VarMachineRunPolicy);
        machine_resources.setRunPolicy(nullptr);
        return true;
    }
    std::string why;
    std::unique_ptr<RunPolicy> policy = parsePolicy(text.data(), why);
    if (!policy) {
        dprintfx(D_ALWAYS, "The run policy of machine %s is refused: %s.\n", name.data(), why.c_str());
        return false;
    }
    if (const RunPolicy* old = machine_resources.runPolicy()) {
        policy->start_expr = old->start_expr;
        policy->machine_mode = old->machine_mode;
        policy->max_tasks_per_machine = old->max_tasks_per_machine;
        policy->dstg_max_tasks_per_machine = old->dstg_max_tasks_per_machine;
    }
    if (!(encodeRunPolicy() == text)) change_bits.mark(CV_VarMachineRunPolicy);
    machine_resources.setRunPolicy(policy.release());
    return true;
}

void CvMachine::set_start_expression(const string& text) {
    if (!machine_resources.runPolicy() && text.length() == 0) return;
    if (!machine_resources.runPolicy()) machine_resources.setRunPolicy(new RunPolicy);
    machine_resources.runPolicy()->start_expr = text;
}
