#ifndef CV_CONFIG_CVSWITCHADAPTER_H
#define CV_CONFIG_CVSWITCHADAPTER_H

#include <atomic>
#include <cstdint>

#include "config/CvAdapter.h"
#include "config/CvWindowIds.h"

// An adapter on a switch network: its network id, whether it is ready, its
// windows and the adapter memory its startd reports (0 when it reports
// none). A user-space task takes windows; the windows in use are a resource
// amount over the virtual spaces, the total and the preempted windows live
// in the window-id object. An asymmetric striped adapter is a
// switch adapter that also answers to its own kind.
class CvSwitchAdapter : public CvAdapter {
public:
    explicit CvSwitchAdapter(bool asymmetric_striped = false) : striped_(asymmetric_striped) {}

    // The fabric the scheduling attempt under way tries, for the adapter
    // checks; the last one tried stays.
    static std::atomic<uint64_t> _use_fabric_global;

    CV_Type sub_type() const override { return striped_ ? CV_AsymmetricStripedAdapterType : CV_SwitchAdapterType; }
    bool isType(CV_Type t) const override {
        return t == CV_SwitchAdapterType || (striped_ && t == CV_AsymmetricStripedAdapterType) || CvAdapter::isType(t);
    }

    uint64_t networkId() const { return network_id_; }
    void networkId(uint64_t id) { network_id_ = id; }
    bool isReady() const { return ready_; }
    void isReady(bool r) { ready_ = r; }
    CvWindowIds& windowIds() { return window_ids_; }
    const CvWindowIds& windowIds() const { return window_ids_; }
    const ResourceAmount<int>& windowsUsed() const { return windows_used_; }
    uint64_t adapterMemory() const { return memory_; }
    void adapterMemory(uint64_t memory) { memory_ = memory; }

    // A ready adapter of the request's network (any, for network id 0).
    bool serves(const AdapterUse& req) const override;
    int canService(const AdapterUse& req, int tasks, _can_service_when when) const override;
    bool charge(const AdapterUse& req, int tasks) override;
    void release(const AdapterUse& req, int tasks) override;

    void resetRequirement() override;
    void increaseRequirement(const AdapterUse& req, int tasks) override;
    void decreaseRequirement(const AdapterUse& req, int tasks) override;
    void initializeVirtualResources(int space) override;
    void increaseVirtualResourcesByRequirements() override;
    void decreaseVirtualResourcesByRequirements() override;
    void decreaseRealResourcesByRequirements() override;
    void increaseRealResourcesByRequirements() override;

private:
    // Windows in use at `when`: now, or the most over the planned spaces.
    int windowsInUse(_can_service_when when) const;

    bool striped_;
    uint64_t network_id_ = 0;
    bool ready_ = false;
    uint64_t memory_ = 0;
    CvWindowIds window_ids_;
    ResourceAmount<int> windows_used_{ResourceAmount<int>::USED_CONNOTATION};
};

#endif
