#ifndef CV_THREAD_BTREEMANAGER_H
#define CV_THREAD_BTREEMANAGER_H

#include <cstdint>
#include <cstdio>
#include <new>
#include <type_traits>
#include <vector>

#include "thread/BTreePath.h"
#include "thread/LockTrace.h"
#include "thread/Semaphore.h"
#include "util/BTree.h"
#include "util/Printer.h"
#include "util/string.h"

// Elements that count references: the set holds one on each element while it
// is in the set, and every lookup hands the caller a further one.
template <class T>
concept BTreeCounted = requires(T* e) {
    e->get_ref(static_cast<const char*>(nullptr));
    e->rel_ref(static_cast<const char*>(nullptr));
};

// What scan without a callback logs for each element. An element type picks
// its form by specialising btree_scan_log after its definition, e.g.
//   template <> inline constexpr BTreeScanLog btree_scan_log<cmStep> = BTreeScanLog::STEP_ID;
enum class BTreeScanLog {
    NONE,
    STEP_ID,     // "\t\t\tFound step %s\n" with the element's id()
    CLASS_NAME,  // "\t\tClass %s\n" with the element's name
    // "\t\tmachine %s   priority=%f   loadavg=%f" with the machine's name,
    // machprio and load average, read under the machine's lock shared
    MACHINE_PRIO,
};
template <class T>
inline constexpr BTreeScanLog btree_scan_log = BTreeScanLog::NONE;

inline const char* btreeText(const char* text) { return text; }
inline const char* btreeText(const string& text) { return text.data(); }

// An ordered set of T pointers in a B-tree, guarded by one read/write lock,
// with a shared cursor for the holder of the lock and cursors of their own
// for concurrent readers. K is the key type of lookups: T itself when the
// comparator orders element against element, string for ids, char for names.
//
// The set holds at most one element per key. The operations without the do_
// prefix take `lock` (write when they use the shared cursor, read on a
// caller's cursor); the do_ forms, first and next take nothing: the caller
// holds `lock`, and code that needs several steps under one hold takes
// `lock` itself.
//
// destroy and the destructor release NO element references: a holder that
// empties or drops a manager that still holds counted elements must release
// their references itself first (for example by a scan that calls rel_ref).
template <class T, class K>
class BTreeManager {
public:
    using Cursor_t = BT_Path::Cursor_t;
    using ScanFn = void (*)(T* element, void* a, void* b);
    static constexpr int kDefaultWidth = 64;

    explicit BTreeManager(BTree::CompareFn compare, int width = kDefaultWidth)
        : lock(1, 0, Semaphore::SEM_DEFAULT), Path(&List), List(width, compare) {}
    BTreeManager(const BTreeManager&) = delete;
    BTreeManager& operator=(const BTreeManager&) = delete;

    // 1 when added (the set takes a reference), 0 when an element with an
    // equal key is present (e is left untouched). Where K is T a null key
    // means the element itself.
    int enqueue(T* e, K* key = nullptr) {
        lock.p();
        const int added = do_enqueue(e, key);
        lock.v();
        return added;
    }
    // 1 when removed (the set's reference is released), 0 when absent.
    int dequeue(K* key) {
        lock.p();
        const int removed = do_dequeue(key);
        lock.v();
        return removed;
    }
    // The element with a reference taken for the caller, or null.
    T* find(K* key) {
        lock.p();
        T* found = do_find(key);
        lock.v();
        return found;
    }
    T* find(Cursor_t& cursor, K* key) {
        lock.pr();
        T* found = do_find(cursor, key);
        lock.v();
        return found;
    }
    // The lookup for concurrent readers: read lock, private cursor.
    T* find_r(K* key) {
        Cursor_t cursor(0, 5);
        return find(cursor, key);
    }
    void scan(ScanFn fn = nullptr, void* a = nullptr, void* b = nullptr) {
        lock.p();
        do_scan(fn, a, b);
        lock.v();
    }
    void scan(Cursor_t& cursor, ScanFn fn = nullptr, void* a = nullptr, void* b = nullptr) {
        lock.pr();
        do_scan(cursor, fn, a, b);
        lock.v();
    }
    void destroy() {
        lock.p();
        do_destroy();
        lock.v();
    }

    int do_enqueue(T* e, K* key = nullptr) { return do_enqueue(sharedCursor(), e, key); }
    int do_enqueue(Cursor_t& cursor, T* e, K* key = nullptr) {
        if (Path.locate_value(cursor, keyFor(e, key))) return 0;
        Path.insert_element(cursor, e);
        if constexpr (BTreeCounted<T>) e->get_ref(nullptr);
        return 1;
    }

    int do_dequeue(K* key) { return do_dequeue(sharedCursor(), key); }
    int do_dequeue(Cursor_t& cursor, K* key) {
        T* e = Path.locate_value(cursor, key);
        if (!e) return 0;
        Path.delete_element(cursor);
        if constexpr (BTreeCounted<T>) e->rel_ref(nullptr);
        return 1;
    }

