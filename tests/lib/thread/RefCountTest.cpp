/*
 * Checks reference counting on heap objects that delete themselves when their last reference is
 * released, together with the log lines each change writes. Counted forwards to the named or
 * addressed functions according to its trace, and its destructor reports back through a flag and a
 * static count, since the object cannot be asked afterwards. MaskSink collects the lines, while
 * the printer's flags decide whether there are any. The remaining tests cover releases with
 * nothing held, contention between threads and the bare RefCount.
 */
#include <gtest/gtest.h>

#include "support/LogCapture.h"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "thread/RefCount.h"
#include "util/Printer.h"

namespace {

// Records the mask of every line as well as its text.
class MaskSink : public LogSink {
public:
    void write(uint64_t mask, const char* text) override { lines.push_back({mask, text}); }
    int count(const char* fragment) const {
        int n = 0;
        // Adds one for each line that contains the fragment, however often it occurs within that
        // line.
        for (const auto& l : lines) n += l.text.find(fragment) != std::string::npos;
        return n;
    }
    struct Line {
        uint64_t mask;
        std::string text;
    };
    std::vector<Line> lines;
};

class RefCountTest : public BasicLogCaptureTest<MaskSink> {};

// A counted object of the kind `trace` logs. Its destructor wipes the name,
// records its deletion and how many release lines had been written by then.
class Counted {
public:
    // Objects must come from new, because the release that reaches 0 deletes them. The trace, flag
    // and sink are held by reference or pointer and must outlive the object.
    Counted(const RefTrace& t, const char* n, bool* deleted, const MaskSink* sink)
        : trace(t), name(n), deleted(deleted), sink(sink) {}
    ~Counted() {
        // A release line built from this member during or after destruction, and not from an
        // earlier copy, would then not show the expected name.
        name = "destroyed";
        *deleted = true;
        releaseLinesAtDeletion = sink->count("-REF(");
    }
    bool byAddress() const { return trace.kind == WORKITEM_REFS.kind || trace.kind == RESULTITEM_REFS.kind; }
    int get_ref(const char* label) {
        return byAddress() ? addressed_get_ref(this, refs, trace, label)
                           : named_get_ref(this, refs, trace, name.data(), label);
    }
    // After a result of 0 the object no longer exists, so callers may use only the returned
    // number. name.data() points into the object too, which is why the last line of a named kind
    // depends on a copy taken before deletion.
    int rel_ref(const char* label) {
        return byAddress() ? addressed_rel_ref(this, refs, trace, label)
                           : named_rel_ref(this, refs, trace, name.data(), label);
    }
    int display_ref() const { return refs.value(); }

    // Static so that a test can still read it once the object is gone.
    static int releaseLinesAtDeletion;

private:
    const RefTrace& trace;
    string name;
    bool* deleted;
    const MaskSink* sink;
    RefCount refs;
};
int Counted::releaseLinesAtDeletion = -1;

std::string addressText(const void* p) {
    char buf[32];
    // Expected addresses are formatted with %p, so the logged ones have to match that form
    // exactly.
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

struct KindCase {
    const RefTrace* trace;
    uint64_t flags;          // enough to show the lines
    uint64_t lineMask;       // mask the lines are written with
    bool addressOnly;        // named by address, line written before deletion
    bool addressSuffix;      // name followed by "(address)"
};

// The machine row differs twice: it needs two categories to show its lines, and they are written
// with D_ALWAYS instead of the category that enabled them.
const KindCase kinds[] = {
    {&STEP_REFS, D_REFCOUNT, D_REFCOUNT, false, false},
    {&MACHINE_REFS, D_REFCOUNT | D_MACHINE, D_ALWAYS, false, false},
    {&RES_REFS, D_REFCOUNT, D_REFCOUNT, false, false},
    {&JOB_REFS, D_REFCOUNT, D_REFCOUNT, false, true},
    {&FAIRSHARE_REFS, D_REFCOUNT, D_REFCOUNT, false, false},
    {&WORKITEM_REFS, D_REFCOUNT, D_REFCOUNT, true, false},
    {&RESULTITEM_REFS, D_REFCOUNT, D_REFCOUNT, true, false},
};

TEST_F(RefCountTest, LastReleaseDeletesAndLogsEveryChange) {
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.trace->kind);
        // The sink is shared by all kinds, and the line count below is compared exactly.
        sink.lines.clear();
        printer.setFlags(k.flags);
        bool deleted = false;
        auto* obj = new Counted(*k.trace, "node01.1", &deleted, &sink);
        // Kept for the expected text, because obj dangles after the last release.
        const void* address = obj;

        EXPECT_EQ(obj->get_ref("first"), 1);
        EXPECT_EQ(obj->get_ref("second"), 2);
        EXPECT_EQ(obj->display_ref(), 2);
        EXPECT_EQ(obj->rel_ref("second"), 1);
        EXPECT_FALSE(deleted);
        EXPECT_EQ(obj->rel_ref("first"), 0);
        EXPECT_TRUE(deleted);

        std::string name = k.addressOnly ? addressText(address)
                         : k.addressSuffix ? "node01.1(" + addressText(address) + ")"
                                           : "node01.1";
        std::string kind = k.trace->kind;
        const std::vector<std::string> expected = {
            "+REF(" + kind + "): " + name + ": count incremented to 1, label first.\n",
            "+REF(" + kind + "): " + name + ": count incremented to 2, label second.\n",
            "-REF(" + kind + "): " + name + ": count decremented to 1, label second.\n",
            "-REF(" + kind + "): " + name + ": count decremented to 0, label first.\n",
        };
        // Stops the test on a mismatch, since the loop below indexes sink.lines by the expected
        // size.
        ASSERT_EQ(sink.lines.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(sink.lines[i].text, expected[i]);
            EXPECT_EQ(sink.lines[i].mask, k.lineMask);
        }
        // Named kinds write the last line after the object is gone, from the
        // name copied before; address-named kinds write it before deleting.
        EXPECT_EQ(Counted::releaseLinesAtDeletion, k.addressOnly ? 2 : 1);
    }
}

