/*
 * Checks the plain behaviour of the two update classes: their type numbers, what their handlers
 * answer when nothing overrides them, and lookup of a field by name. For the lookup, a template
 * derives from either class and overrides just the fetch by identifier, so a value found by name
 * shows that the name form went through the override.
 */
#include <gtest/gtest.h>

#include "job/CkptUpdateData.h"
#include "job/MigrateUpdateData.h"
#include "sdo/IntegerElement.h"

namespace {

TEST(UpdateDataTest, CheckpointUpdateDefaults) {
    CkptUpdateData update;
    EXPECT_EQ(update.sub_type(), CV_CkptUpdateType);
    EXPECT_EQ(static_cast<int>(update.sub_type()), 84);
    EXPECT_EQ(update.processCkptStartFail(nullptr), 0);
    EXPECT_EQ(update.requestCkpt(nullptr), 1);
    EXPECT_EQ(update.fetch("CV_VarStepVarsCkptDir"), nullptr);   // no fields of its own
}

TEST(UpdateDataTest, MigrationUpdateDefaults) {
    MigrateUpdateData update;
    EXPECT_EQ(update.sub_type(), CV_MigrateUpdateType);
    EXPECT_EQ(static_cast<int>(update.sub_type()), 216);
    update.abortMigration();
    EXPECT_EQ(update.processMigrateMessage(nullptr), 0);
    EXPECT_EQ(update.processMigrateReady(nullptr), 0);
    EXPECT_EQ(update.processMigratePaused(nullptr), 0);
    EXPECT_EQ(update.processMigrateVerify(nullptr), 0);
    EXPECT_EQ(update.fetch("CV_VarStepVarsCkptDir"), nullptr);
}

// The name form finds the field through its identifier's name.
template <class Base>
struct WithOneField : Base {
    // Declaring this overload hides the base's other fetch forms, so without the using-declaration
    // below the call by name would not compile.
    Element* fetch(CV_Specification id) override {
        // The element is newly allocated and belongs to the caller, who gives it back with
        // deallocate().
        return id == CV_VarStepVarsCkptInterval ? Element::allocate_int(30) : nullptr;
    }
    using Base::fetch;
};

template <class Update>
void expectFieldByName() {
    Update update;
    Element* found = update.fetch("CV_VarStepVarsCkptInterval");
    ASSERT_NE(found, nullptr);
    int value = 0;
    EXPECT_TRUE(found->to_int(value));
    EXPECT_EQ(value, 30);
    found->deallocate();
    // Names match exactly, case included.
    for (const char* other : {"CV_VarStepVarsCkptDir", "cv_varstepvarsckptinterval", "", "CV_VarEndOfContext"})
        EXPECT_EQ(update.fetch(other), nullptr) << other;
    EXPECT_EQ(update.fetch(static_cast<const char*>(nullptr)), nullptr);
}

TEST(UpdateDataTest, FieldsAreFoundByTheirIdentifierName) {
    expectFieldByName<WithOneField<CkptUpdateData>>();
    expectFieldByName<WithOneField<MigrateUpdateData>>();
}

}  // namespace
