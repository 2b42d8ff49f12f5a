/*
 * Checks that a type's name is cut correctly out of a compiler's function signature text, and that
 * real types give their plain names.
 */
#include <gtest/gtest.h>

#include "util/TypeName.h"

struct NamedProbe {};

TEST(TypeNameTest, TakesTheArgumentFromEitherSignatureForm) {
    struct Case {
        const char* signature;
        const char* name;
    };
    // The name starts after "T = " in both forms and ends before the last bracket, so Vector<int>
    // stays whole.
    const Case cases[] = {
        {"const char* type_name_of() [with T = CvMachine]", "CvMachine"},
        {"const char *type_name_of() [T = CvMachine]", "CvMachine"},
        {"const char* type_name_of() [with T = Vector<int>]", "Vector<int>"},
        {"const char* type_name_of() [with T = {anonymous}::Probe]", "{anonymous}::Probe"},
    };
    for (const Case& c : cases) EXPECT_STREQ(type_name_from_signature(c.signature).data(), c.name) << c.signature;
}

TEST(TypeNameTest, NamesATypeOfThisProgram) {
    EXPECT_STREQ(type_name_of<NamedProbe>(), "NamedProbe");
    EXPECT_STREQ(type_name_of<int>(), "int");
}
