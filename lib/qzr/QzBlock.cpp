/*
 * Counts holders; get_ref ignores its label, rel_ref passes it on.
 */
#include "qzr/QzBlock.h"

int QzBlock::get_ref(const char*) { return refs.increment(); }

int QzBlock::rel_ref(const char* label) { return silent_rel_ref(this, refs, "QzBlock", label); }
