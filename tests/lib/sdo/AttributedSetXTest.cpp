/*
 * Checks a set that keeps each inserted object together with an attribute made for it, using
 * probes that report what the set does to them. ProbeMachine logs the label of each reference
 * change and counts its deletion in a RefLog, while ProbeStatus counts its living instances. The
 * fixture creates machines with one reference of its own, so a count of 2 means that the set holds
 * one as well. ProbeStatus::live is shared by the tests and compared with absolute numbers, so
 * each set must be gone before the next test starts.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sdo/AttributedSetX.h"

// At global scope so that the reference labels show the plain class names.
// Every probe records the labels of its reference changes and its deletion.
struct RefLog {
    std::vector<string> taken;
    std::vector<string> released;
    int deletions = 0;
};

class ProbeMachine : public Context {
public:
    ProbeMachine(const char* name, RefLog* log) : name(name), log(log) {}
    ~ProbeMachine() override { ++log->deletions; }
    Element* key() { return Element::allocate_string(name); }
    int get_ref(const char* label) override {
        log->taken.emplace_back(label);
        return Context::get_ref(label);
    }
    int rel_ref(const char* label) override {
        // Logged before the base call, because giving back the last reference deletes this object
        // and log could not be read afterwards.
        log->released.emplace_back(label);
        return Context::rel_ref(label);
    }

    string name;

private:
    // Not owned. It has to outlive the machine, whose destructor still writes to it.
    RefLog* log;
};

class ProbeStatus : public Context {
public:
    // The tests never construct a status themselves. The set makes them through this constructor,
    // so live counts what the set created and has not let go.
    ProbeStatus() { ++live; }
    ~ProbeStatus() override { --live; }
    static int live;
};
int ProbeStatus::live = 0;

namespace {

using MachineStatusSet = AttributedSetX<ProbeMachine, ProbeStatus>;
using Cursor = MachineStatusSet::cursor_t;

// Exposes the table so that tests can see its growth.
class ObservedSet : public MachineStatusSet {
public:
    size_t entries() const { return _attrHash.size(); }
    size_t buckets() const { return _attrHash.bucket_count(); }
};

// Machines that the test holds one reference on, like a machine table would.
class AttributedSetXTest : public ::testing::Test {
protected:
    // Sets local to a test body are already gone here, so this is the last reference and giving it
    // back deletes the machine. The member log still exists while this body runs, which the
    // deletion count depends on.
    ~AttributedSetXTest() override {
        for (ProbeMachine* m : held) m->rel_ref("test");
    }
    ProbeMachine& machine(const char* name) {
        auto* m = new ProbeMachine(name, &log);
        m->get_ref("test");
        held.push_back(m);
        return *m;
    }
    std::vector<string> walk(MachineStatusSet& set) {
        std::vector<string> names;
        Cursor cur = nullptr;
        set.reset(cur);
        for (ProbeMachine* m = set.next(cur); m; m = set.next(cur)) names.push_back(m->name);
        return names;
    }

    RefLog log;
    std::vector<ProbeMachine*> held;
};

TEST_F(AttributedSetXTest, InsertAddsTheMachineWithANewStatus) {
    ProbeMachine& m = machine("node01");
    MachineStatusSet set;
    Cursor cur = nullptr;

    EXPECT_EQ(set.insert_last(m, cur), 1);
    ASSERT_NE(cur, nullptr);
    EXPECT_EQ(cur->elem, &m);
    EXPECT_EQ(set.size(), 1);
    // One reference is the fixture's and one the set's. The status below has just the set as its
    // holder, hence 1.
    EXPECT_EQ(m.display_ref(), 2);
    EXPECT_EQ(ProbeStatus::live, 1);
    ProbeStatus* status = set.attribute(m, cur);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->display_ref(), 1);
}

TEST_F(AttributedSetXTest, ASecondMachineOfTheSameNameIsRefused) {
    ProbeMachine& m = machine("node01");
    ProbeMachine& twin = machine("node01");
    ProbeMachine& other = machine("node02");
    ObservedSet set;
    Cursor first = nullptr, second = nullptr;
    ASSERT_EQ(set.insert_last(m, first), 1);
    ASSERT_EQ(set.insert_last(other, second), 1);
    ProbeStatus* status = set.attribute(m, first);

    // The first pass offers the object that is already in the set, the second a different object
    // with the same key. Either way the cursor must land on the existing link and no reference may
    // stay behind: m keeps 2 and twin keeps 1.
    for (ProbeMachine* again : {&m, &twin}) {
        SCOPED_TRACE(again == &m ? "same object" : "same name");
        Cursor cur = nullptr;
        EXPECT_EQ(set.insert_last(*again, cur), 0);
        EXPECT_EQ(cur, first);
        EXPECT_EQ(set.size(), 2);
        EXPECT_EQ(set.entries(), 2u);
        EXPECT_EQ(m.display_ref(), 2);
        EXPECT_EQ(twin.display_ref(), 1);
        EXPECT_EQ(ProbeStatus::live, 2);   // the refused one's status is gone
        EXPECT_EQ(set.attribute(*again, cur), status);
        EXPECT_EQ(status->display_ref(), 1);
    }
    EXPECT_EQ(walk(set), (std::vector<string>{"node01", "node02"}));
}

TEST_F(AttributedSetXTest, LookupByName) {
    ProbeMachine& a = machine("node01");
    ProbeMachine& b = machine("node02");
    ProbeMachine& stranger = machine("node99");
    // "node0" is the beginning of both stored names, so a lookup that compared just part of a name
    // would wrongly find an entry for it.
    ProbeMachine& prefix = machine("node0");
    MachineStatusSet set;
    Cursor linkA = nullptr, linkB = nullptr;
    set.insert_last(a, linkA);
    set.insert_last(b, linkB);

    Cursor cur = nullptr;
    set.find(b, cur);
    EXPECT_EQ(cur, linkB);
    set.find(a, cur);
    EXPECT_EQ(cur, linkA);
    set.find(stranger, cur);
    EXPECT_EQ(cur, linkA) << "an unknown name leaves the cursor alone";

    // The cursor still stands on node01's link, so the null answer shows that the machine decides
    // the result and not the cursor.
    EXPECT_EQ(set.attribute(stranger, cur), nullptr);
    EXPECT_EQ(set.attribute(prefix, cur), nullptr);
    EXPECT_NE(set.attribute(a, cur), set.attribute(b, cur));
}

TEST_F(AttributedSetXTest, WalksInInsertionOrderWhileTheTableGrows) {
    ObservedSet set;
    const size_t initialBuckets = set.buckets();
    std::vector<string> inserted;
    std::vector<ProbeMachine*> machines;
    for (int i = 0; i < 200; ++i) {
        string name;
        // 37 and 200 share no factor, so the 200 rounds give 200 different names: 0, 37, 74, 111,
        // 148, 185, then 222 % 200 = 22. A repeated name would be refused and fail the insert
        // check.
        name.sprintf("host%03d", (i * 37) % 200);   // not in name order
        machines.push_back(&machine(name.data()));
        inserted.push_back(name);
        Cursor cur = nullptr;
        ASSERT_EQ(set.insert_last(*machines.back(), cur), 1);
    }

    // Without growth the checks below would not show that order, links and attributes survive a
    // larger table.
    EXPECT_GT(set.buckets(), initialBuckets);
    EXPECT_EQ(set.size(), 200);
    EXPECT_EQ(walk(set), inserted);
    Cursor cur = nullptr;
    for (ProbeMachine* m : machines) {
        set.find(*m, cur);
        ASSERT_NE(cur, nullptr);
        EXPECT_EQ(cur->elem, m);
        EXPECT_NE(set.attribute(*m, cur), nullptr);
    }
}

TEST_F(AttributedSetXTest, ClearGivesBackEveryReference) {
    ProbeMachine& a = machine("node01");
    ProbeMachine& b = machine("node02");
    ObservedSet set;
    Cursor cur = nullptr;
    set.insert_last(a, cur);
    set.insert_last(b, cur);

    set.clear();
    EXPECT_EQ(set.size(), 0);
    EXPECT_EQ(set.entries(), 0u);
    EXPECT_EQ(a.display_ref(), 1);
    EXPECT_EQ(b.display_ref(), 1);
    EXPECT_EQ(ProbeStatus::live, 0);
    EXPECT_EQ(set.attribute(a, cur), nullptr);
    EXPECT_TRUE(walk(set).empty());

    // A cleared set can be filled again. The fixture's reference has kept b alive in the meantime.
    EXPECT_EQ(set.insert_last(b, cur), 1);
    EXPECT_EQ(walk(set), (std::vector<string>{"node02"}));
}

TEST_F(AttributedSetXTest, DestroyingTheSetReleasesObjectsAndAttributes) {
    ProbeMachine& kept = machine("node01");
    // Not made through machine(), so the set's reference is the only one and giving it back
    // deletes the object.
    auto* onlyInSet = new ProbeMachine("node02", &log);
    ProbeStatus* keptStatus;
    {
        MachineStatusSet set;
        Cursor cur = nullptr;
        set.insert_last(kept, cur);
        set.insert_last(*onlyInSet, cur);
        keptStatus = set.attribute(kept, cur);
        keptStatus->get_ref("test");   // somebody else holds this status
        EXPECT_EQ(ProbeStatus::live, 2);
    }
    EXPECT_EQ(log.deletions, 1) << "the machine only the set held is gone";
    EXPECT_EQ(kept.display_ref(), 1);
    EXPECT_EQ(ProbeStatus::live, 1);
    EXPECT_EQ(keptStatus->display_ref(), 1);
    keptStatus->rel_ref("test");
    EXPECT_EQ(ProbeStatus::live, 0);
}

TEST_F(AttributedSetXTest, ReferenceLabels) {
    ProbeMachine& m = machine("node01");
    // machine() has already logged its own "test" reference, which is not part of the sequence
    // under test.
    log.taken.clear();
    const string made =
        "AttributedSetX<Object, Attribute>::AttributedAssociationX::AttributedAssociationX(Object*) "
        "[with Object = ProbeMachine, Attribute = ProbeStatus]";
    const string copied =
        "AttributedSetX<Object, Attribute>::AttributedAssociationX::AttributedAssociationX(const "
        "AttributedSetX<Object, Attribute>::AttributedAssociationX&) "
        "[with Object = ProbeMachine, Attribute = ProbeStatus]";
    const string destroyed =
        "AttributedSetX<Object, Attribute>::AttributedAssociationX::~AttributedAssociationX() "
        "[with Object = ProbeMachine, Attribute = ProbeStatus]";
    {
        MachineStatusSet set;
        Cursor cur = nullptr;
        // An accepted insert builds a temporary pair, copies it into the table and destroys the
        // temporary: two references taken, one released, one kept.
        set.insert_last(m, cur);
        EXPECT_EQ(log.taken, (std::vector<string>{made, copied}));
        EXPECT_EQ(log.released, (std::vector<string>{destroyed}));

        // A refused insert builds and destroys the temporary without a copy. The third release,
        // checked after the block, comes from the table's entry when the set is destroyed.
        set.insert_last(m, cur);
        EXPECT_EQ(log.taken, (std::vector<string>{made, copied, made}));
        EXPECT_EQ(log.released, (std::vector<string>{destroyed, destroyed}));
    }
    EXPECT_EQ(log.released, (std::vector<string>{destroyed, destroyed, destroyed}));
}

}  // namespace
