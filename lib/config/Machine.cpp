#include "config/Machine.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "config/CvMachine.h"
#include "sdo/ContextFactory.h"
#include "thread/LockTrace.h"
#include "thread/RefCount.h"

namespace {

int machine_name_order(void* element, void* key) {
    return stricmp(static_cast<Machine*>(element)->name.data(), static_cast<const char*>(key));
}

// The table's machines hashed by their names as the case-blind compare folds
// them (the locale's table of lower cases, which strcasecmp reads), beside
// the B-tree: a look-up by name costs one hash instead of a walk of
// case-blind compares. The tree stays the table (its walks give the name
// order); the index follows it under MachineSync in get_machine and
// clear_machine_table, and a name the index does not give is looked for in
// the tree as before. A look-up compares the machine's present name, as the
// tree's does.
const int32_t* lower_cases() { return *__ctype_tolower_loc(); }

struct FoldedNameHash {
    using is_transparent = void;
    size_t operator()(const char* name) const {
        const int32_t* lower = lower_cases();
        size_t h = 14695981039346656037ULL;   // FNV-1a
        for (const char* c = name ? name : ""; *c; ++c)
            h = (h ^ static_cast<unsigned char>(lower[static_cast<unsigned char>(*c)])) * 1099511628211ULL;
        return h;
    }
    size_t operator()(const Machine* m) const { return (*this)(m->name.data()); }
};

struct SameFoldedName {
    using is_transparent = void;
    static bool same(const char* a, const char* b) {
        const int32_t* lower = lower_cases();
        a = a ? a : "";
        for (;; ++a, ++b) {
            if (lower[static_cast<unsigned char>(*a)] != lower[static_cast<unsigned char>(*b)]) return false;
            if (!*a) return true;
        }
    }
    bool operator()(const Machine* x, const Machine* y) const { return x == y; }
    bool operator()(const char* name, const Machine* m) const { return same(name, m->name.data()); }
    bool operator()(const Machine* m, const char* name) const { return same(name, m->name.data()); }
};

using NameIndex = std::unordered_set<Machine*, FoldedNameHash, SameFoldedName>;

// Never destroyed: the table may be emptied by the last static destructors.
NameIndex& name_index() {
    static auto* index = new NameIndex;
    return *index;
}

// Raised under MachineSync; read without it.
std::atomic<uint64_t> table_changes{0};

// The indexed machine of `name`, or null; the caller holds MachineSync.
Machine* indexed_machine(const char* name) {
    const NameIndex& index = name_index();
    auto it = index.find(name);
    return it == index.end() ? nullptr : *it;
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
    Machine* m = indexed_machine(name);
    if (m) {
        m->get_ref(nullptr);   // as the tree's look-up takes it
    } else {
        BT_Path::Cursor_t cursor(0, 5);
        m = machineNamePath.do_find(cursor, const_cast<char*>(name));
    }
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
        name_index().insert(m);
        m->listed_.store(true, std::memory_order_release);
        table_changes.fetch_add(1, std::memory_order_release);
        m->get_ref(__PRETTY_FUNCTION__);
    }
    MachineSync.v();
    return m;
}

uint64_t Machine::table_generation() { return table_changes.load(std::memory_order_acquire); }

int Machine::nameCompare(const char* a, const char* b) { return same_host_name(a, b) ? 0 : 1; }

namespace {
void release_from_table(Machine* m, void*, void*) { m->rel_ref(nullptr); }
}  // namespace

void Machine::clear_machine_table() {
    MachineSync.p();
    BT_Path::Cursor_t cursor(0, 5);
    // Releasing first: the table's reference may be the last one.
    SimpleVector<Machine*> held(0, 16);
    for (Machine* m = machineNamePath.first(cursor); m; m = machineNamePath.next(cursor)) {
        m->listed_.store(false, std::memory_order_release);
        held.insert(m);
    }
    machineNamePath.do_destroy(cursor);
    name_index().clear();
    table_changes.fetch_add(1, std::memory_order_release);
    for (int i = 0; i < held.size(); ++i) release_from_table(held[i], nullptr, nullptr);
    MachineSync.v();
}
