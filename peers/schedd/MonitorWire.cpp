// The packets between the schedd and its monitor runner: NUL-ended fields,
// numbers in decimal. A decoder takes nothing it cannot check: counts are
// bounded by the packet, numbers must parse whole.
#include "MonitorWire.h"

#include <cerrno>
#include <cstdlib>

namespace {

class Fields {
public:
    explicit Fields(const std::string& packet) : packet_(packet) {}
    bool text(std::string& out) {
        const size_t end = packet_.find('\0', at_);
        if (end == std::string::npos) return false;
        out = packet_.substr(at_, end - at_);
        at_ = end + 1;
        return true;
    }
    bool number(long& out) {
        std::string t;
        if (!text(t) || t.empty()) return false;
        char* end = nullptr;
        errno = 0;
        out = std::strtol(t.c_str(), &end, 10);
        return errno == 0 && *end == '\0';
    }
    bool list(std::vector<std::string>& out) {
        long count = 0;
        if (!number(count) || count < 0 || static_cast<size_t>(count) > packet_.size()) return false;
        out.assign(static_cast<size_t>(count), std::string());
        for (std::string& s : out)
            if (!text(s)) return false;
        return true;
    }
    bool done() const { return at_ == packet_.size(); }

private:
    const std::string& packet_;
    size_t at_ = 0;
};

void put(std::string& out, const std::string& field) {
    out += field;
    out.push_back('\0');
}

void put(std::string& out, long n) { put(out, std::to_string(n)); }

void put(std::string& out, const std::vector<std::string>& list) {
    put(out, static_cast<long>(list.size()));
    for (const std::string& s : list) put(out, s);
}

}  // namespace

std::string MonitorRun::encode() const {
    std::string out;
    put(out, id);
    put(out, job);
    put(out, static_cast<long>(uid));
    put(out, user);
    put(out, program);
    put(out, directory);
    put(out, static_cast<long>(timeout_seconds));
    put(out, args);
    put(out, environment);
    return out;
}

bool MonitorRun::decode(const std::string& packet) {
    Fields f(packet);
    long u = 0, t = 0;
    if (!f.number(id) || !f.number(job) || !f.number(u) || !f.text(user) || !f.text(program) ||
        !f.text(directory) || !f.number(t) || !f.list(args) || !f.list(environment) || !f.done())
        return false;
    if (u < 0 || t <= 0 || t > 86400) return false;
    uid = static_cast<uid_t>(u);
    timeout_seconds = static_cast<int>(t);
    return true;
}

std::string MonitorOutcome::encode() const {
    std::string out;
    put(out, id);
    put(out, static_cast<long>(kind));
    put(out, static_cast<long>(status));
    put(out, reason);
    return out;
}

bool MonitorOutcome::decode(const std::string& packet) {
    Fields f(packet);
    long k = 0, s = 0;
    if (!f.number(id) || !f.number(k) || !f.number(s) || !f.text(reason) || !f.done()) return false;
    if (k < ENDED || k > NOT_STARTED) return false;
    kind = static_cast<int>(k);
    status = static_cast<int>(s);
    return true;
}