    T* do_find(K* key) { return do_find(sharedCursor(), key); }
    T* do_find(Cursor_t& cursor, K* key) {
        T* e = Path.locate_value(cursor, key);
        if constexpr (BTreeCounted<T>)
            if (e) e->get_ref(nullptr);
        return e;
    }

    // Find or create, for sets whose element can be built from its key (class
    // records): a missing key gets a new element, without reference counting.
    T* do_get(K* key)
        requires(std::is_constructible_v<T, K*> && !BTreeCounted<T>)
    {
        return do_get(sharedCursor(), key);
    }
    T* do_get(Cursor_t& cursor, K* key)
        requires(std::is_constructible_v<T, K*> && !BTreeCounted<T>)
    {
        if (T* e = Path.locate_value(cursor, key)) return e;
        T* e = new (std::nothrow) T(key);
        if (!e) {
            char text[100];
            snprintf(text, sizeof text, "No storage for creation of ClassRec %s", keyText(key));
            cvexcept_at("lib/util/BTreeManager", __LINE__, "%s", text);
        }
        Path.insert_element(cursor, e);
        return e;
    }
    // Get for counted sets whose element cannot be made from its key (jobs):
    // the element with a reference taken; a missing key is a broken
    // invariant of the caller and ends the process.
    T* do_get(K* key)
        requires BTreeCounted<T>
    {
        return do_get(sharedCursor(), key);
    }
    T* do_get(Cursor_t& cursor, K* key)
        requires BTreeCounted<T>
    {
        if (T* e = do_find(cursor, key)) return e;
        char text[100];
        snprintf(text, sizeof text, "Invalid use of get function for cmJob %s", keyText(key));
        dprintfx(D_ALWAYS, "%s.\n", text);
        cvexcept_at("lib/util/BTreeManager", __LINE__, "%s", text);
    }

    void do_scan(ScanFn fn = nullptr, void* a = nullptr, void* b = nullptr) { do_scan(sharedCursor(), fn, a, b); }
    void do_scan(Cursor_t& cursor, ScanFn fn = nullptr, void* a = nullptr, void* b = nullptr) {
        for (T* e = Path.locate_first(cursor); e; e = Path.locate_next(cursor)) {
            if (fn)
                fn(e, a, b);
            else
                logScanned(e);
        }
    }

    void do_destroy() { Path.destroy(); }
    void do_destroy(Cursor_t& cursor) {
        Path.destroy();
        cursor.resize(0);
    }

    T* first() { return Path.locate_first(); }
    T* next() { return Path.locate_next(); }
    T* first(Cursor_t& cursor) { return Path.locate_first(cursor); }
    T* next(Cursor_t& cursor) { return Path.locate_next(cursor); }
    // The element before the cursor's, moving the cursor there.
    T* previous(Cursor_t& cursor) { return Path.locate_previous(cursor); }

    // Appends the elements to `out` in the order a walk from first()
    // answers them, leaf by leaf; the caller holds `lock`.
    void appendInOrder(std::vector<T*>& out) const {
        List.forEachLeaf(
            [](void* const* elements, int n, void* context) {
                auto& into = *static_cast<std::vector<T*>*>(context);
                for (int i = 0; i < n; ++i) into.push_back(static_cast<T*>(elements[i]));
            },
            &out);
    }

    int count() const { return static_cast<int>(List.count); }
    // The tree's change stamp (BTree::stamp), read under `lock`.
    uint64_t stamp() const { return List.stamp; }

    Semaphore lock;

private:
    Cursor_t& sharedCursor() { return Path.getCurrentLevel(); }

    static K* keyFor(T* e, K* key) {
        if constexpr (std::is_same_v<T, K>) {
            return key ? key : e;
        } else {
            // The comparator reads the key as a K: handing it the element
            // would compare garbage, so a missing key is the caller's bug.
            if (!key) cvexcept_at("lib/util/BTreeManager", __LINE__, "BTreeManager::enqueue without a key");
            return key;
        }
    }

    static const char* keyText(K* key) {
        if constexpr (std::is_same_v<K, char>)
            return key;
        else
            return btreeText(*key);
    }

    static void logScanned(T* e) {
        if constexpr (btree_scan_log<T> == BTreeScanLog::STEP_ID)
            dprintfx(D_ALWAYS, "\t\t\tFound step %s\n", btreeText(e->id()));
        else if constexpr (btree_scan_log<T> == BTreeScanLog::CLASS_NAME)
            dprintfx(D_ALWAYS, "\t\tClass %s\n", btreeText(e->name));
        else if constexpr (btree_scan_log<T> == BTreeScanLog::MACHINE_PRIO)
            logMachine(e);
    }

    static void logMachine(T* m) {
        const char* name = btreeText(m->name);
        LOCK_TRACE(lockMachineRead, m->machine_lock(), name);
        dprintfx(D_ALWAYS, "\t\tmachine %s   priority=%f   loadavg=%f", name, static_cast<double>(m->machprio),
                 static_cast<double>(m->get_load_average()));
        LOCK_TRACE(unlockMachine, m->machine_lock(), name);
    }

    BTreePath<T, K> Path;
    BTree List;
};

#endif
