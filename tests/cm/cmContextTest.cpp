#include <gtest/gtest.h>

#include "base/cmContext.h"
#include "sdo/CvStream.h"

namespace {

TEST(cmContextTest, NeverTravelsHasNoFieldsAndGivesUpWhatIsInserted) {
    cmContext record;
    CvStream s(XDR_ENCODE);
    EXPECT_EQ(record.route(s), 0);
    EXPECT_EQ(record.fetch(CV_VarEndOfContext), nullptr);
    EXPECT_EQ(record.fetch("name"), nullptr);
    // The element is the record's to free; the leak checker sees it if not.
    EXPECT_EQ(record.insert(CV_VarEndOfContext, Element::allocate_string(string("kept?"))), 0);
}

}  // namespace
