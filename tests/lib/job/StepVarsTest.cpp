// The step variables' own storage: the rare texts' part, made only by a
// non-empty write, the rare values' part, made only by a value other than
// the default, and the limits, whose every value and kind comes back from
// the record's encoded form as it went out.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "sdo/CvStream.h"
#include "job/CvLimit.h"
#include "job/Job.h"
#include "job/StepVars.h"

namespace {

// `sent` encoded and decoded into `received`, as a step carries it.
void roundTrip(StepVars& sent, StepVars& received) {
    Job::registerAllocators();
    CvStream s(XDR_ENCODE);
    ASSERT_EQ(s.route(sent), 1);
    ASSERT_TRUE(s.endofrecord(TRUE));
    s.decode();
    Element* into = &received;
    ASSERT_EQ(Element::route_decode(s, into), 1);
    ASSERT_EQ(into, &received);
}

bool hasOwnRareTexts(const StepVars& v) { return &v.rareTexts() != &MadeOnWrite<StepVars::RareTexts>::sharedDefault(); }

struct RareText {
    const char* name;
    void (StepVars::*set)(const string&);
    const string& (StepVars::*get)() const;
};

constexpr RareText kRareTexts[] = {
    {"account", &StepVars::setAccount, &StepVars::account},
    {"ckptDir", &StepVars::setCkptDir, &StepVars::ckptDir},
    {"ckptExecuteDir", &StepVars::setCkptExecuteDir, &StepVars::ckptExecuteDir},
    {"ckptFile", &StepVars::setCkptFile, &StepVars::ckptFile},
    {"comment", &StepVars::setComment, &StepVars::comment},
    {"parallelPath", &StepVars::setParallelPath, &StepVars::parallelPath},
    {"shell", &StepVars::setShell, &StepVars::shell},
    {"inputFile", &StepVars::setInputFile, &StepVars::inputFile},
    {"notifyUser", &StepVars::setNotifyUser, &StepVars::notifyUser},
    {"qzBlock", &StepVars::setQzBlock, &StepVars::qzBlock},
    {"qzRequirements", &StepVars::setQzRequirements, &StepVars::qzRequirements},
    {"qzNodeConfiguration", &StepVars::setQzNodeConfiguration, &StepVars::qzNodeConfiguration},
    {"clusterOption", &StepVars::setClusterOption, &StepVars::clusterOption},
    {"dstgDependency", &StepVars::setDstgDependency, &StepVars::dstgDependency},
};

// A step that names none of the rare texts, written empty by the parser
// or decoded from a peer (every text travels, empty ones too), holds no
// part: that is what keeps a queued step small.
TEST(StepVarsRareTexts, EmptyWritesAndAnEmptyRecordMakeNoPart) {
    StepVars written;
    for (const RareText& t : kRareTexts) (written.*t.set)("");
    written.jobClass = "batch";
    EXPECT_FALSE(hasOwnRareTexts(written));

    StepVars received;
    roundTrip(written, received);
    EXPECT_FALSE(hasOwnRareTexts(received));
    EXPECT_EQ(received.jobClass, "batch");
}

// Each rare text is its own: written, read back and carried, with the
// others still empty; emptied again, it reads empty.
TEST(StepVarsRareTexts, EachTextIsKeptAndCarriedAlone) {
    for (const RareText& t : kRareTexts) {
        SCOPED_TRACE(t.name);
        StepVars sent;
        (sent.*t.set)(t.name);
        EXPECT_TRUE(hasOwnRareTexts(sent));
        StepVars received;
        roundTrip(sent, received);
        for (const RareText& other : kRareTexts)
            EXPECT_EQ((received.*other.get)(), &other == &t ? t.name : "") << other.name;
        (received.*t.set)("");
        EXPECT_EQ((received.*t.get)(), "");
    }
}

// The values a limit takes: unlimited, the ends of a long and of the
// narrower types a value might be kept in.
constexpr long kLimitValues[] = {
    CvLimit::UNLIMITED,
    0,
    1,
    -2,
    INT_MAX,
    static_cast<long>(INT_MAX) + 1,
    INT_MIN,
    UINT_MAX,
    static_cast<long>(UINT_MAX) + 1,
    LONG_MAX,
    LONG_MIN,
    LONG_MIN + 1,
    8L << 40,
};

constexpr CvLimit::resource kKinds[] = {
    CvLimit::LIMIT_CPU,        CvLimit::LIMIT_FILE,      CvLimit::LIMIT_DATA,   CvLimit::LIMIT_STACK,
    CvLimit::LIMIT_CORE,       CvLimit::LIMIT_RSS,       CvLimit::LIMIT_AS,     CvLimit::LIMIT_NPROC,
    CvLimit::LIMIT_MEMLOCK,    CvLimit::LIMIT_LOCKS,     CvLimit::LIMIT_NOFILE, CvLimit::LIMIT_TASK_CPU,
    CvLimit::LIMIT_WALL_CLOCK, CvLimit::LIMIT_CKPT_TIME,
};

// The fifteen limits of a record, in a fixed order (the process limits'
// part is made).
std::vector<CvLimit*> limitsOf(StepVars& v) {
    StepVars::ProcessLimits& p = v.processLimitsForWrite();
    return {&p.core,  &p.cpu,    &p.data,           &p.as,           &p.nproc,
            &p.memlock, &p.locks, &p.nofile,        &p.file,         &p.rss,
            &p.stack, &v.ckptTimeLimitForWrite(), &v.stepCpuLimitForWrite(), &v.wallClockLimit, &v.wallClockLimitSubmitted};
}

// What one limit of a round is set to.
struct LimitCase {
    CvLimit::resource kind;
    long hard, soft;
};

// Every value as hard and as soft, in every limit of the record, with every
// kind: each reads back as it was set, comes back from the encoded record
// so, and reads unlimited exactly when both values are.
TEST(StepVarsLimits, EveryValueAndKindIsKeptAndComesBackAsSet) {
    const size_t values = sizeof kLimitValues / sizeof kLimitValues[0];
    const size_t kinds = sizeof kKinds / sizeof kKinds[0];
    for (size_t round = 0; round < values * values; ++round) {
        StepVars sent;
        std::vector<CvLimit*> out = limitsOf(sent);
        std::vector<LimitCase> cases;
        for (size_t i = 0; i < out.size(); ++i) {
            cases.push_back({kKinds[(round + i) % kinds], kLimitValues[(round + i) % values],
                             kLimitValues[(round / values + i) % values]});
            out[i]->kind(cases[i].kind);
            out[i]->set(cases[i].hard, cases[i].soft);
        }
        StepVars received;
        roundTrip(sent, received);
        std::vector<CvLimit*> in = limitsOf(received);
        for (size_t i = 0; i < out.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "round " << round << " limit " << i);
            const LimitCase& c = cases[i];
            for (const CvLimit* l : {out[i], in[i]}) {
                EXPECT_EQ(l->kind(), c.kind);
                EXPECT_EQ(l->hard(), c.hard);
                EXPECT_EQ(l->soft(), c.soft);
                EXPECT_EQ(l->isUnlimited(), c.hard == CvLimit::UNLIMITED && c.soft == CvLimit::UNLIMITED);
            }
            EXPECT_EQ(in[i]->name(), out[i]->name());
        }
    }
}

