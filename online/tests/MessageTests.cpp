// Messages: serialised bytes, payload caching, the factory and the two
// IOEBuffer implementations.

#include "OnlineTestSupport.h"

#include "online/COEBlobBuffer.h"
#include "online/COEBuffer.h"
#include "online/COEMessageFactoryRegistry.h"
#include "online/COERequestMessage.h"
#include "online/COEResponseMessage.h"
#include "online/ResultCodes.h"

#include "corelib/ArchiveFields.h"

#include <gtest/gtest.h>

using namespace online_test;

namespace {

// After the base fields come a u32 and a wide string. SerializeFields calls are counted by
// direction, which is how the tests below tell a cached payload from a fresh write. It can also
// fail writes or inject an error after reading.
class TestRequest : public COERequestMessage {
public:
    static constexpr uint32_t kType = 0x2e000001;
    TestRequest() : COERequestMessage(kType) { }

    bool SerializeFields(CArchive& archive) override
    {
        if (!COERequestMessage::SerializeFields(archive))
            return false;
        ++(archive.IsWriting() ? writes : reads);
        if (archive.IsWriting() && failWrite) {
            archive.SetError(E_FAIL);
            return false;
        }
        ArchiveU32(value, archive);
        ArchiveWString(name, archive);
        // The injected error is set only after the fields have read cleanly, so it models a
        // message that parses but is refused; MakeRefusingRequest uses it with
        // OER_E_PAYLOADREFUSED.
        if (!archive.IsWriting() && FAILED(readError))
            archive.SetError(readError);
        return !archive.HasError();
    }