// Each category may come from the installed printer or the one behind it;
// a printer alive but neither installed nor behind selects nothing here.
TEST_F(RefCountTest, MachineLinesNeedBothCategories) {
    struct Case {
        uint64_t flags;
        uint64_t behind;    // the flags of a printer behind the installed one
        uint64_t aside;     // the flags of a printer alive, not in the chain
        bool logged;
    };
    // The two categories may be split: D_REFCOUNT in front and D_MACHINE behind logs, but the same
    // D_MACHINE on the printer set aside does not.
    const Case cases[] = {
        {0, 0, 0, false},
        {D_REFCOUNT, 0, 0, false},
        {D_MACHINE, 0, 0, false},
        {D_REFCOUNT | D_MACHINE, 0, 0, true},
        {D_REFCOUNT | D_MACHINE | D_LOCKING, 0, 0, true},
        {D_REFCOUNT, D_MACHINE, 0, true},
        {0, D_REFCOUNT | D_MACHINE, 0, true},
        {D_REFCOUNT, 0, D_MACHINE, false},
        {0, 0, D_REFCOUNT | D_MACHINE, false},
    };
    for (const auto& c : cases) {
        sink.lines.clear();
        printer.setFlags(c.flags);
        Printer behind, aside;
        behind.setFlags(c.behind);
        aside.setFlags(c.aside);
        printer.setBehind(&behind);
        bool deleted = false;
        auto* machine = new Counted(MACHINE_REFS, "node01", &deleted, &sink);
        EXPECT_EQ(machine->get_ref("l"), 1);
        EXPECT_EQ(machine->rel_ref("l"), 0);
        EXPECT_TRUE(deleted);
        // Unlinks the local printer before it goes out of scope at the end of this pass; the
        // fixture's printer would otherwise keep a dangling pointer.
        printer.setBehind(nullptr);
        // The fragment leaves out the sign, so one get and one release count as 2 lines.
        EXPECT_EQ(sink.count("REF(MACHINE)"), c.logged ? 2 : 0)
            << std::hex << c.flags << " behind " << c.behind << " aside " << c.aside;
    }
}

TEST_F(RefCountTest, NullLabelPrintsNULL) {
    printer.setFlags(D_REFCOUNT);
    bool deleted = false;
    auto* step = new Counted(STEP_REFS, "node01.7.0", &deleted, &sink);
    step->get_ref(nullptr);
    step->rel_ref(nullptr);
    EXPECT_EQ(sink.count("+REF(STEP): node01.7.0: count incremented to 1, label NULL.\n"), 1);
    EXPECT_EQ(sink.count("-REF(STEP): node01.7.0: count decremented to 0, label NULL.\n"), 1);
}

TEST_F(RefCountTest, ReleaseWithoutReferenceIsFatal) {
    // The threadsafe style runs the death test in a freshly executed process, so it does not rely
    // on forking a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.trace->kind);
        // The block runs in the child process, and the text is matched against what that child
        // writes to stderr.
        EXPECT_DEATH(
            {
                bool deleted = false;
                auto* fresh = new Counted(*k.trace, "node01.2", &deleted, &sink);
                fresh->rel_ref("never taken");
            },
            "reference released with no reference held, label never taken");
    }
}

// Holders on many threads: the object is deleted once, by the last release.
TEST_F(RefCountTest, ConcurrentHoldersDeleteOnce) {
    // With no category selected, the 16,000 changes made by the workers write no lines into the
    // sink, whose vector has no lock of its own.
    printer.setFlags(0);
    bool deleted = false;
    auto* step = new Counted(STEP_REFS, "node01.3.0", &deleted, &sink);
    // Holds the count at 1 or more while the workers run, between 1 and 9 with eight of them.
    // Without it, a worker's release could reach 0 and delete the object under the others.
    step->get_ref("owner");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([step] {
            for (int i = 0; i < 1000; ++i) {
                step->get_ref("worker");
                step->rel_ref("worker");
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(deleted);
    // A lost increment or decrement among the workers would leave a count other than the owner's
    // 1.
    EXPECT_EQ(step->display_ref(), 1);
    EXPECT_EQ(step->rel_ref("owner"), 0);
    EXPECT_TRUE(deleted);
}

TEST(RefCountPlainTest, CountNeverGoesBelowZero) {
    RefCount refs;
    // A refused decrement answers -1, distinct from the 0 that marks the last release, and the
    // stored value stays 0.
    EXPECT_EQ(refs.decrement(), -1);
    EXPECT_EQ(refs.value(), 0);
    // Counting resumes at 1, which shows that the refused decrement left no debt behind.
    EXPECT_EQ(refs.increment(), 1);
    EXPECT_EQ(refs.decrement(), 0);
    EXPECT_EQ(refs.decrement(), -1);
    EXPECT_EQ(refs.value(), 0);
}

}  // namespace
