// The program folder: the canonical folder of this test program.

#include "platform/ProgramFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(ProgramFolder, IsTheFolderOfThisProgram)
{
    char* expected = realpath(ELD_PROGRAM_FOLDER, nullptr);
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(platform::ProgramFolder(), std::string(expected));
    std::free(expected);
}

} // namespace
