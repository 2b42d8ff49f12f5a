#ifndef CV_CONFIG_MACHINERESOURCES_H
#define CV_CONFIG_MACHINERESOURCES_H

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "config/ConfigHold.h"
#include "config/CpuManager.h"
#include "config/CvAdapter.h"
#include "config/CvResourceList.h"
#include "config/McmManager.h"
#include "config/PCoreManager.h"
#include "config/RSetReq.h"
#include "config/RunPolicy.h"

enum SmtStateType { SMT_DISABLED = 0, SMT_ENABLED = 1, SMT_NOT_SUPPORT = 2, SMT_SMT2 = 3 };
inline bool smt_enabled(SmtStateType s) { return s == SMT_ENABLED || s == SMT_SMT2; }

// The part of a machine its startd reports about its hardware and what it
// runs: the CPU, module and core managers (built through their factories
// with the machine), the adapters in report order, the consumable
// resources, the run policy and the processor and memory facts. The machine
// owns all of it (holding one reference on each manager, so that whoever
// found a manager by name keeps it past a replacement); the managers, modules
// and cores carry the machine's name. The caller holds the machine's lock.
class CvAdapterManager;

class MachineResources {
public:
    using adapter_iterator = int;

    MachineResources();
    ~MachineResources();
    MachineResources(const MachineResources&) = delete;
    MachineResources& operator=(const MachineResources&) = delete;

    CpuManager* cpuManager() const { return cpu_mgr_.get(); }
    McmManager* mcmManager() const { return mcm_mgr_.get(); }
    PCoreManager* pcoreManager() const { return pcore_mgr_.get(); }
    // Replace a manager (null drops it).
    void setMcmManager(McmManager* m);
    void setPCoreManager(PCoreManager* m);
    // Names the managers, modules and cores after the machine `machine`,
    // also those built later.
    void nameAfter(const string& machine);

    // The adapters, owned, in the order they were reported.
    void addAdapter(CvAdapter* adapter) { adapters_.emplace_back(adapter); }
    void clearAdapters() { adapters_.clear(); }
    int adapterCount() const { return static_cast<int>(adapters_.size()); }
    CvAdapter* getFirstAdapter(adapter_iterator& it) const {
        it = 0;
        return getNextAdapter(it);
    }
    CvAdapter* getNextAdapter(adapter_iterator& it) const {
        return it < adapterCount() ? adapters_[it++].get() : nullptr;
    }
    // Frees the given top-level adapters and aggregate members, first
    // taking them off every module that names them.
    void dropAdapters(const std::vector<CvAdapter*>& top,
                      const std::vector<std::pair<CvAdapterManager*, CvSwitchAdapter*>>& members);
    // The adapter with that interface name (aggregate members included), or null.
    CvAdapter* get_adapter_by_ifname(const string& ifname) const;

    CvResourceList& resourceList() { return resource_list_; }
    const CvResourceList& resourceList() const { return resource_list_; }

    RunPolicy* runPolicy() const { return run_policy_.get(); }
    // Takes ownership; null: the machine has no run policy.
    void setRunPolicy(RunPolicy* policy) { run_policy_.reset(policy); }

    // The adapter list's stream form: one record per adapter, blank
    // separated, each "<kind>:<name>:<network type>:<interface>:<network
    // id>:<ready>:<windows>[:<adapter memory>]" with kind A (plain), S
    // (switch), T (asymmetric striped), G (aggregate) or M (a member of the
    // aggregate before it). The adapter memory is written only when a switch
    // adapter has some; a record without it has none.
    string encodeAdapters() const;
    // Replaces the adapters with those of `text`. A malformed text (a bad
    // record, a member without an aggregate, more than kMaxAdapters) is
    // refused whole: false with the reason, the adapters stay as they were.
    // Every adapter of an accepted list counts as reported under the
    // configuration in force (CvAdapter::isCurrent).
    bool decodeAdapters(const string& text, string& why);
    // The stream form without the records of adapters named a second time
    // (the form the list has once scrubbed, CvMachine::scrubAdapterList).
    static string distinctAdapterRecords(const string& text);
    static constexpr int kMaxAdapters = 4096;

    // The processor layout's stream form: "C:<cpus>" (the machine's CPUs),
    // then one "M:<cpus>:<adapter names>" per module (its attached switch
    // adapters by name, comma separated) and one "P:<cpus>" per core, blank
    // separated; CPU sets as "0,3,5-7". Decoding a layout equal to the one
    // held changes nothing (bookings stay); another one builds fresh
    // managers. A malformed layout (a bad set, a CPU above kMaxCpu, an
    // unknown adapter, more than kMaxAdapters modules or cores, more CPUs
    // named in all than four times kMaxCpu) is refused whole. Decode the
    // adapters first.
    string encodeProcessors() const;
    bool decodeProcessors(const string& text, bool& changed, string& why);
    static constexpr int kMaxCpu = 65535;

    // The run policy's stream form, one line each: "mode <machine mode>",
    // "starters <max> <data staging max>", "tasks <max> <data staging max>",
    // "class <name> <flags> <initiators> <in use>" per class, and last
    // "start <START expression>"; empty for a machine without one. A
    // malformed text is refused whole and changes nothing.
    string encodeRunPolicy() const;
    bool decodeRunPolicy(const string& text, string& why);
    // The enforcement settings as a word: resources 0x1, cpu 0x2, memory
    // 0x4, virtual memory 0x8, large-page memory 0x10.
    int enforcementWord() const;
    void enforcementWord(int word);

    RSetSupportType rset_support_type = RSET_NONE;
    SmtStateType smt_state = SMT_NOT_SUPPORT;
    bool consumable_cpus_enabled = false;
    int64_t large_page_size = 0;
    int64_t large_page_count = 0;
    int64_t total_real_memory = 0;
    string level;
    bool enforce_resources = false;
    bool enforce_cpu = false;
    bool enforce_memory = false;
    bool enforce_vmemory = false;
    bool enforce_large_page_memory = false;

private:
    // Every adapter, members included, counts as reported now.
    void markAdaptersReported();
    void nameManagers();

    string machine_name_;
    ConfigHold<CpuManager> cpu_mgr_;
    ConfigHold<McmManager> mcm_mgr_;
    ConfigHold<PCoreManager> pcore_mgr_;
    std::vector<std::unique_ptr<CvAdapter>> adapters_;
    CvResourceList resource_list_;
    std::unique_ptr<RunPolicy> run_policy_;
};

#endif