    uint32_t value = 0;
    CoreWString name;
    int writes = 0;
    int reads = 0;
    bool failWrite = false;
    HRESULT readError = S_OK;
};

class TestResponse : public COEResponseMessage {
public:
    static constexpr uint32_t kType = 0x2e100001;
    TestResponse() : COEResponseMessage(kType) { }
};

COEMessage* MakeTestRequest()
{
    return new TestRequest();
}

COEMessage* MakeNothing()
{
    return nullptr;
}

COEMessage* MakeRefusingRequest()
{
    auto* request = new TestRequest();
    request->readError = OER_E_PAYLOADREFUSED;
    return request;
}

// Serialises with the given variant into a new buffer and returns its hex, adding a test failure
// if Serialize returns false.
std::string PayloadHex(COEMessage& message, bool variant = false)
{
    CBuffer payload;
    EXPECT_TRUE(message.Serialize(variant, payload));
    return ToHex(payload);
}

TEST(COEMessage, RequestAndResponseGoldenBytes)
{
    CountedPtr<TestRequest> request = MakeCounted<TestRequest>();
    EXPECT_EQ(request->GetFlags(), 0x300400u);
    // An empty request is one flags byte, the context number, value, then the name as a length
    // byte with no characters.
    EXPECT_EQ(PayloadHex(*request),
        "00"
        "00000000"
        "00000000"
        "00");
    request->SetContextNumber(7);
    request->value = 0x11223344;
    request->name = u"ab";
    request->MarkStale();
    // Context 7 and value 0x11223344 are little-endian; the name is its length 2 followed by two
    // 16-bit units, "a" and "b".
    EXPECT_EQ(PayloadHex(*request),
        "00"
        "07000000"
        "44332211"
        "02"
        "61006200");

    CountedPtr<TestResponse> response = MakeCounted<TestResponse>();
    response->SetContextNumber(0x01020304);
    response->SetResult(OEC_E_CONNECTIONTIMEDOUT);
    // After the flags byte and context 0x01020304 comes the result as a little-endian u32,
    // 0x80041012 here.
    EXPECT_EQ(PayloadHex(*response),
        "00"
        "04030201"
        "12100480");
}

TEST(COEMessage, PayloadIsCachedUntilMarkedStale)
{
    CountedPtr<TestRequest> request = MakeCounted<TestRequest>();
    request->value = 1;
    CBuffer first;
    CBuffer second;
    ASSERT_TRUE(request->Serialize(false, first));
    ASSERT_TRUE(request->Serialize(false, second));
    EXPECT_EQ(request->writes, 1);
    // Equal data pointers show the second Serialize handed out the cached bytes, sharing storage
    // with the first buffer.
    EXPECT_EQ(first.Data(), second.Data());

    // A field changed without marking the payload stale does not reach it.
    request->value = 2;
    // Still value 1: the cache is rebuilt only after MarkStale, so code that changes fields must
    // call it.
    EXPECT_EQ(PayloadHex(*request),
        "00"
        "00000000"
        "01000000"
        "00");
    EXPECT_EQ(request->writes, 1);
    request->MarkStale();
    EXPECT_EQ(PayloadHex(*request),
        "00"
        "00000000"
        "02000000"
        "00");
    EXPECT_EQ(request->writes, 2);

    // Another variant writes again, and records the variant.
    PayloadHex(*request, true);
    EXPECT_EQ(request->writes, 3);
    EXPECT_TRUE(request->GetFlags() & COEMessage::kFlagVariant);
    PayloadHex(*request, true);
    EXPECT_EQ(request->writes, 3);

    // Without caching every Serialize writes.
    request->SetCacheAllowed(false);
    // With caching off, two calls are two writes, taking the count from 3 to 5.
    PayloadHex(*request, true);
    PayloadHex(*request, true);
    EXPECT_EQ(request->writes, 5);
}

TEST(COEMessage, FailedWriteLeavesThePayloadStale)
{
    CountedPtr<TestRequest> request = MakeCounted<TestRequest>();
    request->failWrite = true;
    CBuffer payload;
    EXPECT_FALSE(request->Serialize(false, payload));
    EXPECT_TRUE(request->GetFlags() & COEMessage::kFlagStale);
    // The failed write stores nothing, so the payload stays marked stale and the caller's buffer
    // stays empty.
    EXPECT_TRUE(payload.IsEmpty());
    // The next Serialize tries again instead of handing out the failure.
    request->failWrite = false;
    EXPECT_TRUE(request->Serialize(false, payload));
    EXPECT_EQ(request->writes, 2);
}

TEST(COEMessage, PayloadFromTheNetworkIsReadOnce)
{
    CountedPtr<TestRequest> request = MakeCounted<TestRequest>();
    // c5 is the flags byte, then context 9, value 5, and a name of length 1 holding the unit "z".
    const CBuffer bytes = BufferOf(FromHex("c5"
                                           "09000000"
                                           "05000000"
                                           "01"
                                           "7a00"));
    // With these arguments the bytes are only stored. No field is read (reads stays 0), the fields
    // are not yet valid, and the payload is not marked stale, so Serialize can hand it out as it
    // is.
    ASSERT_EQ(request->SetPayload(bytes, false, false), S_OK);
    EXPECT_FALSE(request->GetFlags() & COEMessage::kFlagFieldsValid);
    EXPECT_FALSE(request->GetFlags() & COEMessage::kFlagStale);
    EXPECT_EQ(request->reads, 0);
    ASSERT_EQ(request->Deserialize(), S_OK);
    // The second Deserialize finds the fields valid and reads nothing, so reads stays 1.
    ASSERT_EQ(request->Deserialize(), S_OK);
    EXPECT_EQ(request->reads, 1);
    EXPECT_EQ(request->GetContextNumber(), 9u);
    EXPECT_EQ(request->value, 5u);
    EXPECT_EQ(std::u16string_view(request->name.Data()), u"z");
    // The local bits 0x40 and 0x80 are never taken from the wire.
    EXPECT_EQ(request->GetFlagsByte(), 0x05);
    // Serialising again hands out the received bytes unchanged.
    CBuffer payload;
    // Serialize reuses the stored bytes, including the 0xc0 bits of the first byte that the flags
    // byte dropped, and writes no fields.
    ASSERT_TRUE(request->Serialize(false, payload));
    EXPECT_EQ(ToHex(payload), ToHex(bytes));
    EXPECT_EQ(request->writes, 0);

    // Short data: the archive's error, fields not valid.
    CountedPtr<TestRequest> cut = MakeCounted<TestRequest>();
    // With true as the last argument, the three bytes after the flags byte cannot hold the context
    // number, and SetPayload itself reports E_FAIL.
    EXPECT_EQ(cut->SetPayload(BufferOf(FromHex("00"
                                               "090000")),
                  false, true),
        E_FAIL);
    EXPECT_FALSE(cut->GetFlags() & COEMessage::kFlagFieldsValid);
}

TEST(COEMessageFactoryRegistry, ResultCodes)
{
    COEMessageFactoryRegistry& registry = COEMessageFactoryRegistry::Instance();
    ASSERT_TRUE(registry.Register(TestRequest::kType, MakeTestRequest));
    // Registering the same creator again for a type succeeds, while a different creator for a
    // taken type is refused.
    EXPECT_TRUE(registry.Register(TestRequest::kType, MakeTestRequest));
    EXPECT_FALSE(registry.Register(TestRequest::kType, MakeNothing));
    ASSERT_TRUE(registry.Register(0x2e000002, MakeNothing));
    ASSERT_TRUE(registry.Register(0x2e000003, MakeRefusingRequest));

    // good holds flags 0, context 9, value 5 and an empty name; cut stops two bytes into the
    // context number.
    const CBuffer good = BufferOf(FromHex("00"
                                          "09000000"
                                          "05000000"
                                          "00"));
    const CBuffer cut = BufferOf(FromHex("00"
                                         "0900"));
    const struct {
        const char* name;
        uint32_t type;
        const CBuffer* payload;
        uint32_t options;
        // Expected results are 0 made, 1 unknown type, 2 creator returned null, 3 payload failed
        // to read and 4 payload refused. Only 0 leaves a message.
        uint32_t result;
    } cases[] = {
        {"made and read", TestRequest::kType, &good, COEMessageFactoryRegistry::kOptionDeserializeNow, 0},
        {"unknown type", 0x2e0000ff, &good, COEMessageFactoryRegistry::kOptionDeserializeNow, 1},
        {"creator returns null", 0x2e000002, &good, 0, 2},
        {"payload does not read", TestRequest::kType, &cut, COEMessageFactoryRegistry::kOptionDeserializeNow,
            3},
        {"payload refused", 0x2e000003, &good, COEMessageFactoryRegistry::kOptionDeserializeNow, 4},
        {"not read yet", TestRequest::kType, &cut, 0, 0},
    };
    // Without kOptionDeserializeNow the cut payload is never read, so the last case still yields a
    // message with result 0.
    for (const auto& c : cases) {
        CountedPtr<COEMessage> message;
        EXPECT_EQ(registry.CreateFromArchive(c.type, *c.payload, c.options, message), c.result) << c.name;
        EXPECT_EQ(static_cast<bool>(message), c.result == 0) << c.name;
    }

    CountedPtr<COEMessage> plain;
    // Create uses the same codes, 1 for an unknown type and 2 for a null creator; on success plain
    // holds the only reference.
    EXPECT_EQ(registry.Create(TestRequest::kType, plain), 0u);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->GetType(), TestRequest::kType);
    EXPECT_EQ(plain->RefCount(), 1u);
    EXPECT_EQ(registry.Create(0x2e0000ff, plain), 1u);
    EXPECT_FALSE(plain);
    EXPECT_EQ(registry.Create(0x2e000002, plain), 2u);
}

