// A machine's grouping summaries: canonical digests of its resources,
// adapters, modules, features, pools and run classes, built on first use
// and kept until cleanAllSummary. Sorting (and ordered maps) makes them
// independent of the order the startd reported things in. All lines go to
// D_CM; callers hold the machine's lock.
#include <algorithm>

#include "cmMachine.h"
#include "config/CvAdapterManager.h"
#include "util/Printer.h"

CvMcmSummary::CvMcmSummary() { dprintfx(D_CM, "new CvMcmSummary %p\n", static_cast<void*>(this)); }

// Each member is copied by name here, so a field added to the class must be added to this list
// too, or copies will hold its default value.
CvMcmSummary::CvMcmSummary(const CvMcmSummary& o) : numCpus(o.numCpus), fabrics(o.fabrics) {
    dprintfx(D_CM, "new CvMcmSummary %p from %p\n", static_cast<void*>(this), static_cast<const void*>(&o));
}

CvMcmSummary::~CvMcmSummary() { dprintfx(D_CM, "delete CvMcmSummary %p\n", static_cast<void*>(this)); }

// Orders by CPU count first and by fabrics on a tie, which gives std::sort in getMcmMgrSummary one
// fixed order. With 8 CPUs, {5: 1} comes before {5: 2}, and both come before any entry with 16
// CPUs.
bool CvMcmSummary::operator<(const CvMcmSummary& o) const {
    if (numCpus != o.numCpus) return numCpus < o.numCpus;
    // std::map's < is the lexicographic order of its (id, count) pairs.
    return fabrics < o.fabrics;
}

// The pair holds ready adapters in first and the others in second. Two ready adapters and one
// unready on network 7 leave sum[7] at (2, 1).
void count_switch_adapter(std::map<uint64_t, std::pair<int, int>>& sum, uint64_t net_id, bool ready) {
    auto& counts = sum[net_id];  // a new network starts at (0, 0)
    if (ready)
        counts.first++;
    else
        counts.second++;
}

// The visitor that getAdapterSummary hands to an adapter manager's traverse, run on the adapters
// behind it. A null adapter raises an exception, while a null adpMgr only leaves the manager's
// name blank in the log line.
int AdapterMgrSum::operator()(CvSwitchAdapter* adapter) {
    if (!adapter) cvexcept("swa != __null");
    dprintfx(D_CM, "\taggFabric %s->%s, netId = %llu, isReady = %c\n", adpMgr ? adpMgr->adapterName().data() : "",
             adapter->adapterName().data(), static_cast<unsigned long long>(adapter->networkId()),
             adapter->isReady() ? 'T' : 'F');
    count_switch_adapter(switchSum, adapter->networkId(), adapter->isReady());
    return 1;
}

// The reference stays good until cleanAllSummary drops the digest. A resource changed before then
// does not show in it.
const ResourceListSummary_t& cmMachine::getResourceListSummary() {
    if (p_rlSummary) return *p_rlSummary;
    p_rlSummary = std::make_unique<ResourceListSummary_t>();
    dprintfx(D_CM, "Summary ResourceList on machine %s.\n", name.data());
    CvResourceList& list = resources().resourceList();
    CvResourceList::cursor_t cursor;
    for (CvResource* r = list.getFirstResource(cursor); r; r = list.getNextResource(cursor)) {
        // RDMA stays out of the digest, so machines that differ only in it compare equal here. For
        // the rest the value is initial(), and a name met twice keeps the later one.
        if (r->name() == "RDMA") continue;
        (*p_rlSummary)[r->name().data()] = r->initial();
        dprintfx(D_CM, "\t%s(%llu)\n", r->name().data(), static_cast<unsigned long long>(r->initial()));
    }
    return *p_rlSummary;
}