// One write to a record before it travels, and whether the received record
// must hold its own process limits' part, and its own rare values' part
// (the checkpoint time and step CPU limits), for it.
struct LimitWrite {
    const char* name;
    void (*write)(StepVars&);
    bool makes_part;
    bool makes_rare_values = false;
};

const LimitWrite kLimitWrites[] = {
    {"nothing", [](StepVars&) {}, false},
    {"the wall-clock limit", [](StepVars& v) { v.wallClockLimit.set(3600, 1800); }, false},
    {"the step's cpu limit", [](StepVars& v) { v.stepCpuLimitForWrite().set(60, 60); }, false, true},
    {"the checkpoint time limit", [](StepVars& v) { v.ckptTimeLimitForWrite().set(10, 5); }, false, true},
    {"the checkpoint time limit's soft value", [](StepVars& v) { v.ckptTimeLimitForWrite().soft(5); }, false, true},
    {"the step's cpu limit's kind alone", [](StepVars& v) { v.stepCpuLimitForWrite().kind(CvLimit::LIMIT_CPU); },
     false, true},
    {"the step's limits written back as unlimited",
     [](StepVars& v) {
         v.stepCpuLimitForWrite().set(-1, -1);
         v.ckptTimeLimitForWrite().set(-1, -1);
     },
     false, false},
    {"a process limit written back as unlimited", [](StepVars& v) { v.processLimitsForWrite().cpu.set(-1, -1); },
     false},
    {"the cpu limit's hard value", [](StepVars& v) { v.processLimitsForWrite().cpu.hard(7200); }, true},
    {"the stack limit's soft value", [](StepVars& v) { v.processLimitsForWrite().stack.soft(8L << 20); }, true},
    {"the core limit as 0", [](StepVars& v) { v.processLimitsForWrite().core.set(0, 0); }, true},
    {"the rss limit's kind alone", [](StepVars& v) { v.processLimitsForWrite().rss.kind(CvLimit::LIMIT_DATA); },
     true},
    {"the last process limit (nofile)", [](StepVars& v) { v.processLimitsForWrite().nofile.set(1024, 512); },
     true},
};

