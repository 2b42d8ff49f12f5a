/*
 * Checks the two lookups that turn numeric codes into text for display. Both accept a code that
 * has no name but answer differently: type_to_string gives the one word UNKNOWN, while
 * specification_name gives the number itself in decimal.
 */
#include <gtest/gtest.h>

#include "sdo/CvFieldIds.h"
#include "sdo/CvType.h"

namespace {

TEST(CvTypeTest, DisplayNames) {
    struct Case {
        int type;
        const char* name;
    };
    const Case cases[] = {
        {CV_ContextType, "Context"},
        {17, "Context"},
        {CV_IntegerType, "Integer"},
        {CV_StringType, "String"},
        {CV_MachineGroupType, "MachineGroup"},
        {CV_MetaResponseSynchronizeType, "MetaResponseSynchronize"},
        {CV_MaxType, "Max"},
        {1, "UNKNOWN"},
        {-5, "UNKNOWN"},
    };
    for (const auto& c : cases) EXPECT_STREQ(type_to_string(c.type), c.name) << c.type;
}

TEST(CvTypeTest, SpecificationNames) {
    struct Case {
        int id;
        const char* name;
    };
    const Case cases[] = {
        {CV_VarContextListOwner, "CV_VarContextListOwner"},
        {5001, "CV_VarContextListItems"},
        {37001, "CV_VarQueryParmsFlag"},
        {37999, "37999"},
        {-1, "-1"},
    };
    // The cast lets ids through that match no enumerator, such as 37999, which comes back as the
    // text 37999.
    for (const auto& c : cases)
        EXPECT_STREQ(specification_name(static_cast<CV_Specification>(c.id)).data(), c.name) << c.id;
}

}  // namespace
