#ifndef CV_CONFIG_CVADAPTER_H
#define CV_CONFIG_CVADAPTER_H

#include <cstdint>

#include "sdo/CvType.h"
#include "util/ResourceAmount.h"
#include "util/string.h"

class CvSwitchAdapter;

// What one network usage of a step asks of a machine's adapters, per task:
// the switch network (0: any), the windows (user space only) and whether it
// wants the adapter to itself. Built from a step's network usage.
struct AdapterUse {
    uint64_t network_id = 0;
    int windows_per_task = 0;
    bool user_space = true;
    bool exclusive = false;
    // Adapter instances per task (a striped request spreads over several).
    int instances = 1;

    int windowsFor(int tasks) const { return user_space ? windows_per_task * tasks : 0; }
};

// Visits the member adapters of an aggregate adapter; answers 0 to stop.
class AdapterFunctor {
public:
    explicit AdapterFunctor(const string& name) : name_(name) {}
    virtual ~AdapterFunctor() = default;
    virtual int operator()(CvSwitchAdapter* adapter) = 0;
    const string& name() const { return name_; }

private:
    string name_;
};

// A network adapter of a machine as its startd reports it. The base adapter
// (ethernet, multilink) takes no windows: it counts the tasks that use it
// and, apart, its exclusive uses; an exclusive use bars any other. Switch
// adapters add windows
// (CvSwitchAdapter), aggregate adapters stand for the member adapters of one
// switch network (CvAdapterManager).
//
// Booking follows the resource amounts: a requirement is collected per step
// (resetRequirement, increaseRequirement, decreaseRequirement) and then
// applied to the virtual spaces or the real amount; charge and release book
// and give back a usage at once. The caller holds the machine's lock.
class CvAdapter {
public:
    // The moment an adapter test is asked about.
    enum _can_service_when { NOW = 0, IDEAL = 1, FUTURE = 2, SOMETIME = 3, PREEMPT = 4, RESUME = 5 };

    CvAdapter();
    virtual ~CvAdapter() = default;
    CvAdapter(const CvAdapter&) = delete;
    CvAdapter& operator=(const CvAdapter&) = delete;

    virtual CV_Type sub_type() const { return CV_AdapterType; }
    // Whether the adapter is of kind `t` (a kind includes its base kinds).
    virtual bool isType(CV_Type t) const { return t == CV_AdapterType; }

    const string& adapterName() const { return name_; }
    void adapterName(const string& n) { name_ = n; }
    const string& networkType() const { return network_type_; }
    void networkType(const string& t) { network_type_ = t; }
    const string& interfaceName() const { return interface_name_; }
    void interfaceName(const string& n) { interface_name_ = n; }

    // Tasks using the adapter, over the virtual spaces.
    const ResourceAmount<int>& useCount() const { return use_count_; }
    // Uses that have the adapter to themselves, over the virtual spaces
    // (at most one at a time).
    const ResourceAmount<int>& exclusiveUse() const { return exclusive_use_; }

    // Whether the adapter was reported under the configuration in force: an
    // adapter is current when it was built or last reported in the present
    // configuration generation (CvConfig::global_config_count), and stops
    // being current at a reconfiguration until its startd reports it again.
    bool isCurrent() const;
    void markReported();

    // Whether the adapter serves `req`: the base adapter serves requests
    // bound to no switch network.
    virtual bool serves(const AdapterUse& req) const;
    // Tasks of `req` the adapter can take at `when` (up to `tasks`).
    virtual int canService(const AdapterUse& req, int tasks, _can_service_when when) const;
    // Books `tasks` tasks of `req` now (false, nothing booked, when they do
    // not fit) and gives them back.
    virtual bool charge(const AdapterUse& req, int tasks);
    virtual void release(const AdapterUse& req, int tasks);

    virtual void resetRequirement();
    virtual void increaseRequirement(const AdapterUse& req, int tasks);
    virtual void decreaseRequirement(const AdapterUse& req, int tasks);
    virtual void initializeVirtualResources(int space);
    virtual void increaseVirtualResourcesByRequirements();
    virtual void decreaseVirtualResourcesByRequirements();
    virtual void decreaseRealResourcesByRequirements();
    virtual void increaseRealResourcesByRequirements();

protected:
    // Whether the uses in place at `when` leave room for `req`.
    bool roomFor(const AdapterUse& req, _can_service_when when) const;
    int exclusiveOf(const AdapterUse& req) const { return req.exclusive ? 1 : 0; }

    ResourceAmount<int> use_count_{ResourceAmount<int>::USED_CONNOTATION};
    ResourceAmount<int> exclusive_use_{ResourceAmount<int>::USED_CONNOTATION};

private:
    string name_;
    string network_type_;
    string interface_name_;
    int reported_generation_;
};

#endif
