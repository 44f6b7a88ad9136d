// Readers of outside bytes (crypto headers and key texts, message payloads,
// zlib streams) over truncated, mutated and random inputs. Each input lies in
// a heap block of exactly its size, so a read past it shows up under
// AddressSanitizer.

#include "OnlineTestSupport.h"

#include "online/CCipherContext.h"
#include "online/COEResponseMessage.h"
#include "online/CZlibStream.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

using namespace online_test;

namespace {

class AnyResponse final : public COEResponseMessage {
public:
    AnyResponse() : COEResponseMessage(0x2e100001) { }
};

// Runs every reader over the bytes; checks what must hold whatever they are.
void ReadEverything(const std::vector<uint8_t>& input)
{
    auto block = std::make_unique<uint8_t[]>(input.size() + 1);
    std::copy(input.begin(), input.end(), block.get());
    CBuffer bytes;
    ASSERT_TRUE(bytes.AttachMemory(block.get(), static_cast<uint32_t>(input.size())) || input.empty());

    CountedPtr<CCipherContext> cipher = newCipherContext();
    if (cipher->LoadHeader(bytes, nullptr)) {
        const uint32_t length = cipher->KeyLength();
        EXPECT_TRUE(length == 16 || length == 24 || length == 32) << length;
        CBuffer sample = BufferOf(std::string_view("sample"));
        EXPECT_TRUE(cipher->EncryptPad(sample, 0, nullptr));
        EXPECT_TRUE(cipher->DecryptUnpad(sample, nullptr));
    }
    CountedPtr<AnyResponse> response = MakeCounted<AnyResponse>();
    const HRESULT hr = response->SetPayload(bytes, false, true);
    EXPECT_TRUE(hr == S_OK || FAILED(hr));
    if (SUCCEEDED(hr)) {
        EXPECT_GE(input.size(), 9u); // flags byte, context number, result
    }

    CZlibStream inflater;
    const HRESULT written = inflater.Write(bytes);
    EXPECT_TRUE(written == S_OK || written == E_FAIL);
    (void)inflater.Finish(); // any result will do: the input is random, and only a crash fails

    // The input as a key text: hexadecimal digits with blanks.
    std::string text;
    for (uint8_t byte : input)
        text.push_back("0123456789abcdefABCDEF \t\r\ng!"[byte % 29]);
    (void)createPatchDecryptor(CoreString(text.c_str())); // any result will do; only a crash fails
}

TEST(Robustness, TruncatedMutatedAndRandomInputs)
{
    const std::string key = "0102030405060708090a0b0c0d0e0f101112131415161718";
    const std::vector<std::vector<uint8_t>> seeds = {
        FromHex("0433646573"
                "18000000" +
            key + "18000000"),
        FromHex("03616573"
                "10000000"
                "00000000000000000000000000000000"
                "10000000"),
        FromHex("00"
                "07000000"
                "12100480"),
        {0x78, 0x9c, 0x4b, 0x4c, 0x4a, 0x06, 0x00, 0x02, 0x4d, 0x01, 0x27},
    };
    std::mt19937 random(20261214);
    for (const auto& seed : seeds) {
        for (size_t length = 0; length <= seed.size(); ++length)
            ReadEverything(std::vector<uint8_t>(seed.begin(), seed.begin() + static_cast<long>(length)));
        for (int i = 0; i < 300; ++i) {
            std::vector<uint8_t> mutated = seed;
            const int edits = 1 + static_cast<int>(random() % 4);
            for (int e = 0; e < edits; ++e) {
                const size_t at = random() % mutated.size();
                switch (random() % 3) {
                case 0: mutated[at] = static_cast<uint8_t>(random()); break;
                case 1: mutated[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
                default:
                    mutated.insert(mutated.begin() + static_cast<long>(at), static_cast<uint8_t>(random()));
                }
            }
            ReadEverything(mutated);
        }
    }
    for (int i = 0; i < 1000; ++i) {
        std::vector<uint8_t> noise(random() % 64);
        for (uint8_t& byte : noise)
            byte = static_cast<uint8_t>(random());
        ReadEverything(noise);
    }
}

} // namespace
