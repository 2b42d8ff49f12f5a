#include "config/Machine.h"

#include <strings.h>

#include <cstring>

#include "config/CvMachine.h"
#include "sdo/ContextFactory.h"
#include "thread/LockTrace.h"
#include "thread/RefCount.h"

namespace {

int machine_name_order(void* element, void* key) {
    return stricmp(static_cast<Machine*>(element)->name.data(), static_cast<const char*>(key));
}

Context* allocate_machine_context() { return Machine::allocate(); }

const bool machine_allocator_registered =
    context_factory()->add_context_allocator(CV_MachineType, allocate_machine_context) != 0;

}  // namespace

Machine::AllocFcn Machine::_allocFcn = nullptr;
BTreeManager<Machine, char> Machine::machineNamePath(machine_name_order);
Semaphore Machine::MachineSync(1, 0, Semaphore::SEM_DEFAULT);

Machine::Machine() : protocol_lock(1, 0, Semaphore::SEM_DEFAULT) { (void)machine_allocator_registered; }

Machine::~Machine() = default;

int Machine::get_ref(const char* label) { return named_get_ref(this, refs, MACHINE_REFS, name.data(), label); }

int Machine::rel_ref(const char* label) { return named_rel_ref(this, refs, MACHINE_REFS, name.data(), label); }

int Machine::getLastKnownVersion() {
    LOCK_TRACE(lockNamedRead, &protocol_lock, "protocol lock");
    const int version = last_known_version;
    LOCK_TRACE(unlockNamed, &protocol_lock, "protocol lock");
    return version;
}

void Machine::setLastKnownVersion(int version) {
    if (version == -1) return;
    LOCK_TRACE(lockNamedWrite, &protocol_lock, "protocol lock");
    if (last_known_version == -1 || last_known_version > version) last_known_version = version;
    LOCK_TRACE(unlockNamed, &protocol_lock, "protocol lock");
}

void Machine::resetLastKnownVersion(int version) {
    LOCK_TRACE(lockNamedWrite, &protocol_lock, "protocol lock");
    last_known_version = version;
    LOCK_TRACE(unlockNamed, &protocol_lock, "protocol lock");
}

Machine* Machine::allocate() { return _allocFcn ? _allocFcn() : new CvMachine; }

Machine* Machine::find_machine(const char* name) {
    MachineSync.pr();
    BT_Path::Cursor_t cursor(0, 5);
    Machine* m = machineNamePath.do_find(cursor, const_cast<char*>(name));
    MachineSync.v();
    return m;
}

Machine* Machine::get_machine(const char* name) {
    MachineSync.p();
    BT_Path::Cursor_t cursor(0, 5);
    char* key = const_cast<char*>(name);
    Machine* m = machineNamePath.do_find(cursor, key);
    if (!m) {
        m = allocate();
        m->init(string(name));
        machineNamePath.do_enqueue(cursor, m, key);
        m->get_ref(__PRETTY_FUNCTION__);
    }
    MachineSync.v();
    return m;
}

int Machine::nameCompare(const char* a, const char* b) { return same_host_name(a, b) ? 0 : 1; }

namespace {
void release_from_table(Machine* m, void*, void*) { m->rel_ref(nullptr); }
}  // namespace

void Machine::clear_machine_table() {
    MachineSync.p();
    BT_Path::Cursor_t cursor(0, 5);
    // Releasing first: the table's reference may be the last one.
    SimpleVector<Machine*> held(0, 16);
    for (Machine* m = machineNamePath.first(cursor); m; m = machineNamePath.next(cursor)) held.insert(m);
    machineNamePath.do_destroy(cursor);
    for (int i = 0; i < held.size(); ++i) release_from_table(held[i], nullptr, nullptr);
    MachineSync.v();
}
