#ifndef CV_THREAD_RESULTITEM_H
#define CV_THREAD_RESULTITEM_H

#include "thread/RefCount.h"

// What a work item's do_work hands back. Items that report nothing return a
// plain ResultItem; others derive and add their fields. Reference counted:
// the last release deletes it.
class ResultItem {
public:
    ResultItem() = default;
    virtual ~ResultItem() = default;
    ResultItem(const ResultItem&) = delete;
    ResultItem& operator=(const ResultItem&) = delete;

    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    virtual int display_ref();

private:
    RefCount refs;
};

#endif
