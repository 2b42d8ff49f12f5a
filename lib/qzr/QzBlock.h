#ifndef CV_QZR_QZBLOCK_H
#define CV_QZR_QZBLOCK_H

#include "thread/RefCount.h"
#include "util/string.h"

// A Quazel partition block as the objects that use it see it: its name and
// the count of its holders. A reservation, an alternative of a recurring
// reservation or a step each hold one reference; the last release deletes
// the block. References are counted without logging.
class QzBlock {
public:
    explicit QzBlock(const string& name) : block_name(name) {}
    QzBlock(const QzBlock&) = delete;
    QzBlock& operator=(const QzBlock&) = delete;
    virtual ~QzBlock() = default;

    const string& name() const { return block_name; }

    // Answer the new count; the release that reaches 0 deletes the block.
    int get_ref(const char* label);
    int rel_ref(const char* label);
    int display_ref() const { return refs.value(); }

private:
    string block_name;
    RefCount refs;
};

#endif
