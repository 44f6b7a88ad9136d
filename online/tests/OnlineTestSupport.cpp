/*
 * Helpers shared by the online tests. Fixture paths come from ELD_TEST_SOURCE_DIR. RunOracle runs
 * the Python oracle as a child process and trims its output. The rest convert between hex text,
 * byte vectors and CBuffer, read and write whole files, and own a scratch folder. Each path helper
 * goes through SourceDir, so an unset variable throws before any fixture is opened.
 */
#include "OnlineTestSupport.h"
#include "testsupport/ScratchFolder.h"

#include "testsupport/ChildProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace online_test {

std::filesystem::path SourceDir()
{
    const char* dir = std::getenv("ELD_TEST_SOURCE_DIR");
    // An empty value is treated like an unset one.
    if (!dir || !*dir)
        throw std::runtime_error("ELD_TEST_SOURCE_DIR is not set");
    return dir;
}

std::filesystem::path PrivateKeyPem()
{
    return SourceDir() / "tests/fixtures/keys/patch_server_test_private.pem";
}

std::filesystem::path PublicKeyDer()
{
    return SourceDir() / "tests/fixtures/keys/patch_server_test_public.der";
}

std::string RunOracle(const std::vector<std::string>& args, std::string_view input)
{
    std::vector<std::string> argv = {"/usr/bin/python3", (SourceDir() / "online/tests/oracle.py").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::ProcessResult result = testsupport::RunProcess(argv, input);
    // Only the first argument is named in the failure message.
    EXPECT_EQ(result.exitStatus, 0) << "oracle.py " << (args.empty() ? "" : args[0]) << " failed";
    if (result.exitStatus != 0)
        return {};
    // Trailing CR and LF are stripped, so the output compares directly with strings such as ToHex
    // results.
    while (!result.output.empty() && (result.output.back() == '\n' || result.output.back() == '\r'))
        result.output.pop_back();
    return result.output;
}

std::string ToHex(const uint8_t* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        // High nibble first: byte 0xb5 gives "b5".
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 15]);
    }
    return text;
}

std::string ToHex(const CBuffer& buffer)
{
    return ToHex(buffer.Data(), buffer.Size());
}

std::string ToHex(const std::vector<uint8_t>& bytes)
{
    return ToHex(bytes.data(), bytes.size());
}

std::vector<uint8_t> FromHex(std::string_view hex)
{
    std::vector<uint8_t> bytes;
    // Upper and lower case letters both map to 10 to 15 because 0x20 forces lower case; other
    // characters are not checked.
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    // Digits are taken in pairs and an odd last digit is dropped: "b50" gives the single byte
    // 0xb5.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
    return bytes;
}

CBuffer BufferOf(const std::vector<uint8_t>& bytes)
{
    return CBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

CBuffer BufferOf(std::string_view text)
{
    return CBuffer(text.data(), static_cast<uint32_t>(text.size()));
}

std::vector<uint8_t> BytesOf(const CBuffer& buffer)
{
    // An empty buffer gives an empty vector without reading Data().
    if (buffer.IsEmpty())
        return {};
    return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Size());
}

std::vector<uint8_t> ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Write errors surface at the flush check and throw with the path.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path.string());
}

TempDir::TempDir()
{
    m_path = testsupport::MakeScratchFolder("eld-online");
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing; a folder that cannot be removed
    // is left behind.
    std::filesystem::remove_all(m_path, ignored);
}

} // namespace online_test