TEST(COEMessageFactoryRegistry, CopyAndKeepOptions)
{
    COEMessageFactoryRegistry& registry = COEMessageFactoryRegistry::Instance();
    ASSERT_TRUE(registry.Register(TestRequest::kType, MakeTestRequest));
    const CBuffer bytes = BufferOf(FromHex("00"
                                           "09000000"
                                           "05000000"
                                           "00"));

    CountedPtr<COEMessage> shared;
    ASSERT_EQ(registry.CreateFromArchive(TestRequest::kType, bytes, 0, shared), 0u);
    // Without options the message shares the caller's bytes, and both its flags byte and variant
    // flag stay clear.
    EXPECT_EQ(shared->GetPayload().Data(), bytes.Data());
    EXPECT_EQ(shared->GetFlagsByte(), 0);
    EXPECT_FALSE(shared->GetFlags() & COEMessage::kFlagVariant);

    CountedPtr<COEMessage> copied;
    const uint32_t options = COEMessageFactoryRegistry::kOptionCopyPayload |
        COEMessageFactoryRegistry::kOptionKeep | COEMessageFactoryRegistry::kOptionDeserializeNow;
    ASSERT_EQ(registry.CreateFromArchive(TestRequest::kType, bytes, options, copied), 0u);
    // kOptionCopyPayload gives the message its own copy of the same bytes. With these three
    // options the flags byte becomes kFlagKept, the variant flag is set and the fields are read at
    // once (value 5).
    EXPECT_NE(copied->GetPayload().Data(), bytes.Data());
    EXPECT_EQ(ToHex(copied->GetPayload()), ToHex(bytes));
    EXPECT_EQ(copied->GetFlagsByte(), COEMessage::kFlagKept);
    EXPECT_TRUE(copied->GetFlags() & COEMessage::kFlagVariant);
    EXPECT_EQ(static_cast<TestRequest*>(copied.Get())->value, 5u);
}

