#include "PeerScript.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "fwork/AllCommands.h"

namespace {

bool number(const std::string& word, long& v) {
    if (word.empty()) return false;
    char* end = nullptr;
    errno = 0;
    v = strtol(word.c_str(), &end, 0);
    return errno == 0 && *end == '\0';
}

bool code_of(const std::string& word, unsigned int& code) {
    long v = 0;
    if (!number(word, v) || !is_command_code(v)) return false;
    code = static_cast<unsigned int>(v);
    return true;
}

bool target_of(const std::string& word, PeerAddress& to) {
    if (word.rfind("unix:", 0) == 0 && word.size() > 5) {
        to = PeerAddress::unixSocket(word.substr(5));
        return true;
    }
    if (word.rfind("tcp:", 0) != 0) return false;
    // tcp:HOST:PORT[/KIND]: KIND is the daemon listening there, whom the
    // credential names (the central manager unless given)
    std::string address = word;
    CV_RouteDaemon receiver = CV_XactCM;
    if (const size_t slash = word.rfind('/'); slash != std::string::npos) {
        if (!PeerKit::kindFromName(word.substr(slash + 1), receiver)) return false;
        address = word.substr(0, slash);
    }
    const size_t colon = address.rfind(':');
    long port = 0;
    if (colon <= 4 || !number(address.substr(colon + 1), port) || port <= 0 || port > 65535) return false;
    to = PeerAddress::tcp(address.substr(4, colon - 4), static_cast<int>(port));
    to.receiver_kind = receiver;
    return true;
}

std::string line_error(int line, const std::string& what) { return "line " + std::to_string(line) + ": " + what; }

std::string describe_elements(const PeerElements& elements) {
    PeerPayload p;
    p.elements = elements;
    p.decoded = true;
    return p.describe();
}

}  // namespace

bool PeerScript::split(const std::string& line, std::vector<std::string>& words) {
    words.clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i == line.size() || line[i] == '#') break;
        std::string word;
        if (line[i] == '"') {
            for (++i;; ++i) {
                if (i == line.size()) return false;
                if (line[i] == '"') break;
                if (line[i] == '\\' && i + 1 < line.size()) ++i;
                word += line[i];
            }
            ++i;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') word += line[i++];
        }
        words.push_back(word);
    }
    return true;
}

bool PeerScript::elementsOf(const std::vector<std::string>& words, size_t first, PeerElements& out,
                            std::string& error) {
    out.clear();
    for (size_t i = first; i < words.size(); i += 2) {
        if (i + 1 == words.size()) {
            error = "element " + words[i] + " has no value";
            return false;
        }
        const std::string& type = words[i];
        const std::string& value = words[i + 1];
        long n = 0;
        if (type == "string") {
            out.push_back(peer_string(value));
        } else if (type == "float") {
            char* end = nullptr;
            const double d = strtod(value.c_str(), &end);
            if (value.empty() || *end) {
                error = "not a number: " + value;
                return false;
            }
            out.push_back(peer_float(d));
        } else if ((type == "int" || type == "int64") && number(value, n)) {
            if (type == "int64") {
                out.push_back(peer_int64(n));
            } else if (n >= INT32_MIN && n <= INT32_MAX) {
                out.push_back(peer_int(static_cast<int>(n)));
            } else {
                error = "not a 32-bit integer: " + value;
                return false;
            }
        } else {
            error = "not an element: " + type + " " + value;
            return false;
        }
    }
    return true;
}

bool PeerScript::parse(const std::string& text, std::string& error) {
    steps_.clear();
    std::istringstream in(text);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        Step step;
        step.line = n;
        if (!split(line, step.words)) {
            error = line_error(n, "unterminated quote");
            return false;
        }
        if (step.words.empty()) continue;
        if (!check(step, error)) {
            error = line_error(n, error);
            return false;
        }
        steps_.push_back(std::move(step));
    }
    return true;
}

