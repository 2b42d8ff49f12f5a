// The step variables: what the job command file asked for, their codec
// (every field by its id, in the order the record travels) and the parts
// made on first write: the rare texts (on a non-empty write), the process
// limits and the rare values (on a write that is not the default).
#include "job/StepVars.h"

#include <cstdio>
#include <cstdlib>

#include "sdo/CvStream.h"

bool Shape5D::isSet() const {
    for (int e : extent)
        if (e != 0) return true;
    return false;
}

string Shape5D::text() const {
    string s;
    s.sprintf("%dx%dx%dx%dx%d", extent[0], extent[1], extent[2], extent[3], extent[4]);
    return s;
}

bool Shape5D::parse(const char* text) {
    int parsed[5];
    const char* p = text;
    for (int i = 0; i < 5; i++) {
        char* end = nullptr;
        long v = strtol(p, &end, 10);
        if (end == p || v <= 0 || v > 1000000) return false;
        parsed[i] = static_cast<int>(v);
        p = end;
        if (i < 4) {
            if (*p != 'x' && *p != 'X') return false;
            p++;
        }
    }
    if (*p != '\0') return false;
    for (int i = 0; i < 5; i++) extent[i] = parsed[i];
    return true;
}

namespace {

using Rare = StepVars::RareTexts;

// A text of the record or of its rare part (the other member is null), in
// the order the texts travel.
struct StringField {
    CV_Specification id;
    string StepVars::*member;
    string Rare::*rare;
};
// A 4-byte value of the record or of its rare values' part (the other
// member is null), in the order the values travel.
struct IntField {
    CV_Specification id;
    int StepVars::*member;
    int StepVars::RareValues::*rare;
};
struct LongField {
    CV_Specification id;
    long StepVars::*member;
};
// A limit of the record or of its process limits' part (the other member
// is null), in the order the limits travel.
// A limit is a member of the record, one of the process limits' part or
// one of the rare values' (exactly one of the three is set).
struct LimitField {
    CV_Specification id;
    CvLimit StepVars::*member;
    ProcessLimit StepVars::ProcessLimits::*part;
    CvLimit StepVars::RareValues::*rare = nullptr;
};

constexpr StringField kStrings[] = {
    {CV_VarStepVarsAccount, nullptr, &Rare::account},
    {CV_VarStepVarsCkptDir, nullptr, &Rare::ckptDir},
    {CV_VarStepVarsCkptExecuteDir, nullptr, &Rare::ckptExecuteDir},
    {CV_VarStepVarsCkptFile, nullptr, &Rare::ckptFile},
    {CV_VarStepVarsJobClass, &StepVars::jobClass, nullptr},
    {CV_VarStepVarsComment, nullptr, &Rare::comment},
    {CV_VarStepVarsErrorFile, &StepVars::errorFile, nullptr},
    {CV_VarStepVarsInitialDir, &StepVars::initialDir, nullptr},
    {CV_VarStepVarsParallelPath, nullptr, &Rare::parallelPath},
    {CV_VarStepVarsShell, nullptr, &Rare::shell},
    {CV_VarStepVarsGroup, &StepVars::group, nullptr},
    {CV_VarStepVarsInputFile, nullptr, &Rare::inputFile},
    {CV_VarStepVarsNotifyUser, nullptr, &Rare::notifyUser},
    {CV_VarStepVarsOutputFile, &StepVars::outputFile, nullptr},
    {CV_VarStepVarsQzBlock, nullptr, &Rare::qzBlock},
    {CV_VarStepVarsQzRequirements, nullptr, &Rare::qzRequirements},
    {CV_VarStepVarsQzNodeConfiguration, nullptr, &Rare::qzNodeConfiguration},
    {CV_VarStepVarsClusterOption, nullptr, &Rare::clusterOption},
    {CV_VarStepVarsDstgDependency, nullptr, &Rare::dstgDependency},
};

const string& textOf(const StepVars& v, const StringField& f) { return f.member ? v.*f.member : v.rareTexts().*f.rare; }

constexpr IntField kInts[] = {
    {CV_VarStepVarsCheckpoint, &StepVars::checkpoint, nullptr},
    {CV_VarStepVarsCkptExecDirSrc, &StepVars::ckptExecDirSrc, nullptr},
    {CV_VarStepVarsCkptInterval, nullptr, &StepVars::RareValues::ckptInterval},
    {CV_VarStepVarsLargePage, &StepVars::largePage, nullptr},
    {CV_VarStepVarsHold, &StepVars::hold, nullptr},
    {CV_VarStepVarsNotification, &StepVars::notification, nullptr},
    {CV_VarStepVarsUserPriority, &StepVars::userPriority, nullptr},
    {CV_VarStepVarsMachineOrder, &StepVars::machine_order, nullptr},
    {CV_VarStepVarsBlocking, &StepVars::blocking, nullptr},
    {CV_VarStepVarsBlockingKind, &StepVars::blockingKind, nullptr},
    {CV_VarStepVarsFlags, &StepVars::flags, nullptr},
    {CV_VarStepVarsQzSize, nullptr, &StepVars::RareValues::qzSize},
    {CV_VarStepVarsSmtRequired, &StepVars::smtRequired, nullptr},
};

int valueOf(const StepVars& v, const IntField& f) { return f.member ? v.*f.member : v.rareValues().*f.rare; }

// A rare value that arrives as its default makes no part while there is
// none: the part would read the same.
void storeRareValue(StepVars& v, int StepVars::RareValues::*value, int received) {
    if (!v.hasRareValues() && received == MadeOnWrite<StepVars::RareValues>::sharedDefault().*value) return;
    v.rareValuesForWrite().*value = received;
}

constexpr LongField kLongs[] = {
    {CV_VarStepVarsImageSize, &StepVars::imageSize},
    {CV_VarStepVarsStartDate, &StepVars::start_date},
    {CV_VarStepVarsDisk, &StepVars::disk},
};

using Limits = StepVars::ProcessLimits;

constexpr LimitField kLimits[] = {
    {CV_VarStepVarsCoreLimit, nullptr, &Limits::core},
    {CV_VarStepVarsCpuLimit, nullptr, &Limits::cpu},
    {CV_VarStepVarsDataLimit, nullptr, &Limits::data},
    {CV_VarStepVarsAsLimit, nullptr, &Limits::as},
    {CV_VarStepVarsNprocLimit, nullptr, &Limits::nproc},
    {CV_VarStepVarsMemlockLimit, nullptr, &Limits::memlock},
    {CV_VarStepVarsLocksLimit, nullptr, &Limits::locks},
    {CV_VarStepVarsNofileLimit, nullptr, &Limits::nofile},
    {CV_VarStepVarsFileLimit, nullptr, &Limits::file},
    {CV_VarStepVarsRssLimit, nullptr, &Limits::rss},
    {CV_VarStepVarsStackLimit, nullptr, &Limits::stack},
    {CV_VarStepVarsCkptTimeLimit, nullptr, nullptr, &StepVars::RareValues::ckptTimeLimit},
    {CV_VarStepVarsStepCpuLimit, nullptr, nullptr, &StepVars::RareValues::stepCpuLimit},
    {CV_VarStepVarsWallClockLimit, &StepVars::wallClockLimit, nullptr},
    {CV_VarStepVarsWallClockLimitSubmitted, &StepVars::wallClockLimitSubmitted, nullptr},
};

const CvLimit& limitOf(const StepVars& v, const LimitField& f) {
    if (f.member) return v.*f.member;
    return f.part ? v.processLimits().*f.part : v.rareValues().*f.rare;
}

CvLimit& limitForWrite(StepVars& v, const LimitField& f) {
    if (f.member) return v.*f.member;
    return f.part ? v.processLimitsForWrite().*f.part : v.rareValuesForWrite().*f.rare;
}

bool hasPartOf(const StepVars& v, const LimitField& f) {
    return f.part ? v.hasProcessLimits() : v.hasRareValues();
}

const LimitField* limitFieldOf(CV_Specification id) {
    for (const LimitField& f : kLimits)
        if (f.id == id) return &f;
    return nullptr;
}

bool sameLimit(const CvLimit& a, const CvLimit& b) {
    return a.kind() == b.kind() && a.hard() == b.hard() && a.soft() == b.soft();
}

// A limit of a part that arrives as its default makes no part while there
// is none: the part would read the same.
void storeLimit(StepVars& v, const LimitField& f, const CvLimit& value) {
    if (!f.member && !hasPartOf(v, f) && sameLimit(value, limitOf(v, f))) return;
    limitForWrite(v, f) = value;
}

const char* nameOf(int value, const char* const* names, int count, const char* other) {
    return value >= 0 && value < count ? names[value] : other;
}

}  // namespace

