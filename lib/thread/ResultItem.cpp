/*
 * Counts references through helpers given the item, its counter and the caller's label.
 */
#include "thread/ResultItem.h"

int ResultItem::get_ref(const char* label) { return addressed_get_ref(this, refs, RESULTITEM_REFS, label); }

int ResultItem::rel_ref(const char* label) { return addressed_rel_ref(this, refs, RESULTITEM_REFS, label); }

int ResultItem::display_ref() { return refs.value(); }
