/*
 * Reads and writes whole files in binary mode, so bytes pass through unchanged; a failed write
 * becomes a non-fatal test failure and the test goes on.
 */
#pragma once
// Whole-file reads and writes for the patch client's tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fettle_test {

inline std::string ReadAll(const std::filesystem::path& path)
{
    // A missing file leaves the stream unopened, so nothing is copied and the result is an empty
    // string rather than an error.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteText(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    EXPECT_TRUE(out) << "could not write " << path;
}

} // namespace fettle_test
