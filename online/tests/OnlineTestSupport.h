#pragma once
// Helpers of the online library's tests: the independent Python oracle
// (oracle.py beside this file), the test key pair, hexadecimal text and
// temporary folders.

#include "corelib/CBuffer.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace online_test {

std::filesystem::path SourceDir(); // the repository, from ELD_TEST_SOURCE_DIR
std::filesystem::path PrivateKeyPem(); // tests/fixtures/keys/patch_server_test_private.pem
std::filesystem::path PublicKeyDer(); // tests/fixtures/keys/patch_server_test_public.der

// Runs oracle.py with the arguments under /usr/bin/python3; input goes to its
// stdin. Returns its stdout without the trailing line end; a failed run adds
// a test failure and returns "".
std::string RunOracle(const std::vector<std::string>& args, std::string_view input = {});

std::string ToHex(const uint8_t* data, size_t size);
std::string ToHex(const CBuffer& buffer);
std::string ToHex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> FromHex(std::string_view hex);
CBuffer BufferOf(const std::vector<uint8_t>& bytes);
CBuffer BufferOf(std::string_view text);
std::vector<uint8_t> BytesOf(const CBuffer& buffer);
std::vector<uint8_t> ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// A new folder under the temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace online_test
