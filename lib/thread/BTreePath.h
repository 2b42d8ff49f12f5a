#ifndef CV_THREAD_BTREEPATH_H
#define CV_THREAD_BTREEPATH_H

#include <cstdint>

#include "thread/Semaphore.h"
#include "util/BTree.h"

// A typed cursor over a BTree of T pointers looked up by K keys. It places,
// finds, removes and walks elements without taking references and without
// taking any lock: its own `lock` is there for the holder of the path to
// guard it with. Each operation comes in a form on the path's own cursor and
// a form on a cursor the caller owns.
template <class T, class K>
class BTreePath : public BT_Path {
public:
    explicit BTreePath(BTree* tree) : BT_Path(tree), lock(*new Semaphore(1, 0, Semaphore::SEM_DEFAULT)), _lock(&lock) {}
    ~BTreePath() {
        delete _lock;
        _current_level.clear();
    }

    T* locate_first() { return static_cast<T*>(BT_Path::locate_first()); }
    T* locate_first(Cursor_t& cursor) { return static_cast<T*>(BT_Path::locate_first(cursor)); }
    T* locate_last() { return static_cast<T*>(BT_Path::locate_last()); }
    T* locate_last(Cursor_t& cursor) { return static_cast<T*>(BT_Path::locate_last(cursor)); }
    T* locate_next() { return static_cast<T*>(BT_Path::locate_next()); }
    T* locate_next(Cursor_t& cursor) { return static_cast<T*>(BT_Path::locate_next(cursor)); }
    T* locate_previous() { return static_cast<T*>(BT_Path::locate_previous()); }
    T* locate_previous(Cursor_t& cursor) { return static_cast<T*>(BT_Path::locate_previous(cursor)); }

    // The element equal to key, leaving the cursor on it or where the key
    // belongs; a null compare means the tree's own.
    T* locate_value(K* key, BTree::CompareFn compare = nullptr) {
        return static_cast<T*>(BT_Path::locate_value(keyOf(key), compare));
    }
    T* locate_value(Cursor_t& cursor, K* key, BTree::CompareFn compare = nullptr) {
        return static_cast<T*>(BT_Path::locate_value(cursor, keyOf(key), compare));
    }

    int insert_element(T* element) { return BT_Path::insert_element(element); }
    int insert_element(Cursor_t& cursor, T* element) { return BT_Path::insert_element(cursor, element); }
    int delete_element() { return BT_Path::delete_element(); }
    int delete_element(Cursor_t& cursor) { return BT_Path::delete_element(cursor); }

    int64_t size() const { return tree->count; }
    BTree* base_tree() { return tree; }
    Cursor_t& getCurrentLevel() { return _current_level; }

    // Discards every entry of the tree; the elements are not touched.
    void destroy() {
        tree->destroy();
        _current_level.resize(0);
        depth = -1;
    }

    Semaphore& lock;
    Semaphore* _lock;

private:
    static void* keyOf(K* key) { return const_cast<void*>(static_cast<const void*>(key)); }
};

#endif
