#ifndef CV_UTIL_BTREE_H
#define CV_UTIL_BTREE_H

#include <cstdint>

#include "util/SimpleVector.h"

// An ordered B-tree of untyped element pointers. A leaf holds its elements
// only; an inner entry points to a child and carries the child's first
// element, so a lookup compares elements only. Leaves are all at one depth;
// every node but the top one and the last leaf holds width / 2 to width
// entries (the last leaf at least one: an append past the last element that
// finds it full starts a new leaf, so a tree filled in order stays full).
class BTree {
public:
    // compare(element, key): negative, zero or positive as the element of the
    // tree orders before, equal to or after the key. The tree keeps its
    // elements in ascending order of this function.
    using CompareFn = int (*)(void* element, void* key);

    // One entry of an inner node: `sublist` is the child, `count` the number
    // of entries it holds, `data` its first element; `top` describes the top
    // node so. A leaf is an array of element pointers (void*[width]) that
    // `sublist` holds as a CList* and BTree.cpp alone converts back.
    struct CList {
        void* data = nullptr;
        CList* sublist = nullptr;
        int count = 0;
    };

    // width must be at least 4: with fewer entries a node could not give
    // one away to a sibling without emptying itself.
    BTree(int width, CompareFn compare);
    ~BTree();
    BTree(const BTree&) = delete;
    BTree& operator=(const BTree&) = delete;

    // Frees every node; the elements are not touched. The tree is empty
    // afterwards.
    void destroy();

    int width;
    int depth;      // inner levels above the leaves; -1 while empty
    int64_t count;  // number of elements
    CList top;
    int new_count;  // entries a full node hands to its sibling in a split in half
    int old_count;  // entries it keeps
    CompareFn compare_values;
    // Taken anew at the tree's making and at every insertion, deletion and
    // destroy, from a count shared by every tree of the process: two reads
    // that answer the same stamp saw the same tree with the same elements
    // in the same order, and no two trees ever show one stamp. A copy of
    // the elements is thus current while the stamp it was taken at is.
    uint64_t stamp;

    // Marks a change of the tree's elements (see stamp).
    void changed();

    // Hands each leaf's elements to `visit`, leaf after leaf from the first:
    // every element once, in the order a walk from locate_first answers
    // them. Needs no cursor and steps no level records, so a copy of a
    // whole tree costs a pass over its leaves.
    using LeafVisit = void (*)(void* const* elements, int count, void* context);
    void forEachLeaf(LeafVisit visit, void* context) const;
};

// A cursor walking a BTree. A cursor is a SimpleVector<PList> with one level
// record per level of the tree, top first; any such vector can be handed to
// the operations below, so concurrent readers can each walk with their own.
//
// A cursor stands either on an element or in the gap before a position of a
// leaf: a lookup that misses leaves it at the gap where the key belongs, and
// a deletion leaves it at the gap the element left, so that locate_next
// answers the element that followed and locate_previous the one before.
// insert_element puts its element into the gap (or before the element the
// cursor stands on) and leaves the cursor on it. The caller keeps the order:
// insert where a lookup of the new element left the cursor.
//
// A change made through one cursor makes every other cursor of the tree
// stale; position a cursor again (locate_*) before using it after that.
// Lookups and walks never change the tree, so any number of threads may run
// them at once on cursors of their own while nobody changes it.
class BT_Path {
public:
    struct PList {
        BTree::CList* lvl_clist = nullptr;  // the node at this level (or leaf)
        int lvl_count = 0;                  // number of entries of that node
        // index of the entry the cursor is on; in the leaf record a negative
        // value ~i marks the gap before position i
        int lvl_id = 0;
    };
    using Cursor_t = SimpleVector<PList>;

    explicit BT_Path(BTree* tree);
    BT_Path(const BT_Path&) = delete;
    BT_Path& operator=(const BT_Path&) = delete;

    // Positioning answers the element found, or null (at the ends the cursor
    // stays in the gap past the last or before the first element).
    void* locate_first(Cursor_t& cursor);
    void* locate_last(Cursor_t& cursor);
    void* locate_next(Cursor_t& cursor);
    void* locate_previous(Cursor_t& cursor);
    // The first element equal to key; a null compare means the tree's own.
    // Another compare must order the tree's elements the same way.
    void* locate_value(Cursor_t& cursor, void* key, BTree::CompareFn compare);
    // 1 when inserted; an unpositioned cursor is first positioned by a
    // lookup of the element itself.
    int insert_element(Cursor_t& cursor, void* element);
    // 1 when the element the cursor stands on was removed, 0 when the
    // cursor stands on none.
    int delete_element(Cursor_t& cursor);

    // The same on the path's own cursor; they keep `depth` up to date.
    void* locate_first();
    void* locate_last();
    void* locate_next();
    void* locate_previous();
    void* locate_value(void* key, BTree::CompareFn compare);
    int insert_element(void* element);
    int delete_element();

    int depth;  // depth of the tree at the own cursor's position; -1 before any
    BTree* tree;
    Cursor_t _current_level;

private:
    void syncDepth();
};

#endif