const AdapterSummary_t& cmMachine::getAdapterSummary() {
    if (p_adpSummary) return *p_adpSummary;
    p_adpSummary = std::make_unique<AdapterSummary_t>();
    AdapterSummary& sum = *p_adpSummary;
    dprintfx(D_CM, "Summary Adapter on machine %s.\n", name.data());
    sum.reset();
    MachineResources::adapter_iterator it;
    for (CvAdapter* a = resources().getFirstAdapter(it); a; a = resources().getNextAdapter(it)) {
        // The striped test must come before the aggregate and plain switch branches: an asymmetric
        // striped adapter goes in by name even when it is also of the switch type.
        if (!a->isType(CV_SwitchAdapterType) || a->isType(CV_AsymmetricStripedAdapterType)) {
            dprintfx(D_CM, "\tnonSwitchAdp/striped %s\n", a->adapterName().data());
            sum.nonSwitchSum.push_back(a->adapterName().data());
        } else if (a->isType(CV_AggregateAdapterType)) {
            auto* mgr = dynamic_cast<CvAdapterManager*>(a);
            if (!mgr) cvexcept("adpMgr != __null");
            AdapterMgrSum visit(sum.switchSum, mgr);
            // The adapters behind the manager are counted one by one, and the manager itself adds
            // nothing to the sums.
            mgr->traverse(visit);
        } else {
            auto* swa = dynamic_cast<CvSwitchAdapter*>(a);
            if (!swa) cvexcept("swa != __null");
            dprintfx(D_CM, "\tgeneralSwitchFabric %s, netId = %llu, isReady = %c\n", swa->adapterName().data(),
                     static_cast<unsigned long long>(swa->networkId()), swa->isReady() ? 'T' : 'F');
            // Goes into the same map as the managed adapters. Two ready ones behind a manager on
            // network 3 and an unready one standing alone there give (2, 1).
            count_switch_adapter(sum.switchSum, swa->networkId(), swa->isReady());
        }
    }
    std::sort(sum.nonSwitchSum.begin(), sum.nonSwitchSum.end());
    return sum;
}

// A machine without an MCM manager gets an empty digest, which is kept like any other: a manager
// that appears later is not seen until cleanAllSummary.
const McmMgrSummary_t& cmMachine::getMcmMgrSummary() {
    if (p_mcmMgrSummary) return *p_mcmMgrSummary;
    p_mcmMgrSummary = std::make_unique<McmMgrSummary_t>();
    dprintfx(D_CM, "Summary McmMgr on machine %s.\n", name.data());
    if (McmManager* mgr = getMcmManager()) {
        McmManager::iterator it;
        for (CvMcm* mcm = mgr->getFirstMCM(it); mcm; mcm = mgr->getNextMCM(it)) {
            CvMcmSummary summary;
            summary.numCpus = mcm->cpus().ones();
            for (CvSwitchAdapter* swa : mcm->adapters()) {
                if (!swa) cvexcept("swa!=__null");
                // A network's first adapter creates its entry at 0 and raises it to 1, so ports is
                // the running count. Adapters on networks 4, 4 and 9 end as {4: 2, 9: 1}.
                const int ports = ++summary.fabrics[swa->networkId()];
                dprintfx(D_CM, "\tCvMcmSummary m1 <numCpus, netId, numPorts> = <%d, %llu, %d>, adpName = %s\n",
                         summary.numCpus, static_cast<unsigned long long>(swa->networkId()), ports,
                         swa->adapterName().data());
            }
            p_mcmMgrSummary->push_back(summary);
        }
    }
    std::sort(p_mcmMgrSummary->begin(), p_mcmMgrSummary->end());
    return *p_mcmMgrSummary;
}

const FeatureListSummary_t& cmMachine::getFeatureListSummary() {
    if (p_flSummary) return *p_flSummary;
    p_flSummary = std::make_unique<FeatureListSummary_t>();
    dprintfx(D_CM, "Summary FeatureList on machine %s.\n", name.data());
    convertToStdVector(get_feature_list(), *p_flSummary);
    std::sort(p_flSummary->begin(), p_flSummary->end());
    return *p_flSummary;
}

