#ifndef CV_JOB_CVLIMIT_H
#define CV_JOB_CVLIMIT_H

#include "sdo/Context.h"
#include "util/string.h"

// One resource limit of a step: a hard and a soft value, -1 for unlimited,
// with the display name and units of its kind. A plain value (a step holds
// fifteen of them); it travels as a LimitRecord. It is packed: the two
// values stay whole longs (any long a peer sends is kept), the kind is one
// byte, and nothing pads it out to the values' alignment, so a limit takes
// 17 bytes instead of 24. Its members are read and written only through
// the accessors, never by address.
class [[gnu::packed]] CvLimit {
public:
    enum resource : unsigned char {
        LIMIT_CPU = 0,
        LIMIT_FILE = 1,
        LIMIT_DATA = 2,
        LIMIT_STACK = 3,
        LIMIT_CORE = 4,
        LIMIT_RSS = 5,
        LIMIT_AS = 6,
        LIMIT_NPROC = 10,
        LIMIT_MEMLOCK = 11,
        LIMIT_LOCKS = 12,
        LIMIT_NOFILE = 13,
        LIMIT_TASK_CPU = 17,
        LIMIT_WALL_CLOCK = 18,
        LIMIT_CKPT_TIME = 19,
    };
    static constexpr long UNLIMITED = -1;

    explicit CvLimit(resource r = LIMIT_CPU) : _resource(r) {}

    resource kind() const { return _resource; }
    void kind(resource r) { _resource = r; }
    long hard() const { return _hard; }
    long soft() const { return _soft; }
    void hard(long v) { _hard = v; }
    void soft(long v) { _soft = v; }
    void set(long hardLimit, long softLimit) {
        _hard = hardLimit;
        _soft = softLimit;
    }
    bool isUnlimited() const { return _hard == UNLIMITED && _soft == UNLIMITED; }
    // The labels of the kind, shared by every limit of that kind; empty for
    // a kind without labels.
    const string& name() const;
    const string& units() const;

private:
    long _hard = UNLIMITED;
    long _soft = UNLIMITED;
    resource _resource;
};

static_assert(sizeof(CvLimit) == 2 * sizeof(long) + 1, "a limit is its two values and its kind's byte");

// A limit the operating system enforces on the step's processes.
class ProcessLimit : public CvLimit {
public:
    explicit ProcessLimit(resource r = LIMIT_CPU) : CvLimit(r) {}
};

// The routed form of a limit: a record of its kind and its hard and soft
// values.
class LimitRecord : public Context {
public:
    LimitRecord() = default;
    explicit LimitRecord(const CvLimit& limit) : _limit(limit) {}

    // A copy of `limit` to be routed and given up: deallocate() frees it.
    static LimitRecord* outgoing(const CvLimit& limit);

    CV_Type sub_type() const override { return CV_LimitType; }
    int encode(CvStream& stream) override;
    Element* fetch(CV_Specification id) override;
    using Context::fetch;
    int do_insert(CV_Specification id, Element* element) override;
    void deallocate() override;

    const CvLimit& limit() const { return _limit; }

private:
    CvLimit _limit;
    bool _outgoing = false;
};

#endif