// A record whose process limits are all the defaults (every limit travels,
// unlimited ones too) arrives without the part, and reads each limit as
// sent; one that differs from a default in any value or in its kind
// arrives with it.
TEST(StepVarsLimits, OnlyAProcessLimitBesideItsDefaultMakesThePartOnArrival) {
    for (const LimitWrite& w : kLimitWrites) {
        SCOPED_TRACE(w.name);
        StepVars sent;
        w.write(sent);
        StepVars received;
        roundTrip(sent, received);
        EXPECT_EQ(received.hasProcessLimits(), w.makes_part);
        EXPECT_EQ(received.hasRareValues(), w.makes_rare_values);
        const std::vector<CvLimit*> out = limitsOf(sent);
        const std::vector<CvLimit*> in = limitsOf(received);
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(in[i]->kind(), out[i]->kind()) << "limit " << i;
            EXPECT_EQ(in[i]->hard(), out[i]->hard()) << "limit " << i;
            EXPECT_EQ(in[i]->soft(), out[i]->soft()) << "limit " << i;
        }
    }
}

// A record without the part reads every process limit unlimited, of its
// own kind; asking for a limit to write makes the part only for a process
// limit's kind.
TEST(StepVarsLimits, AProcessLimitIsMadeOnlyWhenOneIsWritten) {
    StepVars v;
    EXPECT_FALSE(v.hasProcessLimits());
    const StepVars::ProcessLimits& p = v.processLimits();
    const CvLimit* defaults[] = {&p.core, &p.cpu,   &p.data,   &p.as,   &p.nproc, &p.memlock,
                                 &p.locks, &p.nofile, &p.file, &p.rss, &p.stack};
    const CvLimit::resource kinds[] = {CvLimit::LIMIT_CORE,    CvLimit::LIMIT_CPU,   CvLimit::LIMIT_DATA,
                                       CvLimit::LIMIT_AS,      CvLimit::LIMIT_NPROC, CvLimit::LIMIT_MEMLOCK,
                                       CvLimit::LIMIT_LOCKS,   CvLimit::LIMIT_NOFILE, CvLimit::LIMIT_FILE,
                                       CvLimit::LIMIT_RSS,     CvLimit::LIMIT_STACK};
    for (size_t i = 0; i < sizeof kinds / sizeof kinds[0]; ++i) {
        EXPECT_EQ(defaults[i]->kind(), kinds[i]) << i;
        EXPECT_TRUE(defaults[i]->isUnlimited()) << i;
    }
    for (CvLimit::resource inline_kind :
         {CvLimit::LIMIT_WALL_CLOCK, CvLimit::LIMIT_TASK_CPU, CvLimit::LIMIT_CKPT_TIME}) {
        ASSERT_NE(v.limit(inline_kind), nullptr);
        v.limit(inline_kind)->set(5, 5);
    }
    EXPECT_FALSE(v.hasProcessLimits());
    EXPECT_EQ(v.wallClockLimit.hard(), 5);
    EXPECT_EQ(v.stepCpuLimit().hard(), 5);
    EXPECT_EQ(v.ckptTimeLimit().soft(), 5);
    v.limit(CvLimit::LIMIT_MEMLOCK)->set(64, 32);
    EXPECT_TRUE(v.hasProcessLimits());
    EXPECT_EQ(v.processLimits().memlock.hard(), 64);
    EXPECT_EQ(v.processLimits().memlock.soft(), 32);
    EXPECT_TRUE(v.processLimits().locks.isUnlimited());
}

