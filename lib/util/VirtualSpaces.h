#ifndef CV_UTIL_VIRTUALSPACES_H
#define CV_UTIL_VIRTUALSPACES_H

#include <ctime>

#include "util/Vector.h"

// The backfill scheduler's time line: space 0 is now, every later space a
// future instant it plans for. Per-space data (the times here and the
// per-space amounts of every ResourceAmount) is stored by slot, and `vs_map`
// maps a space number to its slot, so inserting or removing a space only
// permutes `vs_map` and no stored amount ever moves.
//
// The scheduler reads and writes the fields directly as well as through the
// accessors; nothing here locks, the scheduler serialises access.
class VirtualSpaces {
public:
    VirtualSpaces();

    Vector<long> systemTimeAtVirtualSpace;  // time of each slot, seconds since the epoch
    Vector<int> vs_map;                     // space number -> slot
    Vector<int> free_vs_map_addr;           // stack of slots free for reuse
    int currentVirtualSpace;
    int lastInterferingVirtualSpace;
    // Spaces in use; entries of vs_map from here on are allocated but idle.
    int numberVirtualSpaces;

    int getCurrentVirtualSpace() const { return currentVirtualSpace; }
    void setCurrentVirtualSpace(int v) { currentVirtualSpace = v; }
    int getLastInterferingVirtualSpace() const { return lastInterferingVirtualSpace; }
    void setLastInterferingVirtualSpace(int v) { lastInterferingVirtualSpace = v; }
    int getNumberVirtualSpaces() const { return numberVirtualSpaces; }
    int getAllocatedVirtualSpaces() const { return vs_map.size(); }

    // Allocates map entries until there are n (the map never shrinks).
    void setNumberVirtualSpaces(int n) {
        while (vs_map.size() < n) push_back();
        numberVirtualSpaces = n;
    }

    // Appends one map entry: a reused slot from the free stack, else a new one.
    void push_back() {
        const int top = free_vs_map_addr.size() - 1;
        int slot = vs_map.size();
        if (top >= 0) {
            slot = free_vs_map_addr[top];
            free_vs_map_addr.resize(top);
        }
        vs_map[vs_map.size()] = slot;
        defineTimesUpTo(slot);
    }

    // A fresh time line holding space 0 alone, mapped to slot 0.
    void initialize() {
        vs_map.resize(0);
        free_vs_map_addr.resize(0);
        setNumberVirtualSpaces(1);
    }

    // The slot of space v, or -1 for a space the map has no entry for
    // (reading does not extend the map: new entries would hold no slot).
    int vsMap(int v) { return v < vs_map.size() ? vs_map[v] : -1; }
    // Writing past the end first gives the skipped spaces slots of their own.
    void vsMap(int v, int slot) {
        while (vs_map.size() < v) push_back();
        vs_map[v] = slot;
        defineTimesUpTo(slot);
    }
    void vsSwap(int a, int b) {
        const int slot = vs_map[a];
        vs_map[a] = vs_map[b];
        vs_map[b] = slot;
    }

    long getTimeAtVirtualSpace(int v) { return systemTimeAtVirtualSpace[mappedSlot(v)]; }
    void setTimeAtVirtualSpace(int v, long t) { systemTimeAtVirtualSpace[mappedSlot(v)] = t; }
    long getTimeAtCurrentVirtualSpace() { return getTimeAtVirtualSpace(currentVirtualSpace); }
    void setTimeAtCurrentVirtualSpace(long t) { setTimeAtVirtualSpace(currentVirtualSpace, t); }

    // The last space whose time lies before `end`; 0 when even space 0 does not.
    int computeLastInterferingVirtualSpace(time_t end);

    // The slot of a space that must have one (every write of per-space
    // data); a space without one is a caller's fault that would otherwise
    // read or clobber another's data, and is fatal.
    int mappedSlot(int v) {
        const int slot = vsMap(v);
        if (slot < 0) noSlot(v);
        return slot;
    }

private:
    // A slot never used before starts at time 0 rather than an undefined one.
    void defineTimesUpTo(int slot) {
        while (systemTimeAtVirtualSpace.size() <= slot) systemTimeAtVirtualSpace[systemTimeAtVirtualSpace.size()] = 0;
    }
    [[noreturn]] void noSlot(int v) const;
};

// The process-wide time line.
VirtualSpaces& virtual_spaces();

#endif