StepVars::StepVars() = default;

const char* StepVars::holdName(int h) {
    static const char* const names[] = {"NO_HOLD", "USER_HOLD", "SYSTEM_HOLD", "USERSYS_HOLD", "REF_HOLD"};
    return nameOf(h, names, 5, "UNKNOWN");
}

const char* StepVars::notificationName(int n) {
    static const char* const names[] = {"NOTIFY_ALWAYS", "NOTIFY_ERROR",    "NOTIFY_START",
                                        "NOTIFY_NEVER",  "NOTIFY_COMPLETE", "NOTIFY_REF"};
    return nameOf(n, names, 6, "UNKNOWN");
}

const char* StepVars::ckptExecDirSourceName(int source) {
    if (source == CKPT_DIR_FROM_CONFIG) return "FROM_CONFIG";
    if (source == CKPT_DIR_FROM_JOB) return "FROM_JOB";
    return "NOT_SET";
}

const char* StepVars::machineOrderName(int order) { return order == MACHINE_ORDER_MACHPRIO ? "MACHPRIO" : "CPUS "; }

const char* StepVars::blockingName(int kind) {
    if (kind == BLOCKING_UNSPECIFIED) return "UNSPECIFIED";
    if (kind == BLOCKING_UNLIMITED) return "UNLIMITED";
    return "BLOCKING";
}

