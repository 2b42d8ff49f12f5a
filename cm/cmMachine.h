#ifndef CM_CMMACHINE_H
#define CM_CMMACHINE_H

#include "config/CvMachine.h"
#include "util/string.h"

// The central manager's machine: the library machine plus what the central
// manager keeps of it. Every machine the library builds in this process is
// one (cm::alloccmMachine).
class cmMachine : public CvMachine {
public:
    // Values of the daemon-flag word.
    enum DaemonFlag : unsigned int {
        CONNECTED = 0x1,
        SCHEDD_UP = 0x2,
        STARTD_AVAILABLE = 0x4,
        SERVERPATH_CHANGE_PENDING = 0x8,
        ON_SERVERPATH = 0x40,
        COLLECTOR_CONTACT = 0x200,
        MASTER_NODE_EXCLUSIVE = 0x400,
        INITIATORS_UNACCOUNTED = 0x4000,
    };

    // Takes the next machine index number of the daemon; numbers are never
    // reused. Without a daemon object the machine has none (-1).
    cmMachine();
    ~cmMachine() override = default;

    const char* type_name() const override { return "cmMachine"; }

    // First central-manager initialisation of a current machine; the caller
    // holds the machine's write lock.
    void cmInit(string machine_name);

    bool flagIsSet(unsigned int flag) const { return (daemon_flags & flag) != 0; }
    void setFlag(unsigned int flag, bool on) { daemon_flags = on ? (daemon_flags | flag) : (daemon_flags & ~flag); }
    unsigned int daemonFlags() const { return daemon_flags; }

    int index_number = -1;
    int max_steps_scheduled = -1;
    float machprio = 0.0f;
    float new_machprio = 0.0f;
    int down_count = 0;
    int admin_consumable_cpu = 0;

private:
    unsigned int daemon_flags = 0;
};

// Ordering of the server path, the topology trees and the island machine
// lists: higher MACHPRIO first, then the machine names.
int machine_prio_compare(void* a, void* b);
// Ordering of the machine list the reservations walk.
int RESmachine_prio_compare(void* a, void* b);

#endif
