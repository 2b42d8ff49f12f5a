/*
 * Checks the reference counting of contexts and the handing over of elements to them, through two
 * probes that report to variables owned by the test. ProbeContext raises a flag when it is
 * destroyed and records what do_insert was given; ProbeElement counts its releases. The tests
 * drive get_ref, rel_ref, deallocate and insert and then read those variables, which therefore
 * have to outlive the probes.
 */
#include <gtest/gtest.h>

#include "sdo/Context.h"
#include "util/Printer.h"

namespace {

// A context whose deletion and stored fields the tests can see.
class ProbeContext : public Context {
public:
    ProbeContext(bool* deleted, int insertResult = 1) : deleted(deleted), insertResult(insertResult) {}
    ~ProbeContext() override { *deleted = true; }
    int do_insert(CV_Specification id, Element* e) override {
        lastId = id;
        // With insertResult 0 the element is not read, so stored keeps its 0 and shows that
        // nothing was taken.
        if (insertResult) e->to_int(stored);
        return insertResult;
    }
    int stored = 0;
    CV_Specification lastId{};

private:
    bool* deleted;
    int insertResult;
};

class ProbeElement : public Element {
public:
    explicit ProbeElement(int* releases) : releases(releases) {}
    CV_Type type() const override { return CV_IntegerType; }
    int to_int(int& v) override {
        v = 11;
        return 1;
    }
    // Counts instead of deleting, so that the releases can be checked after insert; the test then
    // has to delete the element itself.
    void deallocate() override { ++*releases; }
    int route(CvStream&) override { return 1; }
    void clear() override {}

private:
    int* releases;
};

TEST(ContextTest, Defaults) {
    bool deleted = false;
    ProbeContext c(&deleted);
    EXPECT_EQ(c.type(), 17);
    EXPECT_EQ(c.sub_type(), CV_ContextType);
    EXPECT_STREQ(c.type_name(), "Context");
    EXPECT_EQ(c.verify_content(), 1);
    EXPECT_EQ(c.fetch_reference(nullptr), nullptr);
    EXPECT_EQ(c.display_ref(), 0);
}

TEST(ContextTest, DeallocateLeavesTheContextAlive) {
    bool deleted = false;
    Context* c = new ProbeContext(&deleted);
    // Giving up a context as an element does not destroy it; its life ends when rel_ref brings the
    // count back to 0.
    c->deallocate();
    EXPECT_FALSE(deleted);
    EXPECT_EQ(c->get_ref("test"), 1);
    EXPECT_EQ(c->rel_ref("test"), 0);
    EXPECT_TRUE(deleted);
}

// Contexts count without logging, whatever categories are on.
TEST(ContextTest, ReferencesAreCountedSilently) {
    CaptureSink sink;
    Printer printer;
    printer.setSink(&sink);
    printer.setFlags(~0ULL);
    Printer* old = Printer::setDefPrinter(&printer);

    bool deleted = false;
    Context* c = new ProbeContext(&deleted);
    EXPECT_EQ(c->get_ref("a"), 1);
    EXPECT_EQ(c->get_ref(nullptr), 2);
    EXPECT_EQ(c->rel_ref(nullptr), 1);
    EXPECT_EQ(c->display_ref(), 1);
    EXPECT_EQ(c->rel_ref("a"), 0);
    EXPECT_TRUE(deleted);
    EXPECT_EQ(sink.count("REF"), 0);

    // Put back before printer and sink, both locals, go out of scope.
    Printer::setDefPrinter(old);
}

TEST(ContextTest, ReleaseWithoutReferenceIsFatal) {
    // The threadsafe style runs the death test in a newly started copy of the test program rather
    // than in a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            bool deleted = false;
            Context* c = new ProbeContext(&deleted);
            c->rel_ref("stray");
        },
        "REF\\(Context\\).*no reference held, label stray");
}

TEST(ContextTest, InsertGivesTheElementUpWhetherOrNotStored) {
    struct Case {
        int doInsertResult;
        int storedValue;
    };
    const Case cases[] = {{1, 11}, {0, 0}};
    for (const auto& c : cases) {
        bool deleted = false;
        ProbeContext ctx(&deleted, c.doInsertResult);
        int releases = 0;
        auto* e = new ProbeElement(&releases);
        EXPECT_EQ(ctx.insert(CV_VarContextListOwner, e), c.doInsertResult);
        EXPECT_EQ(releases, 1);
        EXPECT_EQ(ctx.lastId, CV_VarContextListOwner);
        EXPECT_EQ(ctx.stored, c.storedValue);
        delete e;
    }
}

}  // namespace
