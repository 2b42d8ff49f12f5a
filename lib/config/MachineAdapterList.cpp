// The stream form of a machine's adapter list (a startd reports it, the
// central manager decodes it). Lists travel as blank-separated words, so a
// name holding a blank or a colon cannot travel: such an adapter is left
// out of the encoding with a log line. Decoding trusts nothing: every
// record is checked and a bad text changes nothing.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/CvAdapterManager.h"
#include "config/MachineResources.h"
#include "util/Printer.h"

namespace {

// Writes a machine's adapters as text, reads such text back, and keeps the modules' attachments in
// step when adapters are replaced or dropped. A record is `kind:name:network
// type:interface:network id:ready:windows`, with the adapter memory as an eighth field when it is
// not 0. An M record belongs to the G record it follows, so the order of records carries meaning.
// Decoding first compares the text with the present list, and only a different text that parses to
// its end replaces the adapters. Modules hold plain pointers to adapters, so they are detached
// before an adapter is freed.
bool travels(const string& s) {
    // An empty string passes, so an adapter without a network type travels with nothing between
    // the two colons.
    for (const char* p = s.data(); *p; p++)
        if (*p == ' ' || *p == ':' || *p == '\t' || *p == '\n') return false;
    return true;
}

char kindOf(const CvAdapter& a) {
    // The aggregate is asked for first: should it also answer to the switch type, it still gets
    // 'G'. 'M' is not given here but by Members, for adapters reached through an aggregate.
    if (a.isType(CV_AggregateAdapterType)) return 'G';
    if (a.isType(CV_AsymmetricStripedAdapterType)) return 'T';
    if (a.isType(CV_SwitchAdapterType)) return 'S';
    return 'A';
}

void appendRecord(std::string& out, char kind, const CvAdapter& a) {
    if (!travels(a.adapterName()) || !travels(a.networkType()) || !travels(a.interfaceName())) {
        dprintfx(D_ALWAYS, "Adapter \"%s\" is left out of the adapter list: its names hold a blank or a colon.\n",
                 a.adapterName().data());
        return;
    }
    // Null for a plain adapter, whose three numbers are then written as 0, as in
    // `A:en0:ether:en0:0:0:0`.
    const auto* swa = dynamic_cast<const CvSwitchAdapter*>(&a);
    if (!out.empty()) out += ' ';
    out += kind;
    out += ':';
    out += a.adapterName().data();
    out += ':';
    out += a.networkType().data();
    out += ':';
    out += a.interfaceName().data();
    out += ':' + std::to_string(swa ? swa->networkId() : 0);
    out += ':' + std::to_string(swa && swa->isReady() ? 1 : 0);
    out += ':' + std::to_string(swa ? swa->windowIds().totalWindows() : 0);
    // A memory of 0 is left out, which gives the seven-field form that canonicalRecord also
    // reduces to. The two must agree, or an unchanged list would compare as different.
    if (swa && swa->adapterMemory() != 0) out += ':' + std::to_string(swa->adapterMemory());
}

struct Record {
    char kind;
    std::string name, network_type, ifname;
    uint64_t net_id;
    bool ready;
    int windows;
    uint64_t memory;
};

// The fields of one record, split at its colons.
std::vector<std::string> fieldsOf(const std::string& word) {
    std::vector<std::string> f;
    size_t start = 0;
    // Empty fields are kept, so positions stay fixed: `A::x` gives `A`, an empty string and `x`.
    // The text after the last colon is added behind the loop.
    for (size_t colon; (colon = word.find(':', start)) != std::string::npos; start = colon + 1)
        f.push_back(word.substr(start, colon - start));
    f.push_back(word.substr(start));
    return f;
}

// A record that names an adapter memory of 0 says what the shorter form
// says: it is compared in the shorter form.
std::string canonicalRecord(const std::string& word) {
    const std::vector<std::string> f = fieldsOf(word);
    // `S:sn0:sw:sn0:5:1:16:0` loses its final `:0`. Only the exact text `0` is treated this way;
    // nothing else in the record is checked here.
    if (f.size() == 8 && f[7] == "0") return word.substr(0, word.rfind(':'));
    return word;
}

bool parseNumber(const std::string& s, unsigned long long max, unsigned long long& out) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits. A larger number of 20 digits
    // gets past this test and is caught by errno below.
    if (s.empty() || s.size() > 20) return false;
    // strtoull by itself would accept leading blanks and a sign, and would turn `-1` into a huge
    // number, so only digits are let through to it.
    for (char c : s)
        if (c < '0' || c > '9') return false;
    errno = 0;
    out = std::strtoull(s.c_str(), nullptr, 10);
    return errno == 0 && out <= max;
}

