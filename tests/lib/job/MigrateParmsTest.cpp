#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "job/Job.h"
#include "job/MigrateParms.h"
#include "job/MigrateUpdateData.h"
#include "sdo/CvType.h"
#include "sdo/CvStream.h"

namespace {

Vector<string> words(std::initializer_list<const char*> list) {
    Vector<string> v(0, 5);
    for (const char* w : list) v.insert(string(w));
    return v;
}

// The master's form of the order reads back what was written, credential
// included; a record cut short is not taken.
TEST(MigrateParmsTest, TheMastersFormReadsBackWhatWasWritten) {
    MigrateParms sent;
    sent.stepId = "h.1.0";
    sent.requestingMachine = "sch";
    sent.migrateType = MIGRATE_RESUME;
    sent.migrateFrom = words({"a1", "a2"});
    sent.migrateTo = words({"b1"});
    sent.yarroJobId = "kj-42";
    sent.messageOption = MIGRATE_MESSAGE_VERBOSE;
    sent.credential.uname(string("alice"));
    sent.credential.uid(1234);
    sent.credential.gid(99);
    CvStream s(XDR_ENCODE);
    ASSERT_TRUE(sent.routeToolOrder(s));
    ASSERT_TRUE(s.endofrecord(TRUE));
    s.decode();
    MigrateParms got;
    ASSERT_TRUE(got.routeToolOrder(s));
    EXPECT_STREQ(got.stepId.data(), "h.1.0");
    EXPECT_STREQ(got.requestingMachine.data(), "sch");
    EXPECT_EQ(got.migrateType, MIGRATE_RESUME);
    EXPECT_STREQ(got.migrateTypeName(), "MIGRATE_RESUME");
    ASSERT_EQ(got.migrateFrom.size(), 2);
    EXPECT_STREQ(got.migrateFrom[1].data(), "a2");
    ASSERT_EQ(got.migrateTo.size(), 1);
    EXPECT_STREQ(got.yarroJobId.data(), "kj-42");
    EXPECT_EQ(got.messageOption, MIGRATE_MESSAGE_VERBOSE);
    EXPECT_TRUE(got.hasCredential);
    EXPECT_STREQ(got.credential.uname().data(), "alice");
    EXPECT_EQ(got.credential.uid(), 1234u);
    EXPECT_EQ(got.credential.gid(), 99u);

    // The central manager's form of the same order has no credential.
    CvStream short_form(XDR_ENCODE);
    ASSERT_TRUE(sent.routeFields(short_form));
    ASSERT_TRUE(short_form.endofrecord(TRUE));
    short_form.decode();
    MigrateParms cut;
    EXPECT_FALSE(cut.routeToolOrder(short_form));
    EXPECT_FALSE(cut.hasCredential);
}

// A peer may put any element where a field of a migration record is: a
// context (here a node) in place of the step id is not taken, and what was
// read is given up whole (the sanitizer build reports it otherwise).
TEST(MigrateParmsTest, AContextWhereAFieldIsIsRefusedAndFreed) {
    struct Case {
        const char* what;
        std::function<int(CvStream&)> read;
    };
    const std::vector<Case> cases = {
        {"the central manager's order", [](CvStream& s) { return MigrateParms{}.routeFields(s); }},
        {"the master's order", [](CvStream& s) { return MigrateParms{}.routeToolOrder(s); }},
        {"the migration update",
         [](CvStream& s) {
             auto* update = new MigrateUpdateData;
             const int ok = update->routeFields(s);
             delete update;
             return ok;
         }},
    };
    // Decoders know nodes once the job library's contexts are registered.
    Job::registerAllocators();
    // A record cut short after a node's type code and empty fields.
    std::vector<unsigned char> record = {0x80, 0, 0, 96, 0, 0, 0, static_cast<unsigned char>(CV_NodeType)};
    record.resize(89, 0);
    record.push_back(5);
    record.push_back(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CvStream s(record.data(), record.size());
        EXPECT_FALSE(c.read(s));
    }
}

}  // namespace
