#ifndef CV_JOB_CVNETWORKUSAGE_H
#define CV_JOB_CVNETWORKUSAGE_H

#include <cstdint>

#include "sdo/Context.h"
#include "util/string.h"

enum NetworkType_t { SWITCH_NETWORK = 0, ETHERNET_NETWORK = 1, MULTILINK_NETWORK = 2, DEFAULT_NETWORK = 3 };

// Does an adapter whose network type text is `adapter_type` serve networks
// of `type`? "ethernet" and "multilink" name their own kinds; any other text
// is a switch network.
inline bool compareNetworkType(const string& adapter_type, NetworkType_t type) {
    NetworkType_t mapped = SWITCH_NETWORK;
    if (strcmpx(adapter_type.data(), "ethernet") == 0)
        mapped = ETHERNET_NETWORK;
    else if (strcmpx(adapter_type.data(), "multilink") == 0)
        mapped = MULTILINK_NETWORK;
    return mapped == type;
}

// One network a step uses: on which networks of a machine it takes adapter
// windows, how many per task, and with which protocol. Reference counted as
// every context is.
class CvNetworkUsage : public Context {
public:
    // User space takes adapter windows; IP takes none.
    enum Subsystem { US = 0, IP = 1 };
    enum BuffSpec { BUFF_SPEC = 0, BUFF_NOT_SPEC = 1 };
    enum GrpsSpec { GRPS_SPEC = 0, GRPS_NOT_SPEC = 1 };
    // 0 stands for every switch network of a machine; all bits set for a
    // usage bound to no switch network (ethernet, multilink).
    static constexpr uint64_t ALL_SWITCH_NETWORKS = 0;
    static constexpr uint64_t NO_SWITCH_NETWORK = ~uint64_t(0);

    CvNetworkUsage() = default;

    const char* type_name() const override { return "CvNetworkUsage"; }

    // What an element list needs of its members: a usage is known by its
    // position among the step's usages.
    bool enableRoute() const { return true; }
    Element* key() { return Element::allocate_int(_context_id); }
    bool matches(Element* key) {
        int id = 0;
        return key && key->to_int(id) && id == _context_id;
    }

    uint64_t getNetworkId() const { return _network_id; }
    void setNetworkId(uint64_t id) { _network_id = id; }
    NetworkType_t getNetworkType() const { return _network_type; }
    void setNetworkType(NetworkType_t type) { _network_type = type; }
    void setSubsystem(Subsystem s) { _subsystem = s; }
    bool isUS() const { return _subsystem == US; }
    bool isIP() const { return _subsystem == IP; }
    const string& getProtocols() const { return _protocols; }
    void setProtocols(const string& p) { _protocols = p; }
    uint16_t getNumberOfWindows() const { return _windows; }
    void setNumberOfWindows(uint16_t n) { _windows = n; }
    uint16_t getInstances() const { return _instances; }
    void setInstances(uint16_t n) { _instances = n; }
    uint32_t getAdapterMemory() const { return _adapter_memory; }
    void setAdapterMemory(uint32_t m) { _adapter_memory = m; }
    bool isExclusive() const { return _exclusive; }
    void setExclusive(bool e) { _exclusive = e; }
    int collectiveGroups() const { return _collective_groups; }
    void collectiveGroups(int n) { _collective_groups = n; }
    int immediateSendBuffers() const { return _immediate_send_buffers; }
    void immediateSendBuffers(int n) { _immediate_send_buffers = n; }
    BuffSpec immSndBuffSpec() const { return _imm_snd_buff_spec; }
    void immSndBuffSpec(BuffSpec s) { _imm_snd_buff_spec = s; }
    GrpsSpec collectGrpsSpec() const { return _collect_grps_spec; }
    void collectGrpsSpec(GrpsSpec s) { _collect_grps_spec = s; }
    int endPoints() const { return _end_points; }
    void endPoints(int n) { _end_points = n; }
    int getContextId() const { return _context_id; }
    void setContextId(int id) { _context_id = id; }

    // Windows one task takes: instances times windows per instance, computed
    // wide enough that no product of the two 16-bit counts wraps.
    unsigned int getNumberOfWindowsPerTask() const {
        return static_cast<unsigned int>(_instances) * static_cast<unsigned int>(_windows);
    }

    // The record as the logs show it.
    string& to_string(string& text) override {
        text.sprintf("network id %llu, type %d, %s, protocols %s, windows %u, instances %u, memory %u, %s, "
                     "context %d",
                     static_cast<unsigned long long>(_network_id), static_cast<int>(_network_type),
                     _subsystem == US ? "US" : "IP", _protocols.data(), static_cast<unsigned>(_windows),
                     static_cast<unsigned>(_instances), static_cast<unsigned>(_adapter_memory),
                     _exclusive ? "exclusive" : "shared", _context_id);
        return text;
    }

    Subsystem _subsystem = US;

private:
    uint64_t _network_id = ALL_SWITCH_NETWORKS;
    NetworkType_t _network_type = SWITCH_NETWORK;
    string _protocols;
    uint16_t _windows = 0;
    uint16_t _instances = 0;
    uint32_t _adapter_memory = 0;
    bool _exclusive = false;
    int _collective_groups = 0;
    int _immediate_send_buffers = 0;
    BuffSpec _imm_snd_buff_spec = BUFF_NOT_SPEC;
    GrpsSpec _collect_grps_spec = GRPS_NOT_SPEC;
    int _end_points = 0;
    int _context_id = 0;
};

#endif