bool parseRecord(const std::string& word, Record& r) {
    const std::vector<std::string> f = fieldsOf(word);
    // The size of the first field is tested before its character is read. M is accepted here;
    // whether it follows an aggregate is for decodeAdapters to decide.
    if ((f.size() != 7 && f.size() != 8) || f[0].size() != 1 || std::string("ASTGM").find(f[0][0]) == std::string::npos)
        return false;
    unsigned long long net = 0, ready = 0, windows = 0, memory = 0;
    // The ready flag must be 0 or 1, and the limit of 1048576 windows lets the count fit the int
    // it is cast to below.
    if (!parseNumber(f[4], ~0ull, net) || !parseNumber(f[5], 1, ready) || !parseNumber(f[6], 1u << 20, windows))
        return false;
    if (f.size() == 8 && !parseNumber(f[7], ~0ull, memory)) return false;
    // A plain adapter has no adapter memory to report.
    if (f[0][0] == 'A' && memory != 0) return false;
    r = {f[0][0], f[1], f[2], f[3], net, ready != 0, static_cast<int>(windows), memory};
    return !r.name.empty();
}

// The caller owns the result. Every kind but 'A' yields a CvSwitchAdapter or a class derived from
// it, which the casts in decodeAdapters rely on.
CvAdapter* build(const Record& r) {
    CvAdapter* a;
    if (r.kind == 'A') {
        a = new CvAdapter;
    } else {
        CvSwitchAdapter* swa = r.kind == 'G' ? new CvAdapterManager : new CvSwitchAdapter(r.kind == 'T');
        swa->networkId(r.net_id);
        swa->isReady(r.ready);
        swa->windowIds().setTotalWindows(r.windows);
        swa->adapterMemory(r.memory);
        a = swa;
    }
    a->adapterName(r.name.c_str());
    a->networkType(r.network_type.c_str());
    a->interfaceName(r.ifname.c_str());
    return a;
}

struct Members : AdapterFunctor {
    Members(std::string& o) : AdapterFunctor("encode"), out(o) {}
    int operator()(CvSwitchAdapter* a) override {
        appendRecord(out, 'M', *a);
        return 1;
    }
    std::string& out;
};

}  // namespace

string MachineResources::encodeAdapters() const {
    std::string out;
    for (const auto& a : adapters_) {
        appendRecord(out, kindOf(*a), *a);
        if (auto* agg = dynamic_cast<const CvAdapterManager*>(a.get())) {
            Members members(out);
            agg->traverse(members);
        }
    }
    return string(out.c_str());
}

// Keeps the first record of each name and the order of the rest. Member names are compared only
// within their aggregate, and the members of a repeated aggregate go with it: with names alone,
// `G:a M:x M:x G:a M:y S:b` becomes `G:a M:x S:b`.
string MachineResources::distinctAdapterRecords(const string& text) {
    std::string out;
    std::set<std::string> top, members;
    bool skipping_members = false;
    const std::string all = text.data();
    for (size_t pos = 0; pos < all.size();) {
        // For the last word find gives npos, which min turns into the end of the text; `pos` then
        // passes the end and the loop stops.
        const size_t end = std::min(all.find(' ', pos), all.size());
        const std::string word = all.substr(pos, end - pos);
        pos = end + 1;
        if (word.empty()) continue;
        // The name starts at index 2, behind the kind and its colon. A word without a second colon
        // counts as name to its end; malformed words are not refused here.
        const size_t colon = word.find(':', 2);
        const std::string name = word.size() > 2 ? word.substr(2, colon == std::string::npos ? colon : colon - 2) : "";
        if (word[0] == 'M') {
            if (skipping_members || !members.insert(name).second) continue;
        } else {
            members.clear();
            // Set anew by every top-level record, so skipping ends at the next one whose name is
            // new.
            skipping_members = !top.insert(name).second;
            if (skipping_members) continue;
        }
        if (!out.empty()) out += ' ';
        out += canonicalRecord(word);
    }
    return string(out.c_str());
}