bool PeerScript::check(const Step& step, std::string& error) const {
    const std::vector<std::string>& w = step.words;
    const std::string& verb = w[0];
    unsigned int code = 0;
    long n = 0;
    PeerAddress to;
    PeerElements elements;
    bool ok = false;
    if (verb == "listen") {
        ok = w.size() == 3 && ((w[1] == "tcp" && number(w[2], n) && n >= 0 && n <= 65535) || w[1] == "unix");
    } else if (verb == "reply") {
        ok = w.size() >= 3 && code_of(w[1], code) &&
             ((w[2] == "ack" && w.size() == 4 && number(w[3], n)) || (w[2] == "none" && w.size() == 3) ||
              (w[2] == "records" && elementsOf(w, 3, elements, error)));
    } else if (verb == "expect") {
        ok = w.size() >= 2 && code_of(w[1], code) && elementsOf(w, 2, elements, error);
    } else if (verb == "send" || verb == "notify") {
        ok = w.size() >= 3 && target_of(w[1], to) && code_of(w[2], code) && elementsOf(w, 3, elements, error);
    } else if (verb == "ack") {
        ok = w.size() == 2 && number(w[1], n);
    } else if (verb == "wait") {
        ok = w.size() == 2 && number(w[1], n) && n >= 0;
    }
    if (!ok && error.empty()) error = "not a step: " + verb;
    return ok;
}

bool PeerScript::run(PeerKit& kit, std::ostream& out, std::string& error) const {
    int last_ack = -1;
    for (const Step& step : steps_) {
        if (!runStep(step, kit, out, last_ack, error)) {
            error = line_error(step.line, error);
            return false;
        }
        out.flush();
    }
    return true;
}

bool PeerScript::runStep(const Step& step, PeerKit& kit, std::ostream& out, int& last_ack, std::string& error) const {
    const std::vector<std::string>& w = step.words;
    const std::string& verb = w[0];
    unsigned int code = 0;
    long n = 0;
    PeerElements elements;
    if (verb == "listen" && w[1] == "tcp") {
        number(w[2], n);
        int rc = 0;
        const int port = kit.listenTcp(static_cast<int>(n), "127.0.0.1", &rc);
        if (port < 0) {
            error = "cannot listen on TCP port " + w[2] + ": " + strerror(rc);
            return false;
        }
        out << "listening tcp " << port << "\n";
    } else if (verb == "listen") {
        if (const int rc = kit.listenUnix(w[2])) {
            error = "cannot listen on " + w[2] + ": " + strerror(rc);
            return false;
        }
        out << "listening unix " << w[2] << "\n";
    } else if (verb == "reply") {
        code_of(w[1], code);
        if (w[2] == "ack") {
            number(w[3], n);
            kit.onCode(code, PeerReply::acknowledge(static_cast<int>(n)));
        } else if (w[2] == "none") {
            kit.onCode(code, PeerReply::none());
        } else {
            elementsOf(w, 3, elements, error);
            kit.onCode(code, PeerReply::withRecords({elements}));
        }
    } else if (verb == "expect") {
        code_of(w[1], code);
        elementsOf(w, 2, elements, error);
        auto t = kit.waitFor(code, kit.timeout());
        if (!t) {
            error = "no transaction " + w[1] + " within " + std::to_string(kit.timeout()) + " ms";
            return false;
        }
        const std::string got = t->payload.describe();
        out << "received " << code << " from " << (t->host.empty() ? "?" : t->host) << " user "
            << (t->user.empty() ? "?" : t->user) << ": " << got << "\n";
        if (w.size() > 2 && got != describe_elements(elements)) {
            error = "expected " + describe_elements(elements) + ", received " + got;
            return false;
        }
    } else if (verb == "send" || verb == "notify") {
        PeerAddress to;
        target_of(w[1], to);
        code_of(w[2], code);
        elementsOf(w, 3, elements, error);
        const PeerSendResult r = kit.send(to, code, elements, verb == "send");
        if (!r.sent) {
            error = "not sent: " + r.error;
            return false;
        }
        last_ack = r.ack();
        if (verb == "notify")
            out << "sent " << code << "\n";
        else if (r.replied)
            out << "reply to " << code << ": " << r.reply.describe() << "\n";
        else
            out << "no reply to " << code << "\n";
    } else if (verb == "ack") {
        number(w[1], n);
        if (last_ack != n) {
            error = "expected ack " + w[1] + ", the reply was " + std::to_string(last_ack);
            return false;
        }
    } else if (verb == "wait") {
        number(w[1], n);
        sleep(static_cast<unsigned int>(n));
    }
    return true;
}
