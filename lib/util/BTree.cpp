#include "util/BTree.h"

#include <algorithm>

#include "util/Printer.h"

namespace {

using CList = BTree::CList;
using PList = BT_Path::PList;
using Cursor = BT_Path::Cursor_t;

CList* newNode(int width) { return new CList[width]; }

void freeNode(CList* node, int n, int levelsBelow) {
    if (levelsBelow > 0)
        for (int i = 0; i < n; ++i) freeNode(node[i].sublist, node[i].count, levelsBelow - 1);
    delete[] node;
}

void insertEntry(CList* node, int n, int at, const CList& entry) {
    std::copy_backward(node + at, node + n, node + n + 1);
    node[at] = entry;
}

void removeEntry(CList* node, int n, int at) { std::copy(node + at + 1, node + n, node + at); }

bool positioned(const BTree& t, const Cursor& c) { return t.depth >= 0 && c.size() == t.depth + 1; }

bool atGap(const PList& leaf) { return leaf.lvl_id < 0; }

int positionOf(const PList& leaf) { return leaf.lvl_id < 0 ? ~leaf.lvl_id : leaf.lvl_id; }

void* elementAt(PList& leaf) { return leaf.lvl_clist[leaf.lvl_id].data; }

// First index of the node whose element does not order before the key.
int lowerBound(const CList* node, int n, void* key, BTree::CompareFn compare) {
    int lo = 0;
    int hi = n;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (compare(node[mid].data, key) < 0)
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
        if (level == t.depth) return;
        const CList& entry = node[id];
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
        const CList& entry = at.lvl_clist[at.lvl_id];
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
        const CList& entry = at.lvl_clist[at.lvl_id];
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

}  // namespace

BTree::BTree(int width, CompareFn compare)
    : width(width),
      depth(-1),
      count(0),
      top(),
      new_count(width / 2),
      old_count(width - width / 2),
      compare_values(compare) {
    if (width < 4) cvexcept("BTree width %d is below 4", width);
}

BTree::~BTree() { destroy(); }

void BTree::destroy() {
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
        const int below = lowerBound(node, n, key, compare);
        const int id = below > 0 ? below - 1 : 0;
        cursor[level] = PList{node, n, id};
        n = node[id].count;
        node = node[id].sublist;
    }
    const int at = lowerBound(node, n, key, compare);
    PList& leaf = cursor[t.depth];
    if (at < n) {
        leaf = PList{node, n, at};
        if (compare(node[at].data, key) == 0) return node[at].data;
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
    if (t.depth < 0) {
        CList* node = newNode(t.width);
        node[0].data = element;
        t.top = CList{element, node, 1};
        t.depth = 0;
        t.count = 1;
        cursor.resize(1);
        cursor[0] = PList{node, 1, 0};
        return 1;
    }
    if (!positioned(t, cursor)) locate_value(cursor, element, nullptr);

    // Bottom up: put `pending` at `at` of the level's node, splitting a full
    // node; `target` is the index, in the level's entries after the
    // insertion, of the entry leading to the new element.
    CList pending{element, nullptr, 0};
    int at = positionOf(cursor[t.depth]);
    int target = at;
    bool hasPending = true;
    for (int level = t.depth; level >= 0; --level) {
        CList* node = cursor[level].lvl_clist;
        int n = cursor[level].lvl_count;
        CList* sibling = nullptr;
        int siblingCount = 0;
        CList* targetNode = node;
        if (hasPending) {
            if (n < t.width) {
                insertEntry(node, n, at, pending);
                ++n;
            } else {
                sibling = newNode(t.width);
                std::copy(node + t.old_count, node + n, sibling);
                n = t.old_count;
                siblingCount = t.new_count;
                if (at <= n) {
                    insertEntry(node, n, at, pending);
                    ++n;
                } else {
                    insertEntry(sibling, siblingCount, at - n, pending);
                    ++siblingCount;
                }
                if (target >= n) {
                    targetNode = sibling;
                    target -= n;
                }
            }
        }
        cursor[level] = PList{targetNode, targetNode == node ? n : siblingCount, target};

        if (level == 0) {
            if (!sibling) {
                t.top = CList{node[0].data, node, n};
                break;
            }
            CList* root = newNode(t.width);
            root[0] = CList{node[0].data, node, n};
            root[1] = CList{sibling[0].data, sibling, siblingCount};
            t.top = CList{root[0].data, root, 2};
            ++t.depth;
            cursor.resize(t.depth + 1);
            for (int k = t.depth; k > 0; --k) cursor[k] = cursor[k - 1];
            cursor[0] = PList{root, 2, targetNode == sibling ? 1 : 0};
            break;
        }
        PList& up = cursor[level - 1];
        CList& mine = up.lvl_clist[up.lvl_id];
        mine.data = node[0].data;
        mine.count = n;
        hasPending = sibling != nullptr;
        if (hasPending) {
            pending = CList{sibling[0].data, sibling, siblingCount};
            at = up.lvl_id + 1;
        }
        target = up.lvl_id + (targetNode == sibling ? 1 : 0);
    }
    ++t.count;
    return 1;
}

int BT_Path::delete_element(Cursor_t& cursor) {
    BTree& t = *tree;
    if (!positioned(t, cursor) || atGap(cursor[t.depth])) return 0;
    const int minFill = t.new_count;

    // Bottom up: remove entry `removed` of the level's node, then refill an
    // underfull node from a sibling or merge it with one (which removes an
    // entry one level up). `target` is the leaf's gap, and above it the
    // entry leading to the leaf holding the gap.
    int removed = cursor[t.depth].lvl_id;
    int target = removed;
    bool hasPending = true;
    for (int level = t.depth; level >= 0; --level) {
        CList* node = cursor[level].lvl_clist;
        int n = cursor[level].lvl_count;
        if (hasPending) {
            removeEntry(node, n, removed);
            --n;
            if (target > removed) --target;
        }
        hasPending = false;
        if (level == 0) {
            cursor[0] = PList{node, n, t.depth == 0 ? ~target : target};
            break;
        }
        const PList up = cursor[level - 1];
        CList* parent = up.lvl_clist;
        const int pi = up.lvl_id;
        int upTarget = pi;
        if (n < minFill) {
            if (pi > 0 && parent[pi - 1].count > minFill) {
                CList& left = parent[pi - 1];
                insertEntry(node, n, 0, left.sublist[left.count - 1]);
                ++n;
                --left.count;
                ++target;
            } else if (pi + 1 < up.lvl_count && parent[pi + 1].count > minFill) {
                CList& right = parent[pi + 1];
                node[n++] = right.sublist[0];
                removeEntry(right.sublist, right.count, 0);
                --right.count;
                right.data = right.sublist[0].data;
            } else if (pi > 0) {
                CList& left = parent[pi - 1];
                std::copy(node, node + n, left.sublist + left.count);
                target += left.count;
                left.count += n;
                delete[] node;
                node = left.sublist;
                n = left.count;
                hasPending = true;
                removed = pi;
                upTarget = pi - 1;
            } else {
                CList& right = parent[pi + 1];
                std::copy(right.sublist, right.sublist + right.count, node + n);
                n += right.count;
                delete[] right.sublist;
                hasPending = true;
                removed = pi + 1;
            }
        }
        cursor[level] = PList{node, n, level == t.depth ? ~target : target};
        if (!(hasPending && removed == pi)) {
            parent[pi].data = node[0].data;
            parent[pi].count = n;
        }
        target = upTarget;
    }
    --t.count;

    CList* root = cursor[0].lvl_clist;
    int rootCount = cursor[0].lvl_count;
    if (rootCount == 0) {
        delete[] root;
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
    t.top = CList{root[0].data, root, rootCount};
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