const PoolListSummary_t& cmMachine::getPoolListSummary() {
    if (p_plSummary) return *p_plSummary;
    dprintfx(D_CM, "Summary PoolList on machine %s.\n", name.data());
    // The digest is its own list, so the sort below leaves the machine's pool order alone.
    p_plSummary = std::make_unique<PoolListSummary_t>(get_pool_numbers());
    std::sort(p_plSummary->begin(), p_plSummary->end());
    return *p_plSummary;
}

// Maps each class name to its flags and max_count; without a run policy the digest is empty.
const RunclassSummary_t& cmMachine::getRunclassSummary() {
    if (p_runclassSummary) return *p_runclassSummary;
    p_runclassSummary = std::make_unique<RunclassSummary_t>();
    dprintfx(D_CM, "Summary Runclass on machine %s.\n", name.data());
    if (RunPolicy* policy = getRunPolicy()) {
        for (const RunPolicy::RunClass& c : policy->classes) {
            (*p_runclassSummary)[c.name.data()] = {c.flags, c.max_count};
            dprintfx(D_CM, "\trunpolicy, <%s, %d, %d>\n", c.name.data(), c.flags, c.max_count);
        }
    }
    return *p_runclassSummary;
}

// Worked out anew on each call, unlike the digests above; -1 means the machine has no PCore
// manager.
int cmMachine::getPCoreMgrSiblingCnt() {
    pcoreMgrSiblingCnt = -1;
    if (PCoreManager* mgr = getPCoreManager()) pcoreMgrSiblingCnt = mgr->getSiblingCnt();
    return pcoreMgrSiblingCnt;
}

// Also read afresh each time, and empty without a policy. The reference is to the member, so a
// later call or cleanAllSummary changes the text a caller still holds.
const string& cmMachine::getSTARTExpr() {
    RunPolicy* policy = getRunPolicy();
    strStartExpr = policy ? policy->start_expr : string();
    return strStartExpr;
}

// Digests already built are returned as they are; only the sibling count and start expression are
// refreshed. To rebuild everything, call cleanAllSummary first.
void cmMachine::doAllSummary() {
    getResourceListSummary();
    getAdapterSummary();
    getMcmMgrSummary();
    getFeatureListSummary();
    getPoolListSummary();
    getRunclassSummary();
    getPCoreMgrSiblingCnt();
    getSTARTExpr();
}

namespace {

template <class T>
void cleanSummary(std::unique_ptr<T>& p, const char* kind, const char* owner) {
    // A digest never asked for has nothing to free and logs nothing.
    if (!p) return;
    dprintfx(D_CM, "clean %s %p on machine %s\n", kind, static_cast<void*>(p.get()), owner);
    p.reset();
}

}  // namespace

// Ends the life of every digest the getters returned by reference, so no caller may still be using
// one.
void cmMachine::cleanAllSummary() {
    cleanSummary(p_rlSummary, "ResourceListSummary", name.data());
    cleanSummary(p_adpSummary, "AdapterSummary", name.data());
    cleanSummary(p_mcmMgrSummary, "McmMgrSummary", name.data());  // each entry logs its own delete
    cleanSummary(p_flSummary, "FeatureListSummary", name.data());
    cleanSummary(p_plSummary, "PoolListSummary", name.data());
    cleanSummary(p_runclassSummary, "RunclassSummary", name.data());
    pcoreMgrSiblingCnt = -1;
    strStartExpr = string();
}

void cmMachine::adapterinfo() {
    dprintfx(D_CM, "Adapter windows usage for machine %s\n", name.data());
    MachineResources::adapter_iterator it;
    for (CvAdapter* a = resources().getFirstAdapter(it); a; a = resources().getNextAdapter(it)) {
        if (!a->isType(CV_AggregateAdapterType)) continue;
        auto* mgr = dynamic_cast<CvAdapterManager*>(a);
        // A failed cast only skips the adapter here, where getAdapterSummary raises an exception.
        if (!mgr) continue;
        string text;
        mgr->windowIds().printInfo(text);
        dprintfx(D_CM, "Network %s window information.\n", mgr->adapterName().data());
        dprintfx(D_CM, "%s\n", text.data());
    }
}
