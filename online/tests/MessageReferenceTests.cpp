// Message references inside archives: golden bytes, reading through the
// message factory, and the failures a reader meets.

#include "OnlineTestSupport.h"
#include "RouterTestSupport.h"

#include "online/COEMessageFactoryRegistry.h"
#include "online/MessageReference.h"
#include "online/VersionlessArchive.h"

#include "corelib/ArchiveFields.h"
#include "corelib/CBufferArchive.h"

#include <gtest/gtest.h>

using namespace online_test;

namespace {

// Its own bytes are the base fields followed by one little-endian u32. failWrite makes a write
// fail with E_FAIL before value is written, so writing fails while reading is unaffected.
class RefMessage : public COEMessage {
public:
    static constexpr uint32_t kType = 0x2e0000b5;
    RefMessage() : COEMessage(kType) { }

    bool SerializeFields(CArchive& archive) override
    {
        // Base fields come first; the golden bytes below show them as the single "00" byte ahead
        // of value, which is why the length field reads 5.
        if (!COEMessage::SerializeFields(archive))
            return false;
        if (archive.IsWriting() && failWrite) {
            archive.SetError(E_FAIL);
            return false;
        }
        ArchiveU32(value, archive);
        return !archive.HasError();
    }

    uint32_t value = 0;
    bool failWrite = false;
};

COEMessage* MakeRefMessage()
{
    return new RefMessage();
}

// Registered under kFailingCreatorType so a reader meets a known type whose creator yields no
// message.
COEMessage* MakeNothing()
{
    return nullptr;
}

constexpr uint32_t kFailingCreatorType = 0x2e0000b6;

class MessageReference : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The registry is one instance shared by every test, so registering the same type with the
        // same creator again has to succeed for SetUp to pass each time.
        ASSERT_TRUE(COEMessageFactoryRegistry::Instance().Register(RefMessage::kType, MakeRefMessage));
        ASSERT_TRUE(COEMessageFactoryRegistry::Instance().Register(kFailingCreatorType, MakeNothing));
    }

    // Writes the reference, then an end marker, into a version-less archive.
    static std::string Written(CountedPtr<COEMessage> message, bool expectOk = true)
    {
        CBufferArchive archive;
        // The return value and the archive's error must agree: on success nothing is flagged, on
        // failure the error is set.
        EXPECT_EQ(ArchiveMessageReference(message, archive), expectOk);
        EXPECT_EQ(archive.HasError(), !expectOk);
        return ToHex(archive.GetWritten());
    }

    // Reads one reference from the bytes into message.
    static bool Read(const std::string& hex, CountedPtr<COEMessage>& message, HRESULT* error = nullptr)
    {
        bool ok = false;
        const HRESULT hr = LoadVersionless(BufferOf(FromHex(hex)),
            [&](CArchive& archive) { ok = ArchiveMessageReference(message, archive); });
        // ok comes from the lambda and hr from LoadVersionless; requiring them to agree means a
        // failed reference read must also fail the whole load.
        EXPECT_EQ(ok, SUCCEEDED(hr));
        if (error)
            *error = hr;
        return ok;
    }
};

TEST_F(MessageReference, WritesTheTypeAndTheMessagesOwnBytes)
{
    CountedPtr<RefMessage> message = MakeCounted<RefMessage>();
    message->value = 0x01020304;
    EXPECT_EQ(Written(message),
        "b500002e" // type
        "05000000" // length
        "00"
        "04030201"); // the message's own serialisation
    // A null message is written as a zero type and nothing else: no length and no message bytes.
    EXPECT_EQ(Written(nullptr), "00000000");

    message->failWrite = true;
    // Without MarkStale the payload cached by the first Written would be handed out again, and
    // failWrite would never be reached.
    message->MarkStale();
    Written(message, false);
}

TEST_F(MessageReference, ReadsThroughTheFactory)
{
    CountedPtr<COEMessage> held = MakeCounted<RefMessage>();
    COEMessage* old = held.Get();
    // Read replaces held, which would otherwise free the old message before its count could be
    // checked.
    old->AddRef(); // a second holder keeps the old message alive to count it
    ASSERT_TRUE(Read("b500002e"
                     "05000000"
                     "00"
                     "44332211",
        held));
    ASSERT_TRUE(held);
    EXPECT_NE(held.Get(), old);
    // The extra reference kept it at 2 before Read; dropping held's reference leaves 1.
    EXPECT_EQ(old->RefCount(), 1u); // the reference was given back
    old->Release();
    EXPECT_EQ(held->GetType(), RefMessage::kType);
    EXPECT_EQ(held->RefCount(), 1u);
    EXPECT_EQ(static_cast<RefMessage*>(held.Get())->value, 0x11223344u);

    // Type 0: no message, no error.
    EXPECT_TRUE(Read("00000000", held));
    EXPECT_FALSE(held);
}

TEST_F(MessageReference, UnknownTypeIsLoggedAndFails)
{
    online_test::LogCapture log;
    CountedPtr<COEMessage> held = MakeCounted<RefMessage>();
    HRESULT error = S_OK;
    // Type 0xdeadbeef has no registered creator; a length of 1 and one byte follow, so only the
    // type is at fault.
    EXPECT_FALSE(Read("efbeadde"
                      "01000000"
                      "00",
        held, &error));
    EXPECT_EQ(error, E_FAIL);
    EXPECT_FALSE(held);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 1u);
    EXPECT_EQ(lines[0].text,
        "Failed to allocate message 0xdeadbeef, did you add a cross servermessage and forget to declare a "
        "MessageFactoryPlugin?\n");
}

TEST_F(MessageReference, BadBytesFailWithoutAMessage)
{
    online_test::LogCapture log;
    struct Case {
        const char* name;
        std::string hex;
        bool logged;
    };
    // Each case breaks at a different point. Length 2 gives too few bytes for the base byte plus a
    // u32, and length 9 runs past the single byte present. The third has only two of the four type
    // bytes, and the fourth's registered creator returns null.
    const Case cases[] = {
        {"message bytes too short",
            "b500002e"
            "02000000"
            "0001",
            false},
        {"length beyond the data",
            "b500002e"
            "09000000"
            "00",
            false},
        {"type cut short", "b500", false},
        {"creator makes nothing",
            "b600002e"
            "01000000"
            "00",
            true},
    };
    for (const Case& c : cases) {
        // A fresh held for each case, so an empty held afterwards shows Read cleared it rather
        // than never set it.
        CountedPtr<COEMessage> held = MakeCounted<RefMessage>();
        HRESULT error = S_OK;
        EXPECT_FALSE(Read(c.hex, held, &error)) << c.name;
        EXPECT_EQ(error, E_FAIL) << c.name;
        EXPECT_FALSE(held) << c.name;
    }
    EXPECT_EQ(log.Lines().size(), 1u); // only the creator that made nothing
}

TEST_F(MessageReference, ArchiveAlreadyInErrorWritesNothingMore)
{
    CBufferArchive archive;
    archive.SetError(E_OUTOFMEMORY);
    CountedPtr<COEMessage> message = MakeCounted<RefMessage>();
    // Called with the error already set: it returns false, keeps the earlier error instead of
    // replacing it, and writes no bytes.
    EXPECT_FALSE(ArchiveMessageReference(message, archive));
    EXPECT_EQ(archive.GetError(), E_OUTOFMEMORY);
    EXPECT_EQ(archive.GetWritten().Size(), 0u);
}

} // namespace
