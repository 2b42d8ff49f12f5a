#ifndef CV_THREAD_WORKITEM_H
#define CV_THREAD_WORKITEM_H

#include "thread/RefCount.h"

class ResultItem;

// One piece of work for the thread pool. do_work runs on a pool thread and
// answers the item's result (a new ResultItem, or null for "nothing to
// report"). Reference counted: the last release deletes it.
class WorkItem {
public:
    WorkItem() = default;
    virtual ~WorkItem() = default;
    WorkItem(const WorkItem&) = delete;
    WorkItem& operator=(const WorkItem&) = delete;

    virtual ResultItem* do_work() = 0;
    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    virtual int display_ref();

private:
    RefCount refs;
};

#endif
