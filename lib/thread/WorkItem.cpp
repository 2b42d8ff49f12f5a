/*
 * Hands the item's reference counting to the addressed helpers.
 */
#include "thread/WorkItem.h"

int WorkItem::get_ref(const char* label) { return addressed_get_ref(this, refs, WORKITEM_REFS, label); }

// May delete the item, so touch no member afterwards.
int WorkItem::rel_ref(const char* label) { return addressed_rel_ref(this, refs, WORKITEM_REFS, label); }

int WorkItem::display_ref() { return refs.value(); }
