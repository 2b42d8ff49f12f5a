#include "util/BTree.h"

#include <algorithm>
#include <atomic>

#include "util/Printer.h"

namespace {

using CList = BTree::CList;
using PList = BT_Path::PList;
using Cursor = BT_Path::Cursor_t;

// A leaf's entry is the element itself; an inner node's entry is a CList.
// Either node is handed around as a CList* (the type of CList::sublist and
// of the cursor's records) and converted back to its entries here only.
using LeafEntry = void*;

void* firstElement(LeafEntry entry) { return entry; }
void* firstElement(const CList& entry) { return entry.data; }

template <class Entry>
Entry* entriesOf(CList* node) {
    return reinterpret_cast<Entry*>(node);
}

template <class Entry>
CList* handleOf(Entry* entries) {
    return reinterpret_cast<CList*>(entries);
}

template <class Entry>
Entry* newNode(int width) {
    return new Entry[width];
}

bool isLeafLevel(const BTree& t, int level) { return level == t.depth; }

void* firstOfNode(const BTree& t, int level, CList* node) {
    return isLeafLevel(t, level) ? entriesOf<LeafEntry>(node)[0] : entriesOf<CList>(node)[0].data;
}

void deleteNode(const BTree& t, int level, CList* node) {
    if (isLeafLevel(t, level))
        delete[] entriesOf<LeafEntry>(node);
    else
        delete[] entriesOf<CList>(node);
}

void freeNode(CList* node, int n, int levelsBelow) {
    if (levelsBelow == 0) {
        delete[] entriesOf<LeafEntry>(node);
        return;
    }
    CList* entries = entriesOf<CList>(node);
    for (int i = 0; i < n; ++i) freeNode(entries[i].sublist, entries[i].count, levelsBelow - 1);
    delete[] entries;
}

void visitLeaves(CList* node, int n, int levelsBelow, BTree::LeafVisit visit, void* context) {
    if (levelsBelow == 0) {
        visit(entriesOf<LeafEntry>(node), n, context);
        return;
    }
    CList* entries = entriesOf<CList>(node);
    for (int i = 0; i < n; ++i) visitLeaves(entries[i].sublist, entries[i].count, levelsBelow - 1, visit, context);
}

template <class Entry>
void insertEntry(Entry* node, int n, int at, const Entry& entry) {
    std::copy_backward(node + at, node + n, node + n + 1);
    node[at] = entry;
}

template <class Entry>
void removeEntry(Entry* node, int n, int at) {
    std::copy(node + at + 1, node + n, node + at);
}

bool positioned(const BTree& t, const Cursor& c) { return t.depth >= 0 && c.size() == t.depth + 1; }

bool atGap(const PList& leaf) { return leaf.lvl_id < 0; }

int positionOf(const PList& leaf) { return leaf.lvl_id < 0 ? ~leaf.lvl_id : leaf.lvl_id; }

void* elementAt(const PList& leaf) { return entriesOf<LeafEntry>(leaf.lvl_clist)[leaf.lvl_id]; }

// First index of the node whose element does not order before the key.
template <class Entry>
int lowerBound(const Entry* node, int n, void* key, BTree::CompareFn compare) {
    int lo = 0;
    int hi = n;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (compare(firstElement(node[mid]), key) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Fills the cursor from `level` down, starting at `node` (n entries) and
// always taking its first or its last entry.
void descend(const BTree& t, Cursor& c, int level, CList* node, int n, bool last) {
    for (;; ++level) {
        const int id = last ? n - 1 : 0;
        c[level] = PList{node, n, id};
        if (isLeafLevel(t, level)) return;
        const CList& entry = entriesOf<CList>(node)[id];
        node = entry.sublist;
        n = entry.count;
    }
}

// Moves a cursor standing on an element to the following element; false
// (cursor unchanged) at the last one.
bool stepForward(const BTree& t, Cursor& c) {
    int level = t.depth;
    while (level >= 0 && c[level].lvl_id + 1 >= c[level].lvl_count) --level;
    if (level < 0) return false;
    PList& at = c[level];
    ++at.lvl_id;
    if (level < t.depth) {
        const CList& entry = entriesOf<CList>(at.lvl_clist)[at.lvl_id];
        descend(t, c, level + 1, entry.sublist, entry.count, false);
    }
    return true;
}

bool stepBackward(const BTree& t, Cursor& c) {
    int level = t.depth;
    while (level >= 0 && c[level].lvl_id == 0) --level;
    if (level < 0) return false;
    PList& at = c[level];
    --at.lvl_id;
    if (level < t.depth) {
        const CList& entry = entriesOf<CList>(at.lvl_clist)[at.lvl_id];
        descend(t, c, level + 1, entry.sublist, entry.count, true);
    }
    return true;
}

void* locateEnd(const BTree& t, Cursor& c, bool last) {
    if (t.depth < 0) {
        c.resize(0);
        return nullptr;
    }
    c.resize(t.depth + 1);
    descend(t, c, 0, t.top.sublist, t.top.count, last);
    return elementAt(c[t.depth]);
}

// True when the cursor's insertion point is past the tree's last element.
bool atTreeEnd(const BTree& t, const Cursor& c) {
    for (int level = 0; level < t.depth; ++level)
        if (c[level].lvl_id != c[level].lvl_count - 1) return false;
    return positionOf(c[t.depth]) == c[t.depth].lvl_count;
}

// One level's part of an insertion: the node with its entry count after it,
// the sibling a split made (or null), and where the entry leading to the new
// element ended up.
struct Placed {
    CList* node;
    int n;
    CList* sibling;
    int siblingCount;
    bool targetInSibling;
    int target;  // index in the node or, when targetInSibling, in the sibling
};

// Puts `pending` at `at` of a node of n entries. A full node splits: in half,
// or, when `startNew`, by keeping all its entries and giving the new one a
// sibling of its own (only ever for an append past the tree's last element).
template <class Entry>
Placed placeEntry(const BTree& t, Entry* node, int n, int at, const Entry& pending, int target, bool startNew) {
    Placed placed{handleOf(node), n, nullptr, 0, false, target};
    if (n < t.width) {
        insertEntry(node, n, at, pending);
        placed.n = n + 1;
        return placed;
    }
    Entry* sibling = newNode<Entry>(t.width);
    const int keep = startNew ? n : t.old_count;
    std::copy(node + keep, node + n, sibling);
    int siblingCount = n - keep;
    n = keep;
    if (!startNew && at <= n) {
        insertEntry(node, n, at, pending);
        ++n;
    } else {
        insertEntry(sibling, siblingCount, at - n, pending);
        ++siblingCount;
    }
    placed.n = n;
    placed.sibling = handleOf(sibling);
    placed.siblingCount = siblingCount;
    if (target >= n) {
        placed.targetInSibling = true;
        placed.target = target - n;
    }
    return placed;
}

// Brings a node left with fewer than width / 2 entries (n, entry pi of the
// parent's parentCount) back up by taking an entry from a sibling that can
// spare one, or else merges it with a sibling. `target` follows the cursor's
// entry; `node` becomes the left sibling when the node merged into it, and
// `upTarget` then its index. Answers the parent's entry that a merge removed,
// or -1.
template <class Entry>
int refill(const BTree& t, CList*& node, int& n, int& target, CList* parent, int pi, int parentCount, int& upTarget) {
    const int minFill = t.new_count;
    Entry* entries = entriesOf<Entry>(node);
    if (pi > 0 && parent[pi - 1].count > minFill) {
        CList& left = parent[pi - 1];
        insertEntry(entries, n, 0, entriesOf<Entry>(left.sublist)[left.count - 1]);
        ++n;
        --left.count;
        ++target;
        return -1;
    }
    if (pi + 1 < parentCount && parent[pi + 1].count > minFill) {
        CList& right = parent[pi + 1];
        Entry* rightEntries = entriesOf<Entry>(right.sublist);
        entries[n++] = rightEntries[0];
        removeEntry(rightEntries, right.count, 0);
        --right.count;
        right.data = firstElement(rightEntries[0]);
        return -1;
    }
    if (pi > 0) {
        CList& left = parent[pi - 1];
        Entry* leftEntries = entriesOf<Entry>(left.sublist);
        std::copy(entries, entries + n, leftEntries + left.count);
        target += left.count;
        left.count += n;
        delete[] entries;
        node = left.sublist;
        n = left.count;
        upTarget = pi - 1;
        return pi;
    }
    CList& right = parent[pi + 1];
    Entry* rightEntries = entriesOf<Entry>(right.sublist);
    std::copy(rightEntries, rightEntries + right.count, entries + n);
    n += right.count;
    delete[] rightEntries;
    return pi + 1;
}

// Trees change on many threads at once, each under its own holder's lock.
std::atomic<uint64_t> g_last_stamp{0};

}  // namespace

BTree::BTree(int width, CompareFn compare)
    : width(width),
      depth(-1),
      count(0),
      top(),
      new_count(width / 2),
      old_count(width - width / 2),
      compare_values(compare),
      stamp(0) {
    if (width < 4) cvexcept("BTree width %d is below 4", width);
    changed();
}

BTree::~BTree() { destroy(); }

void BTree::changed() { stamp = g_last_stamp.fetch_add(1, std::memory_order_relaxed) + 1; }

void BTree::forEachLeaf(LeafVisit visit, void* context) const {
    if (depth >= 0) visitLeaves(top.sublist, top.count, depth, visit, context);
}

void BTree::destroy() {
    changed();
    if (depth >= 0) freeNode(top.sublist, top.count, depth);
    depth = -1;
    count = 0;
    top = CList{};
}

BT_Path::BT_Path(BTree* tree) : depth(-1), tree(tree), _current_level(0, 5) {}

void* BT_Path::locate_first(Cursor_t& cursor) { return locateEnd(*tree, cursor, false); }

void* BT_Path::locate_last(Cursor_t& cursor) { return locateEnd(*tree, cursor, true); }

void* BT_Path::locate_next(Cursor_t& cursor) {
    const BTree& t = *tree;
    if (!positioned(t, cursor)) return nullptr;
    PList& leaf = cursor[t.depth];
    if (atGap(leaf)) {
        const int pos = ~leaf.lvl_id;
        if (pos < leaf.lvl_count) {
            leaf.lvl_id = pos;
            return elementAt(leaf);
        }
        leaf.lvl_id = leaf.lvl_count - 1;
    }
    if (!stepForward(t, cursor)) {
        leaf.lvl_id = ~leaf.lvl_count;
        return nullptr;
    }
    return elementAt(cursor[t.depth]);
}

void* BT_Path::locate_previous(Cursor_t& cursor) {
    const BTree& t = *tree;
    if (!positioned(t, cursor)) return nullptr;
    PList& leaf = cursor[t.depth];
    if (atGap(leaf)) {
        const int pos = ~leaf.lvl_id;
        if (pos > 0) {
            leaf.lvl_id = pos - 1;
            return elementAt(leaf);
        }
        leaf.lvl_id = 0;
    }
    if (!stepBackward(t, cursor)) {
        leaf.lvl_id = ~0;
        return nullptr;
    }
    return elementAt(cursor[t.depth]);
}

void* BT_Path::locate_value(Cursor_t& cursor, void* key, BTree::CompareFn compare) {
    const BTree& t = *tree;
    if (!compare) compare = t.compare_values;
    if (t.depth < 0) {
        cursor.resize(0);
        return nullptr;
    }
    cursor.resize(t.depth + 1);
    CList* node = t.top.sublist;
    int n = t.top.count;
    // Above the leaves take the last child whose first element orders before
    // the key: the first element equal to the key is in it or starts the
    // next leaf.
    for (int level = 0; level < t.depth; ++level) {
        const CList* entries = entriesOf<CList>(node);
        const int below = lowerBound(entries, n, key, compare);
        const int id = below > 0 ? below - 1 : 0;
        cursor[level] = PList{node, n, id};
        n = entries[id].count;
        node = entries[id].sublist;
    }
    const LeafEntry* elements = entriesOf<LeafEntry>(node);
    const int at = lowerBound(elements, n, key, compare);
    PList& leaf = cursor[t.depth];
    if (at < n) {
        leaf = PList{node, n, at};
        if (compare(elements[at], key) == 0) return elements[at];
        leaf.lvl_id = ~at;
        return nullptr;
    }
    leaf = PList{node, n, n - 1};
    if (!stepForward(t, cursor)) {
        leaf.lvl_id = ~n;
        return nullptr;
    }
    PList& next = cursor[t.depth];
    void* element = elementAt(next);
    if (compare(element, key) == 0) return element;
    next.lvl_id = ~next.lvl_id;
    return nullptr;
}

int BT_Path::insert_element(Cursor_t& cursor, void* element) {
    BTree& t = *tree;
    t.changed();
    if (t.depth < 0) {
        LeafEntry* leaf = newNode<LeafEntry>(t.width);
        leaf[0] = element;
        t.top = CList{element, handleOf(leaf), 1};
        t.depth = 0;
        t.count = 1;
        cursor.resize(1);
        cursor[0] = PList{t.top.sublist, 1, 0};
        return 1;
    }
    if (!positioned(t, cursor)) locate_value(cursor, element, nullptr);

    // Bottom up: put the pending entry at `at` of the level's node, splitting
    // a full node; `target` is the index, in the level's entries after the
    // insertion, of the entry leading to the new element.
    CList pending{element, nullptr, 0};
    int at = positionOf(cursor[t.depth]);
    int target = at;
    bool hasPending = true;
    const bool append = atTreeEnd(t, cursor);
    for (int level = t.depth; level >= 0; --level) {
        const PList here = cursor[level];
        Placed placed{here.lvl_clist, here.lvl_count, nullptr, 0, false, target};
        if (isLeafLevel(t, level))
            placed = placeEntry<LeafEntry>(t, entriesOf<LeafEntry>(here.lvl_clist), here.lvl_count, at, element, target,
                                           append);
        else if (hasPending)
            placed = placeEntry<CList>(t, entriesOf<CList>(here.lvl_clist), here.lvl_count, at, pending, target, false);
        cursor[level] = placed.targetInSibling ? PList{placed.sibling, placed.siblingCount, placed.target}
                                               : PList{placed.node, placed.n, placed.target};
        void* nodeFirst = firstOfNode(t, level, placed.node);

        if (level == 0) {
            if (!placed.sibling) {
                t.top = CList{nodeFirst, placed.node, placed.n};
                break;
            }
            CList* root = newNode<CList>(t.width);
            root[0] = CList{nodeFirst, placed.node, placed.n};
            root[1] = CList{firstOfNode(t, level, placed.sibling), placed.sibling, placed.siblingCount};
            t.top = CList{root[0].data, root, 2};
            ++t.depth;
            cursor.resize(t.depth + 1);
            for (int k = t.depth; k > 0; --k) cursor[k] = cursor[k - 1];
            cursor[0] = PList{root, 2, placed.targetInSibling ? 1 : 0};
            break;
        }
        PList& up = cursor[level - 1];
        CList& mine = entriesOf<CList>(up.lvl_clist)[up.lvl_id];
        mine.data = nodeFirst;
        mine.count = placed.n;
        hasPending = placed.sibling != nullptr;
        if (hasPending) {
            pending = CList{firstOfNode(t, level, placed.sibling), placed.sibling, placed.siblingCount};
            at = up.lvl_id + 1;
        }
        target = up.lvl_id + (placed.targetInSibling ? 1 : 0);
    }
    ++t.count;
    return 1;
}

int BT_Path::delete_element(Cursor_t& cursor) {
    BTree& t = *tree;
    if (!positioned(t, cursor) || atGap(cursor[t.depth])) return 0;
    t.changed();

    // Bottom up: remove entry `removed` of the level's node, then refill an
    // underfull node from a sibling or merge it with one (which removes an
    // entry one level up). `target` is the leaf's gap, and above it the
    // entry leading to the leaf holding the gap.
    int removed = cursor[t.depth].lvl_id;
    int target = removed;
    bool hasPending = true;
    for (int level = t.depth; level >= 0; --level) {
        const bool leaf = isLeafLevel(t, level);
        CList* node = cursor[level].lvl_clist;
        int n = cursor[level].lvl_count;
        if (hasPending) {
            if (leaf)
                removeEntry(entriesOf<LeafEntry>(node), n, removed);
            else
                removeEntry(entriesOf<CList>(node), n, removed);
            --n;
            if (target > removed) --target;
        }
        hasPending = false;
        if (level == 0) {
            cursor[0] = PList{node, n, leaf ? ~target : target};
            break;
        }
        const PList up = cursor[level - 1];
        CList* parent = entriesOf<CList>(up.lvl_clist);
        const int pi = up.lvl_id;
        int upTarget = pi;
        if (n < t.new_count) {
            const int merged = leaf ? refill<LeafEntry>(t, node, n, target, parent, pi, up.lvl_count, upTarget)
                                    : refill<CList>(t, node, n, target, parent, pi, up.lvl_count, upTarget);
            if (merged >= 0) {
                hasPending = true;
                removed = merged;
            }
        }
        cursor[level] = PList{node, n, leaf ? ~target : target};
        if (!(hasPending && removed == pi)) {
            parent[pi].data = firstOfNode(t, level, node);
            parent[pi].count = n;
        }
        target = upTarget;
    }
    --t.count;

    CList* root = cursor[0].lvl_clist;
    int rootCount = cursor[0].lvl_count;
    if (rootCount == 0) {
        deleteNode(t, 0, root);
        t.depth = -1;
        t.top = CList{};
        cursor.resize(0);
        return 1;
    }
    while (t.depth > 0 && rootCount == 1) {
        CList* child = root[0].sublist;
        rootCount = root[0].count;
        delete[] root;
        root = child;
        --t.depth;
        for (int k = 0; k <= t.depth; ++k) cursor[k] = cursor[k + 1];
        cursor.resize(t.depth + 1);
    }
    t.top = CList{firstOfNode(t, 0, root), root, rootCount};
    return 1;
}

void BT_Path::syncDepth() { depth = positioned(*tree, _current_level) ? tree->depth : -1; }

void* BT_Path::locate_first() {
    void* found = locate_first(_current_level);
    syncDepth();
    return found;
}

void* BT_Path::locate_last() {
    void* found = locate_last(_current_level);
    syncDepth();
    return found;
}

void* BT_Path::locate_next() {
    void* found = locate_next(_current_level);
    syncDepth();
    return found;
}

void* BT_Path::locate_previous() {
    void* found = locate_previous(_current_level);
    syncDepth();
    return found;
}

void* BT_Path::locate_value(void* key, BTree::CompareFn compare) {
    void* found = locate_value(_current_level, key, compare);
    syncDepth();
    return found;
}

int BT_Path::insert_element(void* element) {
    const int done = insert_element(_current_level, element);
    syncDepth();
    return done;
}

int BT_Path::delete_element() {
    const int done = delete_element(_current_level);
    syncDepth();
    return done;
}