TEST(IOEBuffer, TheTwoCopyToBehaviours)
{
    const CBuffer bytes = BufferOf(std::string_view("0123456789"));
    CountedPtr<COEBuffer> buffer = CountedPtr<COEBuffer>::Adopt(COEBuffer::Create(bytes));
    CountedPtr<COEBlobBuffer> blob = CountedPtr<COEBlobBuffer>::Adopt(COEBlobBuffer::Create(bytes));
    ASSERT_TRUE(buffer && blob);
    EXPECT_EQ(buffer->GetSize(), 10u);
    EXPECT_EQ(buffer->GetData(), bytes.Data());

    // Each case starts with size at 99, so a reported 99 shows CopyTo left the size untouched.
    const struct {
        const char* name;
        IOEBuffer* target;
        bool nullDst;
        uint32_t max;
        HRESULT result;
        uint32_t size; // reported
        std::string copied;
    } cases[] = {
        {"buffer, room for all", buffer.Get(), false, 16, S_OK, 10, "0123456789"},
        {"buffer, exact room", buffer.Get(), false, 10, S_OK, 10, "0123456789"},
        {"buffer, cut short", buffer.Get(), false, 4, E_FAIL, 10, "0123"},
        {"buffer, no room", buffer.Get(), false, 0, E_FAIL, 99, ""},
        {"buffer, null dst", buffer.Get(), true, 16, E_FAIL, 99, ""},
        {"blob, room for all", blob.Get(), false, 16, S_OK, 10, "0123456789"},
        {"blob, cut short", blob.Get(), false, 4, S_OK, 4, "0123"},
        {"blob, no room", blob.Get(), false, 0, S_OK, 0, ""},
        {"blob, null dst", blob.Get(), true, 16, E_POINTER, 99, ""},
    };
    // COEBuffer reports the full size 10 and fails when max is short, still copying max bytes;
    // with max 0 or no destination it fails without touching size. COEBlobBuffer copies at most
    // max bytes, reports the count copied and succeeds, failing with E_POINTER on a null
    // destination.
    for (const auto& c : cases) {
        // Zero-filled and larger than the data, so std::string(out) ends right after the copied
        // bytes.
        char out[16] = {};
        uint32_t size = 99;
        EXPECT_EQ(c.target->CopyTo(c.nullDst ? nullptr : out, &size, c.max), c.result) << c.name;
        EXPECT_EQ(size, c.size) << c.name;
        EXPECT_EQ(std::string(out), c.copied) << c.name;
    }
    char out[4];
    // A null size pointer makes COEBuffer fail but not COEBlobBuffer.
    EXPECT_EQ(buffer->CopyTo(out, nullptr, 4), E_FAIL);
    EXPECT_EQ(blob->CopyTo(out, nullptr, 4), S_OK);
}

TEST(IOEBuffer, QueryInterfaceAndCounting)
{
    IOEBuffer* buffer = COEBuffer::Create(BufferOf(std::string_view("x")));
    ASSERT_TRUE(buffer);
    void* out = nullptr;
    // Each successful QueryInterface adds a reference: 1 from Create plus 2 makes AddRef return 4,
    // the failed call adds none, and four Releases then reach 0.
    EXPECT_EQ(buffer->QueryInterface(IID_IOEBuffer, &out), S_OK);
    EXPECT_EQ(out, buffer);
    EXPECT_EQ(buffer->QueryInterface(IID_IUnknown, &out), S_OK);
    const IID other = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    EXPECT_EQ(buffer->QueryInterface(other, &out), E_NOINTERFACE);
    // A failed query also clears out.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(buffer->QueryInterface(IID_IOEBuffer, nullptr), E_POINTER);
    EXPECT_EQ(buffer->AddRef(), 4u);
    EXPECT_EQ(buffer->Release(), 3u);
    EXPECT_EQ(buffer->Release(), 2u);
    EXPECT_EQ(buffer->Release(), 1u);
    EXPECT_EQ(buffer->Release(), 0u);
}

} // namespace
