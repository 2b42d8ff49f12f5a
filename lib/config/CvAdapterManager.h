#ifndef CV_CONFIG_CVADAPTERMANAGER_H
#define CV_CONFIG_CVADAPTERMANAGER_H

#include <memory>
#include <vector>

#include "config/CvSwitchAdapter.h"

// An aggregate adapter: one switch network of a machine, standing for the
// member adapters on it. It owns its members. Its own window books are the
// sum of its members'; a usage is placed on the first ready member that
// takes all of it, and its requirement goes with it (the member keeps the
// requirement until the next reset).
class CvAdapterManager : public CvSwitchAdapter {
public:
    CvAdapterManager() = default;

    CV_Type sub_type() const override { return CV_AggregateAdapterType; }
    bool isType(CV_Type t) const override { return t == CV_AggregateAdapterType || CvSwitchAdapter::isType(t); }

    // Takes ownership of `member`.
    void addMember(CvSwitchAdapter* member);
    int memberCount() const { return static_cast<int>(members_.size()); }
    // Frees `member` (nothing when it is none of ours).
    void removeMember(CvSwitchAdapter* member);
    // Calls `visit` on every member in order until it answers 0; answers
    // the last answer (1 when there are no members).
    int traverse(AdapterFunctor& visit) const;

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
    // The member a usage of `tasks` tasks goes to now, or null.
    CvSwitchAdapter* placeFor(const AdapterUse& req, int tasks, _can_service_when when) const;
    // The member holding a usage that is given back: the first of the
    // request's network that has that many windows in use.
    CvSwitchAdapter* holderOf(const AdapterUse& req, int tasks) const;

    std::vector<std::unique_ptr<CvSwitchAdapter>> members_;
};

#endif
