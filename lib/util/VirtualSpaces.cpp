#include "util/VirtualSpaces.h"

#include "util/Printer.h"

VirtualSpaces::VirtualSpaces()
    : systemTimeAtVirtualSpace(0, 5),
      vs_map(0, 5),
      free_vs_map_addr(0, 5),
      currentVirtualSpace(0),
      lastInterferingVirtualSpace(0),
      numberVirtualSpaces(0) {
    // Amounts built before the scheduler's first pass still find space 0.
    initialize();
}

int VirtualSpaces::computeLastInterferingVirtualSpace(time_t end) {
    for (int v = 0; v < numberVirtualSpaces; v++) {
        if (end <= getTimeAtVirtualSpace(v)) return v == 0 ? 0 : v - 1;
    }
    return numberVirtualSpaces - 1;
}

void VirtualSpaces::noSlot(int v) const {
    cvexcept("VirtualSpaces: virtual space %d has no slot (%d spaces in use, %d allocated)", v,
             numberVirtualSpaces, vs_map.size());
}

VirtualSpaces& virtual_spaces() {
    static VirtualSpaces spaces;
    return spaces;
}
