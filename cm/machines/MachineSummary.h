#ifndef CM_MACHINESUMMARY_H
#define CM_MACHINESUMMARY_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/CvAdapter.h"

class CvAdapterManager;

// The digests that machine grouping compares: each is canonical, so two
// machines that report the same things in another order have equal
// summaries. Maps order their keys by value (texts byte by byte).

// Each consumable resource by name, with its total.
using ResourceListSummary_t = std::map<std::string, uint64_t>;

// The machine's adapters: the names of those that are not plain switch
// adapters (sorted), and per switch network the adapters that are ready and
// those that are not.
class AdapterSummary {
public:
    AdapterSummary() = default;
    bool operator==(const AdapterSummary& o) const { return nonSwitchSum == o.nonSwitchSum && switchSum == o.switchSum; }
    bool operator!=(const AdapterSummary& o) const { return !(*this == o); }
    void reset() {
        nonSwitchSum.clear();
        switchSum.clear();
    }

    std::vector<std::string> nonSwitchSum;
    std::map<uint64_t, std::pair<int, int>> switchSum;
};
using AdapterSummary_t = AdapterSummary;

// One multi-chip module: its CPU count and its switch-adapter ports per
// network.
class CvMcmSummary {
public:
    CvMcmSummary();
    CvMcmSummary(const CvMcmSummary& o);
    CvMcmSummary& operator=(const CvMcmSummary& o) = default;
    ~CvMcmSummary();

    bool operator==(const CvMcmSummary& o) const { return numCpus == o.numCpus && fabrics == o.fabrics; }
    // By CPU count, then by network layout (the (network, ports) pairs
    // compared in network order; a prefix is smaller).
    bool operator<(const CvMcmSummary& o) const;

    int numCpus = 0;
    std::map<uint64_t, int> fabrics;
};

using McmMgrSummary_t = std::vector<CvMcmSummary>;
using FeatureListSummary_t = std::vector<std::string>;
using PoolListSummary_t = std::vector<int>;
// Each class of the run policy by name, with (its flags, its initiators).
using RunclassSummary_t = std::map<std::string, std::pair<int, int>>;

// Counts the member adapters of an aggregate adapter in a switch summary.
class AdapterMgrSum : public AdapterFunctor {
public:
    AdapterMgrSum(std::map<uint64_t, std::pair<int, int>>& sum, CvAdapterManager* mgr)
        : AdapterFunctor("AdapterMgrSum"), switchSum(sum), adpMgr(mgr) {}
    int operator()(CvSwitchAdapter* adapter) override;

private:
    std::map<uint64_t, std::pair<int, int>>& switchSum;
    CvAdapterManager* adpMgr;
};

// Adds an adapter of network `net_id` to a switch summary.
void count_switch_adapter(std::map<uint64_t, std::pair<int, int>>& sum, uint64_t net_id, bool ready);

// Copies `from` into `to` (emptied first).
template <class V>
void convertToStdVector(const V& from, std::vector<std::string>& to) {
    to.clear();
    to.resize(from.size());
    for (int i = 0; i < from.size(); i++) to[i] = from[i].data();
}

#endif
