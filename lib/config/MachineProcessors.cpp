// The stream form of a machine's processor layout: its CPUs, its modules
// with their attached switch adapters, and its cores. Decoding checks every
// record before anything changes, and keeps the managers (and what is
// booked on them) when the layout is the one already held.
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config/CvAdapterManager.h"
#include "config/MachineResources.h"

namespace {

std::string cpuText(const BitArray& set) {
    std::string s = set.output_short_vector().data();  // "[0,3,5-7]"
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    return s;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at; (at = s.find(sep, start)) != std::string::npos; start = at + 1) parts.push_back(s.substr(start, at - start));
    parts.push_back(s.substr(start));
    return parts;
}

bool number(const std::string& s, int& out) {
    if (s.empty() || s.size() > 5) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    out = std::atoi(s.c_str());
    return out <= MachineResources::kMaxCpu;
}

// `budget` bounds the CPUs a whole layout may name, so that a peer cannot
// make the decoder set bits for long.
bool parseCpus(const std::string& text, BitArray& set, long& budget) {
    set = BitArray(0, 0);
    if (text.empty()) return true;
    for (const std::string& part : split(text, ',')) {
        const std::vector<std::string> ends = split(part, '-');
        int first = 0, last = 0;
        if (ends.size() > 2 || !number(ends[0], first)) return false;
        last = first;
        if (ends.size() == 2 && (!number(ends[1], last) || last < first)) return false;
        budget -= last - first + 1;
        if (budget < 0) return false;
        for (int cpu = first; cpu <= last; cpu++) set += cpu;
    }
    return true;
}

// The switch adapters of the machine by name, aggregate members included.
struct SwitchNames : AdapterFunctor {
    SwitchNames() : AdapterFunctor("names") {}
    int operator()(CvSwitchAdapter* a) override {
        all.push_back(a);
        return 1;
    }
    CvSwitchAdapter* find(const std::string& name) const {
        for (CvSwitchAdapter* a : all)
            if (name == a->adapterName().data()) return a;
        return nullptr;
    }
    std::vector<CvSwitchAdapter*> all;
};

SwitchNames switchAdapters(const MachineResources& r) {
    SwitchNames names;
    MachineResources::adapter_iterator it;
    for (CvAdapter* a = r.getFirstAdapter(it); a; a = r.getNextAdapter(it)) {
        if (auto* agg = dynamic_cast<CvAdapterManager*>(a)) {
            names.all.push_back(agg);
            agg->traverse(names);
        }
        else if (auto* swa = dynamic_cast<CvSwitchAdapter*>(a))
            names.all.push_back(swa);
    }
    return names;
}

}  // namespace

string MachineResources::encodeProcessors() const {
    std::string out = "C:" + cpuText(cpu_mgr_ ? cpu_mgr_->cpus() : BitArray(0, 0));
    if (mcm_mgr_) {
        McmManager::iterator it;
        for (CvMcm* m = mcm_mgr_->getFirstMCM(it); m; m = mcm_mgr_->getNextMCM(it)) {
            out += " M:" + cpuText(m->cpus()) + ":";
            bool first = true;
            for (CvSwitchAdapter* a : m->adapters()) {
                if (!a) continue;
                if (!first) out += ',';
                out += a->adapterName().data();
                first = false;
            }
        }
    }
    if (pcore_mgr_) {
        PCoreManager::iterator it;
        for (CvPCore* c = pcore_mgr_->getFirstPCore(it); c; c = pcore_mgr_->getNextPCore(it)) out += " P:" + cpuText(c->cpus());
    }
    return string(out.c_str());
}

bool MachineResources::decodeProcessors(const string& text, bool& changed, string& why) {
    changed = false;
    if (encodeProcessors() == text) return true;
    BitArray machine_cpus(0, 0);
    std::unique_ptr<McmManager> mcms(McmManager::allocate());
    std::unique_ptr<PCoreManager> cores(PCoreManager::allocate());
    const SwitchNames names = switchAdapters(*this);
    int records = 0;
    long budget = 4L * (kMaxCpu + 1);
    for (const std::string& word : split(text.data(), ' ')) {
        if (word.empty()) continue;
        if (++records > 2 * kMaxAdapters + 1) {
            why = "too many modules and cores";
            return false;
        }
        const std::vector<std::string> f = split(word, ':');
        BitArray set(0, 0);
        const bool kind_ok = (f[0] == "C" || f[0] == "P") ? f.size() == 2 : (f[0] == "M" && f.size() == 3);
        if (!kind_ok || !parseCpus(f[1], set, budget)) {
            why = "malformed processor record";
            return false;
        }
        if (f[0] == "C") {
            machine_cpus = set;
        } else if (f[0] == "P") {
            CvPCore* core = CvPCore::allocate();
            core->cpus(set);
            cores->addPCore(core);
        } else {
            std::unique_ptr<CvMcm> mcm(CvMcm::allocate());
            mcm->cpus(set);
            if (!f[2].empty()) {
                for (const std::string& name : split(f[2], ',')) {
                    CvSwitchAdapter* a = names.find(name);
                    if (!a) {
                        why = "module names an unknown adapter";
                        return false;
                    }
                    mcm->attachAdapter(a);
                }
            }
            mcms->addMcm(mcm.release());
        }
    }
    cpu_mgr_.reset(CpuManager::allocate());
    cpu_mgr_->setCpus(machine_cpus);
    mcm_mgr_.reset(mcms.release());
    pcore_mgr_.reset(cores.release());
    nameManagers();
    changed = true;
    return true;
}