// Everything is built in `fresh` before the present adapters are touched. On false `why` holds the
// reason, and `fresh` frees the adapters it has taken so far.
bool MachineResources::decodeAdapters(const string& text, string& why) {
    // The same list again keeps the adapters and what is booked on them
    // (the scrubbed list counts as the same as the one that named an
    // adapter twice); they count as reported again.
    if (encodeAdapters() == distinctAdapterRecords(text)) {
        markAdaptersReported();
        return true;
    }
    std::vector<std::unique_ptr<CvAdapter>> fresh;
    // The aggregate that M records join. A top-level record of another kind sets it back to null,
    // so an M after `G S` is refused.
    CvAdapterManager* aggregate = nullptr;
    int count = 0;
    const std::string all = text.data();
    size_t pos = 0;
    while (pos < all.size()) {
        const size_t end = std::min(all.find(' ', pos), all.size());
        const std::string word = all.substr(pos, end - pos);
        pos = end + 1;
        if (word.empty()) continue;
        Record r;
        // Members count too, and the count is taken before the record is parsed.
        if (++count > kMaxAdapters) {
            why = "too many adapters";
            return false;
        }
        if (!parseRecord(word, r)) {
            why = "malformed adapter record";
            return false;
        }
        if (r.kind == 'M') {
            if (!aggregate) {
                why = "member adapter without an aggregate adapter";
                return false;
            }
            aggregate->addMember(static_cast<CvSwitchAdapter*>(
                build({'S', r.name, r.network_type, r.ifname, r.net_id, r.ready, r.windows, r.memory})));
            continue;
        }
        CvAdapter* a = build(r);
        // `fresh` owns the adapter while this plain pointer refers to it; it stays valid when the
        // vector grows, because only the unique_ptrs move.
        aggregate = r.kind == 'G' ? static_cast<CvAdapterManager*>(a) : nullptr;
        fresh.emplace_back(a);
    }
    // Modules name their adapters: they are attached again to the new
    // adapters of those names (a name gone is dropped), so that no module
    // keeps an adapter that is freed here.
    std::vector<std::vector<std::string>> attached;
    McmManager::iterator it;
    for (CvMcm* m = mcm_mgr_ ? mcm_mgr_->getFirstMCM(it) : nullptr; m; m = mcm_mgr_->getNextMCM(it)) {
        attached.emplace_back();
        // Names are copied, not pointers, because the old adapters are gone by the time the
        // modules are attached again.
        for (CvSwitchAdapter* a : m->adapters()) attached.back().push_back(a->adapterName().data());
        m->detachAdapters();
    }
    // Frees the old adapters, so it has to come after the loop that detaches them from the
    // modules.
    adapters_ = std::move(fresh);
    std::vector<CvSwitchAdapter*> switches;
    struct Collect : AdapterFunctor {
        explicit Collect(std::vector<CvSwitchAdapter*>& s) : AdapterFunctor("collect"), out(s) {}
        int operator()(CvSwitchAdapter* a) override {
            out.push_back(a);
            return 1;
        }
        std::vector<CvSwitchAdapter*>& out;
    } collect(switches);
    for (const auto& a : adapters_) {
        if (auto* agg = dynamic_cast<CvAdapterManager*>(a.get())) {
            switches.push_back(agg);
            agg->traverse(collect);
        }
        else if (auto* swa = dynamic_cast<CvSwitchAdapter*>(a.get()))
            switches.push_back(swa);
    }
    // Pairs each module with its saved names by position, so both walks must meet the modules in
    // the same order and none may be added or removed between them.
    size_t k = 0;
    for (CvMcm* m = mcm_mgr_ ? mcm_mgr_->getFirstMCM(it) : nullptr; m; m = mcm_mgr_->getNextMCM(it), k++) {
        for (const std::string& name : attached[k])
            for (CvSwitchAdapter* swa : switches)
                if (name == swa->adapterName().data()) {
                    m->attachAdapter(swa);
                    // The first adapter of that name wins. An aggregate stands before its own
                    // members in `switches`.
                    break;
                }
    }
    return true;
}

void MachineResources::markAdaptersReported() {
    struct Mark : AdapterFunctor {
        Mark() : AdapterFunctor("mark reported") {}
        int operator()(CvSwitchAdapter* a) override {
            a->markReported();
            return 1;
        }
    } mark;
    for (const auto& a : adapters_) {
        a->markReported();
        // Members are not in adapters_ themselves, so they are reached through their aggregate.
        if (auto* agg = dynamic_cast<CvAdapterManager*>(a.get())) agg->traverse(mark);
    }
}

// `top` names adapters of this machine's own list, `members` pairs an aggregate with one of its
// members. First all that leaves is gathered in `gone`, then the modules let go of it, and only
// then is it removed.
void MachineResources::dropAdapters(const std::vector<CvAdapter*>& top,
                                    const std::vector<std::pair<CvAdapterManager*, CvSwitchAdapter*>>& members) {
    std::set<const CvAdapter*> gone(top.begin(), top.end());
    for (const auto& [agg, member] : members) gone.insert(member);
    // An aggregate takes its members along, so modules must let go of those as well, though the
    // caller did not list them.
    for (CvAdapter* a : top)
        if (auto* agg = dynamic_cast<CvAdapterManager*>(a)) {
            struct All : AdapterFunctor {
                explicit All(std::set<const CvAdapter*>& g) : AdapterFunctor("drop"), out(g) {}
                int operator()(CvSwitchAdapter* m) override {
                    out.insert(m);
                    return 1;
                }
                std::set<const CvAdapter*>& out;
            } all(gone);
            agg->traverse(all);
        }
    McmManager::iterator it;
    for (CvMcm* m = mcm_mgr_ ? mcm_mgr_->getFirstMCM(it) : nullptr; m; m = mcm_mgr_->getNextMCM(it)) {
        // The adapters that stay are noted before detachAdapters clears the module's attachments,
        // and are then attached again in their old order.
        std::vector<CvSwitchAdapter*> keep;
        for (CvSwitchAdapter* a : m->adapters())
            if (!gone.count(a)) keep.push_back(a);
        m->detachAdapters();
        for (CvSwitchAdapter* a : keep) m->attachAdapter(a);
    }
    // Comes before the erase, which frees the adapters in `top`: an aggregate named in a pair may
    // be among them and must still exist for this call.
    for (const auto& [agg, member] : members) agg->removeMember(member);
    std::erase_if(adapters_, [&](const std::unique_ptr<CvAdapter>& a) { return gone.count(a.get()) > 0; });
}
