/*
 * Reports fatal vector errors through cvexcept, which must not return, since the header declares
 * these functions [[noreturn]].
 */
#include "util/SimpleVector.h"

#include "util/Printer.h"

void simpleVectorFixedOverflow(int index, int capacity) {
    cvexcept("SimpleVector: write at index %d past the capacity %d of a fixed vector", index, capacity);
}

void simpleVectorNoSlot(int index) {
    cvexcept("SimpleVector: access at index %d of a vector that has no elements", index);
}

// A null destination ends here too, because the dynamic_cast in assign then yields null.
void simpleVectorForeignAssign() {
    cvexcept("SimpleVector: contents handed over to a vector of another element type");
}
