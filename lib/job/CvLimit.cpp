#include "job/CvLimit.h"

#include "sdo/CvStream.h"

namespace {

struct LimitLabel {
    CvLimit::resource kind;
    const char* name;
    const char* units;
};

constexpr LimitLabel kLabels[] = {
    {CvLimit::LIMIT_CPU, "cpu", "seconds"},
    {CvLimit::LIMIT_FILE, "file", "bytes"},
    {CvLimit::LIMIT_DATA, "data", "bytes"},
    {CvLimit::LIMIT_STACK, "stack", "bytes"},
    {CvLimit::LIMIT_CORE, "core", "bytes"},
    {CvLimit::LIMIT_RSS, "rss", "bytes"},
    {CvLimit::LIMIT_AS, "as", "bytes"},
    {CvLimit::LIMIT_NPROC, "nproc", ""},
    {CvLimit::LIMIT_MEMLOCK, "memlock", "bytes"},
    {CvLimit::LIMIT_LOCKS, "locks", ""},
    {CvLimit::LIMIT_NOFILE, "nofile", ""},
    {CvLimit::LIMIT_TASK_CPU, "job_cpu", "seconds"},
    {CvLimit::LIMIT_WALL_CLOCK, "wall_clock", "seconds"},
    {CvLimit::LIMIT_CKPT_TIME, "ckpt_time", "seconds"},
};

constexpr int kLabelCount = sizeof kLabels / sizeof kLabels[0];

// The labels as texts, made once; the last pair is the empty one of a kind
// without labels.
struct LabelTexts {
    string names[kLabelCount + 1];
    string units[kLabelCount + 1];
    LabelTexts() {
        for (int i = 0; i < kLabelCount; ++i) {
            names[i] = kLabels[i].name;
            units[i] = kLabels[i].units;
        }
    }
};

const LabelTexts& labelTexts() {
    static const LabelTexts* texts = new LabelTexts;  // lives until exit: limits may be freed late
    return *texts;
}

// The index of the kind's labels, the last (empty) pair for a kind without.
int labelIndex(CvLimit::resource kind) {
    for (int i = 0; i < kLabelCount; ++i)
        if (kLabels[i].kind == kind) return i;
    return kLabelCount;
}

}  // namespace

const string& CvLimit::name() const { return labelTexts().names[labelIndex(_resource)]; }

const string& CvLimit::units() const { return labelTexts().units[labelIndex(_resource)]; }

LimitRecord* LimitRecord::outgoing(const CvLimit& limit) {
    auto* record = new LimitRecord(limit);
    record->_outgoing = true;
    return record;
}

void LimitRecord::deallocate() {
    if (_outgoing) delete this;
}

int LimitRecord::encode(CvStream& stream) {
    return route_variable(stream, CV_VarLimitResource) && route_variable(stream, CV_VarLimitHard) &&
           route_variable(stream, CV_VarLimitSoft);
}

Element* LimitRecord::fetch(CV_Specification id) {
    switch (id) {
    case CV_VarLimitResource: return Element::allocate_int(_limit.kind());
    case CV_VarLimitHard: return Element::allocate_int64(_limit.hard());
    case CV_VarLimitSoft: return Element::allocate_int64(_limit.soft());
    default: return nullptr;
    }
}

int LimitRecord::do_insert(CV_Specification id, Element* element) {
    if (!element) return 0;
    long value = 0;
    switch (id) {
    case CV_VarLimitResource: {
        int r = 0;
        // A kind from a peer outside the codes is refused: it is no value
        // of the kind's type.
        if (!element->to_int(r) || r < CvLimit::LIMIT_CPU || r > CvLimit::LIMIT_CKPT_TIME) return 0;
        _limit.kind(static_cast<CvLimit::resource>(r));
        return 1;
    }
    case CV_VarLimitHard:
        if (!element->to_int64(value)) return 0;
        _limit.hard(value);
        return 1;
    case CV_VarLimitSoft:
        if (!element->to_int64(value)) return 0;
        _limit.soft(value);
        return 1;
    default: return 0;
    }
}