void StepVars::setCkptInterval(int interval) { storeRareValue(*this, &RareValues::ckptInterval, interval); }

void StepVars::setQzSize(int size) { storeRareValue(*this, &RareValues::qzSize, size); }

void StepVars::setQzShape(const Shape5D& shape) {
    if (!_rare_values && shape == MadeOnWrite<RareValues>::sharedDefault().qzShape) return;
    _rare_values.write().qzShape = shape;
}

void StepVars::setRareText(string RareTexts::*text, const string& value) {
    if (value.length() == 0 && !_rare_texts) return;
    _rare_texts.write().*text = value;
}

CvLimit* StepVars::limit(CvLimit::resource kind) {
    for (const LimitField& f : kLimits)
        if (limitOf(*this, f).kind() == kind) return &limitForWrite(*this, f);
    return nullptr;
}

int StepVars::encode(CvStream& stream) {
    for (const StringField& f : kStrings)
        if (!route_variable(stream, f.id)) return 0;
    for (const IntField& f : kInts)
        if (!route_variable(stream, f.id)) return 0;
    for (const LongField& f : kLongs)
        if (!route_variable(stream, f.id)) return 0;
    for (const LimitField& f : kLimits)
        if (!route_variable(stream, f.id)) return 0;
    return route_variable(stream, CV_VarStepVarsEnvironment) && route_variable(stream, CV_VarStepVarsQz5DShape);
}

// The environment is read into its member; a limit's record into a record
// of the member's value, which then takes what arrived.
int StepVars::decode(CV_Specification id, CvStream& stream) {
    if (id == CV_VarStepVarsEnvironment) {
        Element* into = &envRef;
        return Element::route_decode(stream, into);
    }
    const LimitField* field = limitFieldOf(id);
    if (!field) return Context::decode(id, stream);
    LimitRecord record(limitOf(*this, *field));
    Element* into = &record;
    if (!Element::route_decode(stream, into)) return 0;
    storeLimit(*this, *field, record.limit());
    return 1;
}

// The environment is answered as itself (deallocating a context frees
// nothing, so the caller's release leaves it in place); a limit as a record
// of its value that the caller's release frees.
Element* StepVars::fetch(CV_Specification id) {
    for (const StringField& f : kStrings)
        if (f.id == id) return Element::allocate_string(textOf(*this, f));
    for (const IntField& f : kInts)
        if (f.id == id) return Element::allocate_int(valueOf(*this, f));
    for (const LongField& f : kLongs)
        if (f.id == id) return Element::allocate_int64(this->*f.member);
    if (id == CV_VarStepVarsQz5DShape) return Element::allocate_string(qzShape().text());
    if (id == CV_VarStepVarsEnvironment) return &envRef;
    if (const LimitField* field = limitFieldOf(id)) return LimitRecord::outgoing(limitOf(*this, *field));
    return nullptr;
}

int StepVars::do_insert(CV_Specification id, Element* element) {
    if (!element) return 0;
    for (const StringField& f : kStrings) {
        if (f.id != id) continue;
        if (element->type() != CV_StringType) return 0;
        if (f.member) {
            element->to_string(this->*f.member);
            return 1;
        }
        string text;
        element->to_string(text);
        setRareText(f.rare, text);
        return 1;
    }
    for (const IntField& f : kInts) {
        if (f.id != id) continue;
        if (f.member) return element->to_int(this->*f.member);
        int value = valueOf(*this, f);
        const int ok = element->to_int(value);
        storeRareValue(*this, f.rare, value);
        return ok;
    }
    for (const LongField& f : kLongs)
        if (f.id == id) return element->to_int64(this->*f.member);
    if (id == CV_VarStepVarsQz5DShape) {
        string text;
        element->to_string(text);
        Shape5D received;
        if (text == "0x0x0x0x0") {
            setQzShape(received);
            return 1;
        }
        if (!received.parse(text.data())) return 0;
        setQzShape(received);
        return 1;
    }
    return 0;
}