bool hasOwnRareValues(const StepVars& v) {
    return &v.rareValues() != &MadeOnWrite<StepVars::RareValues>::sharedDefault();
}

// One write of the rare values before the record travels, and whether the
// received record must hold its own part for it.
struct RareValueWrite {
    const char* name;
    void (*write)(StepVars&);
    bool makes_part;
};

const RareValueWrite kRareValueWrites[] = {
    {"nothing", [](StepVars&) {}, false},
    {"the checkpoint interval", [](StepVars& v) { v.setCkptInterval(600); }, true},
    {"the checkpoint interval as its default", [](StepVars& v) { v.setCkptInterval(0); }, false},
    {"the Quazel size", [](StepVars& v) { v.setQzSize(128); }, true},
    {"the Quazel size set and taken back", [](StepVars& v) { v.setQzSize(32), v.setQzSize(0); }, false},
    {"a negative Quazel size", [](StepVars& v) { v.setQzSize(-1); }, true},
    {"the Quazel shape", [](StepVars& v) { v.qzShapeForWrite().parse("1x2x3x4x5"); }, true},
    {"the shape's connectivity alone (it does not travel)",
     [](StepVars& v) { v.qzShapeForWrite().setConnABCD(0, 0, 0, 0); }, false},
    {"every value",
     [](StepVars& v) {
         v.setCkptInterval(-7);
         v.setQzSize(1 << 30);
         v.qzShapeForWrite().parse("5x4x3x2x1");
     },
     true},
};

// The values few steps set read the defaults on a record without the part,
// and each comes back from the encoded record as it went out; a record whose
// values are the defaults arrives without the part.
TEST(StepVarsRareValues, EachValueTravelsAndOnlyOneBesideItsDefaultMakesThePart) {
    {
        StepVars fresh;
        EXPECT_FALSE(hasOwnRareValues(fresh));
        EXPECT_EQ(fresh.ckptInterval(), 0);
        EXPECT_EQ(fresh.qzSize(), 0);
        EXPECT_EQ(fresh.qzShape(), Shape5D());
        EXPECT_EQ(fresh.qzShape().text(), "0x0x0x0x0");
    }
    for (const RareValueWrite& w : kRareValueWrites) {
        SCOPED_TRACE(w.name);
        StepVars sent;
        w.write(sent);
        StepVars received;
        roundTrip(sent, received);
        EXPECT_EQ(hasOwnRareValues(received), w.makes_part);
        EXPECT_EQ(received.ckptInterval(), sent.ckptInterval());
        EXPECT_EQ(received.qzSize(), sent.qzSize());
        EXPECT_EQ(received.qzShape().text(), sent.qzShape().text());
        EXPECT_EQ(received.qzShape().extent[4], sent.qzShape().extent[4]);
        // What does not travel reads its default.
        EXPECT_EQ(received.qzShape().connectivity[0], Shape5D::QZR_MESH);
    }
}

}  // namespace
