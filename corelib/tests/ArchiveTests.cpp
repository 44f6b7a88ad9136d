/*
 * Unit tests for the archive layer, checked against hand-written golden bytes: the field routines,
 * buffer and archive mechanics, the version context, versioned archives and a cache image built on
 * them. Most tests build a Record from a lambda and run the same body through Write, which saves
 * with no header word, and then through Read into a fresh CBufferArchive. Because one body serves
 * both directions, each field is written and read by the same call. Versioned tests instead call
 * DeclaredVersions().Add, BeginWrite or BeginRead, the body and Finish, in that order, and then
 * check the header word and the trailing table byte by byte.
 */
#include "ArchiveHarness.h"
#include "BufferBytes.h"

#include "corelib/ArchiveFields.h"
#include "corelib/CBufferArchive.h"
#include "corelib/CVersionContext.h"
#include "corelib/CoreVersionHeader.h"
#include "corelib/LittleEndian.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// A serialisable made of one routine, so each test states its record inline.
class Record final : public CSerializable {
public:
    explicit Record(std::function<void(CArchive&)> body) : m_body(std::move(body)) { }
    // The verdict comes from the archive's error state after the body runs, so a body reports
    // failure only by leaving the archive in error.
    bool Serialize(CArchive& archive) override
    {
        m_body(archive);
        return !archive.HasError();
    }

private:
    std::function<void(CArchive&)> m_body;
};

// Writes with a plain Save (no header word) and returns the bytes.
Bytes Write(const std::function<void(CArchive&)>& body)
{
    CBufferArchive archive;
    Record record(body);
    // An empty CBuffer destination makes Save write into the archive's own growable storage.
    // GetWritten then returns only the bytes up to the write position.
    EXPECT_TRUE(archive.Save(record, CBuffer()));
    return ToBytes(archive.GetWritten());
}

// Reads bytes with a plain Load into the given archive, which the caller then checks.
void Read(const Bytes& bytes, CBufferArchive& archive, const std::function<void(CArchive&)>& body)
{
    Record record(body);
    // Load's result is ignored here because the caller inspects the archive's error, position and
    // Remaining itself.
    archive.Load(record, CBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

CBuffer BufferOf(const Bytes& bytes)
{
    // A non-owning view over the vector, which must outlive every archive that reads from it.
    return CBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// hashString("OEMinimalEnvelope") = 0x017CD2A5 and hashString("ChecksumCache")
// = 0x03F2DB05, worked out by hand from the ELF hash.
constexpr uint32_t kEnvelopeTag = 0x017CD2A5;
constexpr uint32_t kCacheTag = 0x03F2DB05;

// ---- field routines -------------------------------------------------------

TEST(ArchivePackedU32, GoldenBytesAtEachBoundary)
{
    struct Case {
        uint32_t value;
        Bytes bytes;
    };
    // The packed form can be read off these bytes. Values up to 0x7F take one byte. Up to 0x3FFF
    // they take two bytes: 0x80 with bits 8 to 13, then the low byte, so 300 = 0x12C gives 0x81,
    // 0x2C. Larger values take four bytes: 0xC0 with bits 24 to 29, then bits 16 to 23, then the
    // low 16 bits little-endian. For 70000 = 0x11170 that gives 0xC0, 0x01, 0x70, 0x11.
    const Case cases[] = {
        {0, {0x00}},
        {0x7F, {0x7F}},
        {0x80, {0x80, 0x80}},
        {300, {0x81, 0x2C}},
        {0x3FFF, {0xBF, 0xFF}},
        {0x4000, {0xC0, 0x00, 0x00, 0x40}},
        {70000, {0xC0, 0x01, 0x70, 0x11}},
        {0x12345678, {0xD2, 0x34, 0x78, 0x56}},
        {0x3FFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        uint32_t value = c.value;
        // The value is written first and then read back from the golden bytes, so both directions
        // are pinned to the same encoding.
        EXPECT_EQ(Write([&](CArchive& a) { ArchivePackedU32(value, a); }), c.bytes) << c.value;
        CBufferArchive reader;
        uint32_t read = 0xDEAD;
        Read(c.bytes, reader, [&](CArchive& a) { ArchivePackedU32(read, a); });
        EXPECT_FALSE(reader.HasError());
        EXPECT_EQ(read, c.value);
        // Each encoding must be consumed exactly, with no trailing byte left over.
        EXPECT_EQ(reader.Remaining(), 0u);
    }
}

TEST(ArchivePackedU32, TooLargeToWriteAndShortToRead)
{
    CBufferArchive writer;
    // This is the first value beyond the 30 bits the four-byte form can carry.
    uint32_t tooLarge = 0x40000000;
    Record record([&](CArchive& a) { ArchivePackedU32(tooLarge, a); });
    EXPECT_FALSE(writer.Save(record, CBuffer()));
    EXPECT_EQ(writer.GetError(), E_FAIL);
    // The oversized value fails before any byte is written, so the position stays at zero.
    EXPECT_EQ(writer.GetPosition(), 0u);

    // The three inputs are empty data, the first byte of a two-byte form and three bytes of a
    // four-byte form. Each is too short for the width its first byte announces.
    const Bytes shortInputs[] = {{}, {0x81}, {0xC0, 0x01, 0x70}};
    for (const Bytes& bytes : shortInputs) {
        CBufferArchive reader;
        uint32_t value = 77;
        Read(bytes, reader, [&](CArchive& a) { ArchivePackedU32(value, a); });
        EXPECT_EQ(reader.GetError(), E_FAIL) << bytes.size();
        // A short read leaves the destination untouched.
        EXPECT_EQ(value, 77u) << bytes.size();
    }
}

TEST(ArchiveFields, GoldenRecord)
{
    bool flag = true;
    uint16_t u16 = 0x1234;
    uint32_t u32 = 0xDEADBEEF;
    // E_FAIL is 0x80004005, which the golden row below holds as a little-endian word.
    int32_t hr = E_FAIL;
    uint64_t u64 = 0x0102030405060708ull;
    double half = 0.5;
    CoreString text("hi");
    CoreWString wide(u"\u00E9!");
    const uint8_t raw[] = {0xAA, 0xBB, 0xCC};
    CBuffer buffer(raw, sizeof raw);
    GUID guid = {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
    auto body = [&](CArchive& a) {
        ArchiveBool(flag, a);
        ArchiveU16(u16, a);
        ArchiveU32(u32, a);
        ArchiveU32(hr, a);
        ArchiveU64(u64, a);
        ArchiveDouble(half, a);
        ArchiveString(text, a);
        ArchiveWString(wide, a);
        ArchiveBuffer(buffer, a);
        serializeGuid(guid, a);
    };
    // Strings carry a one-byte count here: narrow strings count bytes, and wide strings count
    // UTF-16 units at two bytes each. A buffer carries a four-byte length. GUID Data1 to Data3 are
    // stored little-endian and Data4 as raw bytes.
    const Bytes golden = {
        0x01, // bool
        0x34, 0x12, // u16
        0xEF, 0xBE, 0xAD, 0xDE, // u32
        0x05, 0x40, 0x00, 0x80, // HRESULT
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, // u64
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x3F, // 0.5
        0x02, 'h', 'i', // narrow string
        0x02, 0xE9, 0x00, '!', 0x00, // wide string: unit count, units
        0x03, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC, // buffer
        0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, // GUID Data1-3
        0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, // Data4
    };
    ASSERT_EQ(Write(body), golden);

    // Every destination is reset so that the read must restore each value from the bytes.
    flag = false;
    u16 = u32 = 0;
    hr = 0;
    u64 = 0;
    half = 0;
    text = "";
    wide = u"";
    buffer = CBuffer();
    guid = GUID{};
    CBufferArchive reader;
    Read(golden, reader, body);
    EXPECT_FALSE(reader.HasError());
    EXPECT_TRUE(flag);
    EXPECT_EQ(u16, 0x1234);
    EXPECT_EQ(u32, 0xDEADBEEF);
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(u64, 0x0102030405060708ull);
    EXPECT_EQ(half, 0.5);
    EXPECT_EQ(text.View(), "hi");
    EXPECT_EQ(text.Capacity(), 3u); // exactly count + terminator
    EXPECT_EQ(wide.View(), u"\u00E9!");
    EXPECT_EQ(ToBytes(buffer), (Bytes{0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(guid, (GUID{0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}}));
    EXPECT_EQ(reader.Remaining(), 0u);
}

TEST(ArchiveFields, EmptyStringsAndBuffers)
{
    CoreString text;
    CoreWString wide;
    CBuffer buffer;
    auto body = [&](CArchive& a) {
        ArchiveString(text, a);
        ArchiveWString(wide, a);
        ArchiveBuffer(buffer, a);
    };
    // An empty narrow string, an empty wide string and an empty buffer cost one, one and four zero
    // bytes.
    const Bytes golden = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    ASSERT_EQ(Write(body), golden);
    text = "x";
    wide = u"y";
    const uint8_t raw[] = {1};
    // The destinations start non-empty so that reading an empty field is seen to clear them.
    buffer = CBuffer(raw, 1);
    CBufferArchive reader;
    Read(golden, reader, body);
    EXPECT_FALSE(reader.HasError());
    EXPECT_TRUE(text.IsEmpty());
    EXPECT_EQ(text.Data(), CoreString().Data()); // the shared empty string
    EXPECT_TRUE(wide.IsEmpty());
    EXPECT_EQ(buffer.Size(), 0u);
}

TEST(ArchiveFields, BadInputIsRefusedAndLaterFieldsAreSkipped)
{
    struct Case {
        const char* name;
        Bytes bytes;
        std::function<void(CArchive&)> read;
    };
    CoreString text("unchanged");
    CoreWString wide(u"unchanged");
    bool flag = false;
    uint32_t value = 0;
    CBuffer buffer;
    // Each case is too short for the size it declares, declares a count far beyond the data, or,
    // for the bool, holds a byte other than 0 or 1.
    const Case cases[] = {
        {"bool 2", {0x02}, [&](CArchive& a) { ArchiveBool(flag, a); }},
        {"string count past the end", {0x05, 'a', 'b', 'c', 'd'},
            [&](CArchive& a) { ArchiveString(text, a); }},
        {"huge string count", {0xFF, 0xFF, 0xFF, 0xFF, 'a'}, [&](CArchive& a) { ArchiveString(text, a); }},
        {"wide count past the end", {0x02, 'a', 0, 'b'}, [&](CArchive& a) { ArchiveWString(wide, a); }},
        {"huge wide count", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0}, [&](CArchive& a) { ArchiveWString(wide, a); }},
        {"buffer length past the end", {0x04, 0, 0, 0, 1, 2, 3},
            [&](CArchive& a) { ArchiveBuffer(buffer, a); }},
        {"huge buffer length", {0xFF, 0xFF, 0xFF, 0xFF, 1}, [&](CArchive& a) { ArchiveBuffer(buffer, a); }},
        {"short u32", {0x01, 0x02, 0x03}, [&](CArchive& a) { ArchiveU32(value, a); }},
    };
    for (const Case& c : cases) {
        text = "unchanged";
        wide = u"unchanged";
        value = 7;
        buffer = CBuffer();
        CBufferArchive reader;
        uint32_t later = 0x55;
        // After the bad field, a further read must neither move the position nor touch its
        // destination.
        Read(c.bytes, reader, [&](CArchive& a) {
            c.read(a);
            const uint32_t position = a.GetPosition();
            ArchiveU32(later, a); // skipped once in error
            EXPECT_EQ(a.GetPosition(), position) << c.name;
        });
        EXPECT_TRUE(reader.HasError()) << c.name;
        EXPECT_EQ(reader.GetError(), E_FAIL) << c.name;
        EXPECT_EQ(later, 0x55u) << c.name;
        EXPECT_EQ(text.View(), "unchanged") << c.name;
        EXPECT_EQ(wide.View(), u"unchanged") << c.name;
        EXPECT_EQ(value, 7u) << c.name;
        // An oversized length fails before any storage is allocated, so the buffer still has no
        // block.
        EXPECT_EQ(buffer.GetBlock(), nullptr) << c.name; // nothing allocated for it
    }
    EXPECT_TRUE(flag); // a bad bool byte still counts as true
}

TEST(ArchiveFields, StringCountExactlyAtTheEndIsRead)
{
    CoreString text;
    CBufferArchive reader;
    // A count equal to the remaining bytes is accepted, so the bound is inclusive.
    Read({0x03, 'a', 'b', 'c'}, reader, [&](CArchive& a) { ArchiveString(text, a); });
    EXPECT_FALSE(reader.HasError());
    EXPECT_EQ(text.View(), "abc");
}

TEST(ArchiveBuffer, DestinationRules)
{
    // A four-byte length of 3 followed by the three payload bytes 7, 8 and 9.
    const Bytes data = {0x03, 0, 0, 0, 7, 8, 9};

    // A short destination that is not writable fails.
    uint8_t small[2] = {1, 1};
    CBuffer fixedSmall;
    EXPECT_TRUE(fixedSmall.AttachMemory(small, sizeof small));
    CBufferArchive a1;
    Read(data, a1, [&](CArchive& a) { ArchiveBuffer(fixedSmall, a); });
    EXPECT_EQ(a1.GetError(), E_FAIL);
    // The copy fails before any byte lands in the attached memory.
    EXPECT_EQ(small[0], 1);

    // One that holds enough is filled in place and becomes a view of exactly
    // the length.
    uint8_t large[5] = {1, 1, 1, 1, 1};
    CBuffer fixedLarge;
    EXPECT_TRUE(fixedLarge.AttachMemory(large, sizeof large));
    CBufferArchive a2;
    Read(data, a2, [&](CArchive& a) { ArchiveBuffer(fixedLarge, a); });
    EXPECT_FALSE(a2.HasError());
    EXPECT_EQ(fixedLarge.Data(), large);
    EXPECT_EQ(ToBytes(fixedLarge), (Bytes{7, 8, 9}));
    // Only the three payload bytes are copied, so the fourth byte of the memory keeps its old
    // value.
    EXPECT_EQ(large[3], 1);

    // A writable short one is resized to exactly the length.
    const uint8_t one[] = {5};
    CBuffer grown(one, 1);
    CBufferArchive a3;
    Read(data, a3, [&](CArchive& a) { ArchiveBuffer(grown, a); });
    EXPECT_FALSE(a3.HasError());
    EXPECT_EQ(ToBytes(grown), (Bytes{7, 8, 9}));
    // The growable destination is resized to exactly three bytes, with no spare capacity.
    EXPECT_EQ(grown.GetBlock()->Capacity(), 3u);

    // The destination may share the archive's block: growing it moves the
    // block's storage under the archive, which still copies the right bytes.
    CBuffer source = BufferOf(data);
    // The slice covers the last byte of the source, so alias and the archive share one block while
    // the archive reads from it.
    CBuffer alias = source.Slice(6, 1);
    CBufferArchive a4;
    Record record([&](CArchive& a) { ArchiveBuffer(alias, a); });
    // Growing alias from one to three bytes relocates the shared block. The read still copies the
    // bytes 7, 8 and 9.
    EXPECT_TRUE(a4.Load(record, source));
    EXPECT_FALSE(a4.HasError());
    EXPECT_EQ(ToBytes(alias), (Bytes{7, 8, 9}));
}

// ---- archive mechanics ----------------------------------------------------

TEST(CArchive, WritingIntoAFixedBufferFillsItInPlaceAndFailsBeyondIt)
{
    uint8_t memory[6] = {};
    CBuffer fixed;
    EXPECT_TRUE(fixed.AttachMemory(memory, sizeof memory));
    CBufferArchive archive;
    uint32_t a = 0x04030201, b = 0x08070605;
    Record record([&](CArchive& ar) {
        ArchiveU32(a, ar);
        ArchiveU32(b, ar);
    });
    // The six-byte memory cannot hold two u32 values. The first is written in place and the second
    // fails.
    EXPECT_FALSE(archive.Save(record, fixed));
    EXPECT_EQ(archive.GetError(), E_FAIL);
    EXPECT_EQ(archive.GetPosition(), 4u);
    // The failed second write leaves the last two bytes zero, since nothing is written partially.
    EXPECT_EQ(Bytes(memory, memory + 6), (Bytes{1, 2, 3, 4, 0, 0}));
}

TEST(CArchive, SaveReusesItsOwnStorageOnlyWhenNobodyElseHoldsIt)
{
    CBufferArchive archive;
    uint32_t value = 0x11111111;
    Record record([&](CArchive& a) { ArchiveU32(value, a); });
    EXPECT_TRUE(archive.Save(record, CBuffer()));
    CBufferBlock* first = archive.GetData().GetBlock();

    // Nobody holds the written bytes: the next write reuses the block.
    value = 0x22222222;
    EXPECT_TRUE(archive.Save(record, CBuffer()));
    // With no other holder, the second Save reuses the same block and overwrites it.
    EXPECT_EQ(archive.GetData().GetBlock(), first);
    EXPECT_EQ(ToBytes(archive.GetWritten()), (Bytes{0x22, 0x22, 0x22, 0x22}));

    // The written bytes are held: the next write must not change them.
    CBuffer kept = archive.GetWritten();
    value = 0x33333333;
    EXPECT_TRUE(archive.Save(record, CBuffer()));
    EXPECT_NE(archive.GetData().GetBlock(), first);
    EXPECT_EQ(ToBytes(kept), (Bytes{0x22, 0x22, 0x22, 0x22}));
    EXPECT_EQ(ToBytes(archive.GetWritten()), (Bytes{0x33, 0x33, 0x33, 0x33}));
}

TEST(CArchive, ConsumeHasBytesAndRemaining)
{
    CBufferArchive reader;
    Read({1, 2, 3}, reader, [&](CArchive& a) {
        EXPECT_EQ(a.Remaining(), 3u);
        EXPECT_TRUE(a.HasBytes(3));
        EXPECT_EQ(a.GetPosition(), 0u);
        const uint8_t* p = a.Consume(2);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[1], 2);
        EXPECT_EQ(a.Remaining(), 1u);
        // Consuming zero bytes still returns a pointer while the archive is not in error.
        EXPECT_NE(a.Consume(0), nullptr);
        // When reading, asking for more than remains puts the archive in error with E_FAIL.
        EXPECT_FALSE(a.HasBytes(2));
        EXPECT_EQ(a.GetError(), E_FAIL);
        EXPECT_EQ(a.Consume(1), nullptr); // in error
    });

    CBufferArchive writer;
    Record record([&](CArchive& a) {
        // When writing, HasBytes grows the data to the requested size but leaves the position
        // alone. That is why Size is 10 while the written view is still empty.
        EXPECT_TRUE(a.HasBytes(10)); // writing grows the data
        EXPECT_EQ(a.GetPosition(), 0u);
        EXPECT_EQ(a.GetData().Size(), 10u);
        EXPECT_EQ(a.GetWritten().Size(), 0u);
    });
    EXPECT_TRUE(writer.Save(record, CBuffer()));
}

TEST(CArchive, ConstructorFlagsUserValueAndOptionFlag)
{
    CBufferArchive archive;
    EXPECT_TRUE(archive.IsWriting());
    EXPECT_FALSE(archive.HasError());
    EXPECT_EQ(archive.GetUserValue(), 0u);
    ASSERT_NE(archive.GetData().GetBlock(), nullptr); // a new, empty buffer
    EXPECT_EQ(archive.GetData().Size(), 0u);
    // A new archive writes by default, and Core 2 is already in force before any header is read.
    EXPECT_EQ(archive.GetVersion(CArchive::kTagCore), 2u);

    uint32_t value = 0xCAFEF00D;
    ArchiveU32(value, archive); // usable at once
    EXPECT_EQ(ToBytes(archive.GetWritten()), (Bytes{0x0D, 0xF0, 0xFE, 0xCA}));

    archive.SetUserValue(42);
    EXPECT_EQ(archive.GetUserValue(), 42u);
    archive.SetOptionFlag(true);
    EXPECT_EQ(archive.GetFlags() & CArchive::kFlagOption, CArchive::kFlagOption);
    archive.SetOptionFlag(false);
    EXPECT_EQ(archive.GetFlags() & CArchive::kFlagOption, 0u);
    // Setting an error also raises the error flag, and GetError returns the exact code that was
    // set.
    archive.SetError(E_OUTOFMEMORY);
    EXPECT_EQ(archive.GetFlags() & CArchive::kFlagError, CArchive::kFlagError);
    EXPECT_EQ(archive.GetError(), E_OUTOFMEMORY);
}

TEST(CArchive, CoreVersionHeaderWritesNothingAndDeclaresCoreTwo)
{
    auto body = [&](CArchive& a) {
        const uint32_t before = a.GetVersionContext()->CurrentId();
        CoreVersionHeader header;
        EXPECT_TRUE(header.Serialize(a));
        // The header pushes a new version-context entry, which moves the current id on by two.
        EXPECT_EQ(a.GetVersionContext()->CurrentId(), before + 2); // a new entry
        EXPECT_EQ(a.GetVersion(CArchive::kTagCore), 2u);
        EXPECT_TRUE(a.SetVersion(hashString("Msg"), 3));
        EXPECT_EQ(a.GetVersion(hashString("Msg")), 3u);
    };
    // The header adds an entry to the context but puts no bytes in the stream, so the written data
    // is empty and an empty input reads back.
    EXPECT_EQ(Write(body), Bytes{});
    CBufferArchive reader;
    Read({}, reader, body);
    EXPECT_FALSE(reader.HasError());
}

TEST(CArchive, SetVersionAcceptsOnlyTheVersionAlreadyDeclared)
{
    CBufferArchive archive;
    EXPECT_TRUE(archive.SetVersion(0x1234, 3));
    // Declaring the same version again succeeds. A different version for the same tag fails and
    // puts the archive in error.
    EXPECT_TRUE(archive.SetVersion(0x1234, 3));
    EXPECT_FALSE(archive.SetVersion(0x1234, 4));
    EXPECT_EQ(archive.GetError(), E_FAIL);
    EXPECT_EQ(archive.GetVersion(0x1234), 3u); // never changed
    // Once the archive is in error, even a tag that was never declared is refused.
    EXPECT_FALSE(archive.SetVersion(0x9999, 1)); // in error
}

TEST(CVersionContext, EntriesIdsAndInterfaces)
{
    CVersionContext* context = CVersionContext::Create();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->CurrentId(), 0u);
    // With no entry pushed, there is nowhere to record a version, so setting fails and getting
    // yields 0.
    EXPECT_FALSE(context->SetVersion(1, 1)); // no entry
    EXPECT_EQ(context->GetVersion(1), 0u);

    CVersionTable table;
    EXPECT_TRUE(table.Add(CVersionTable::kTagCore, 2));
    EXPECT_TRUE(table.Add(7, 1));
    const uint32_t a = context->PushEmpty();
    const uint32_t b = context->PushTable(table);
    const uint32_t c = context->PushEmpty();
    // Each push returns an id two higher than the last: here 3, 5 and 7.
    EXPECT_EQ(a, 3u);
    EXPECT_EQ(b, 5u);
    EXPECT_EQ(c, 7u);
    EXPECT_EQ(context->CurrentId(), c);
    EXPECT_TRUE(context->SetVersion(9, 4));
    EXPECT_EQ(context->GetVersion(9), 4u);
    ASSERT_NE(context->FindTable(b), nullptr);
    EXPECT_EQ(context->FindTable(b)->GetVersion(7), 1u);
    // Id 4 was never handed out, so no table is found for it.
    EXPECT_EQ(context->FindTable(4), nullptr);

    EXPECT_TRUE(context->Remove(c));
    EXPECT_FALSE(context->Remove(c));
    // Removing the newest entry makes the next newest current again, so the versions in table b
    // show through.
    EXPECT_EQ(context->CurrentId(), b); // the next newest
    EXPECT_EQ(context->GetVersion(CVersionTable::kTagCore), 2u);
    EXPECT_TRUE(context->Remove(a)); // the in-object entry, from the middle
    EXPECT_EQ(context->CurrentId(), b);
    // Removed ids are not reused, so the next push continues from 9.
    EXPECT_EQ(context->PushEmpty(), 9u); // ids keep counting
    context->Clear();
    EXPECT_EQ(context->CurrentId(), 0u);

    void* out = nullptr;
    EXPECT_EQ(context->QueryInterface(CVersionContext::kInterfaceId, &out), S_OK);
    EXPECT_EQ(out, context);
    // Both interface ids resolve to the context, and each success adds a reference. That is why
    // three Release calls count down 2, 1, 0.
    EXPECT_EQ(context->QueryInterface(CVersionContext::kCoreBaseInterfaceId, &out), S_OK);
    const IID other = {0xABA73002, 0xB4D8, 0x44C3, {0xBD, 0x2E, 0xCF, 0xEC, 0x87, 0x8D, 0xD1, 0x2B}};
    EXPECT_EQ(context->QueryInterface(other, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // A null out pointer is rejected with E_POINTER rather than being written through.
    EXPECT_EQ(context->QueryInterface(other, nullptr), E_POINTER);
    EXPECT_EQ(context->Release(), 2u);
    EXPECT_EQ(context->Release(), 1u);
    EXPECT_EQ(context->Release(), 0u);
}

// ---- versioned archives ---------------------------------------------------

// Writes a versioned archive declaring the given pairs around a body.
Bytes WriteVersioned(const std::vector<CVersionPair>& pairs, const std::function<void(CArchive&)>& body,
    bool* finished = nullptr)
{
    CBufferArchive archive;
    for (const CVersionPair& pair : pairs)
        EXPECT_TRUE(archive.DeclaredVersions().Add(pair.tag, pair.version));
    EXPECT_TRUE(archive.BeginWrite());
    body(archive);
    // Finish writes the version table after the body and replaces the placeholder header word. Its
    // result is reported through finished when the caller asks for it.
    const bool ok = archive.Finish();
    if (finished)
        *finished = ok;
    return ToBytes(archive.GetWritten());
}

TEST(ArchiveVersionHeader, CoreOnlyHeaderIsTheVersionWithNoTable)
{
    uint32_t value = 0xAABBCCDD;
    const Bytes bytes = WriteVersioned({{CArchive::kTagCore, 2}}, [&](CArchive& a) { ArchiveU32(value, a); });
    // A declaration with only Core needs no table, so the header word is the plain version 2 with
    // bit 31 clear.
    EXPECT_EQ(bytes, (Bytes{0x02, 0x00, 0x00, 0x00, 0xDD, 0xCC, 0xBB, 0xAA}));
}

TEST(ArchiveVersionHeader, TwoEntriesAppendTheTableFromTheLastAddedToTheFirst)
{
    const Bytes bytes =
        WriteVersioned({{CArchive::kTagCore, 2}, {hashString("OEMinimalEnvelope"), 1}}, [&](CArchive& a) {
            bool b = true;
            ArchiveBool(b, a);
        });
    // The table offset is 5: four bytes of header word and one body byte. Bit 31 marks that an
    // offset is present.
    const Bytes golden = {
        0x05, 0x00, 0x00, 0x80, // header word: table at offset 5
        0x01, // body
        0x02, 0x00, 0x00, 0x00, // pair count
        0xA5, 0xD2, 0x7C, 0x01, 0x01, 0x00, 0x00, 0x00, // ("OEMinimalEnvelope", 1), added last
        0x65, 0x72, 0x6F, 0x43, 0x02, 0x00, 0x00, 0x00, // ('Core', 2), added first: "eroC"
    };
    EXPECT_EQ(bytes, golden);

    // And it reads back with the versions where the writer had them.
    CBufferArchive reader;
    ASSERT_TRUE(reader.BeginRead(BufferOf(golden)));
    EXPECT_EQ(reader.GetVersion(CArchive::kTagCore), 2u);
    EXPECT_EQ(reader.GetVersion(kEnvelopeTag), 1u);
    const CVersionTable* table =
        reader.GetVersionContext()->FindTable(reader.GetVersionContext()->CurrentId());
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->Count(), 2u);
    // The reader lists the pairs in the order the writer added them, which is the reverse of their
    // order in the bytes.
    EXPECT_EQ(table->At(0), (CVersionPair{CArchive::kTagCore, 2}));
    EXPECT_EQ(table->At(1), (CVersionPair{kEnvelopeTag, 1}));
    bool b = false;
    ArchiveBool(b, reader);
    EXPECT_TRUE(b);
    EXPECT_TRUE(reader.Finish());
    EXPECT_EQ(reader.Remaining(), 0u);
}

TEST(ArchiveVersionHeader, WriterDeclarationsMadeWhileWritingTravelToo)
{
    const Bytes bytes =
        WriteVersioned({{CArchive::kTagCore, 2}}, [&](CArchive& a) { EXPECT_TRUE(a.SetVersion(0x77, 9)); });
    // With an empty body, the offset is 4, so the table starts right after the header word. The
    // pair set during writing is stored ahead of Core, as the later addition.
    EXPECT_EQ(bytes,
        (Bytes{0x04, 0x00, 0x00, 0x80, 0x02, 0x00, 0x00, 0x00, 0x77, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00,
            0x65, 0x72, 0x6F, 0x43, 0x02, 0x00, 0x00, 0x00}));
    // The table right after the header word (an empty body) reads back.
    CBufferArchive reader;
    ASSERT_TRUE(reader.BeginRead(BufferOf(bytes)));
    EXPECT_EQ(reader.GetVersion(0x77), 9u);
    EXPECT_TRUE(reader.Finish());
}

TEST(ArchiveVersionHeader, TablesThatCannotBeWrittenLeaveThePlaceholder)
{
    struct Case {
        const char* name;
        std::vector<CVersionPair> pairs;
    };
    // A table is refused when it is empty, when it lacks Core, or when its Core version does not
    // fit in 30 bits.
    const Case cases[] = {
        {"no pair", {}},
        {"one pair that is not Core", {{0x1234, 1}}},
        {"Core version beyond 30 bits", {{CArchive::kTagCore, 0x40000000}}},
    };
    for (const Case& c : cases) {
        bool finished = true;
        const Bytes bytes = WriteVersioned(
            c.pairs, [](CArchive&) {}, &finished);
        EXPECT_FALSE(finished) << c.name;
        // A failed Finish leaves the placeholder word that BeginWrite wrote.
        EXPECT_EQ(bytes, (Bytes{0x63, 0x69, 0x67, 0x4D})) << c.name; // 'Mgic'
    }
}

TEST(ArchiveVersionHeader, HeaderWordsWhenReading)
{
    struct Case {
        const char* name;
        Bytes bytes;
        bool ok;
        uint32_t core; // 'Core' version read, when ok
    };
    // A placeholder word or bit 30 reads as Core 2, even when bit 31 is also set. A table offset
    // is valid only if it lies beyond the header word, within the data, and leaves room for a pair
    // count and all of its pairs.
    const Case cases[] = {
        {"Mgic placeholder means Core 2", {0x63, 0x69, 0x67, 0x4D, 0xEE}, true, 2},
        {"bit 30 means Core 2", {0x05, 0x00, 0x00, 0x40, 0xEE}, true, 2},
        {"bit 30 wins over bit 31", {0xFF, 0x00, 0x00, 0xC0, 0xEE}, true, 2},
        {"plain version", {0x07, 0x00, 0x00, 0x00, 0xEE}, true, 7},
        {"table offset inside the header word", {0x02, 0x00, 0x00, 0x80, 0, 0, 0, 0}, false, 0},
        {"table offset 0", {0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0}, false, 0},
        {"table offset past the end", {0x09, 0x00, 0x00, 0x80, 0, 0, 0, 0}, false, 0},
        {"table at the very end has no count", {0x04, 0x00, 0x00, 0x80}, false, 0},
        {"table count beyond the data", {0x04, 0x00, 0x00, 0x80, 0x02, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0},
            false, 0},
        {"huge table count", {0x04, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF}, false, 0},
        {"short header word", {0x02, 0x00, 0x00}, false, 0},
        {"no data", {}, false, 0},
    };
    for (const Case& c : cases) {
        CBufferArchive reader;
        const bool ok = reader.BeginRead(BufferOf(c.bytes));
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(!reader.HasError(), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(reader.GetVersion(CArchive::kTagCore), c.core) << c.name;
            // On success, BeginRead has consumed exactly the four-byte header word.
            EXPECT_EQ(reader.GetPosition(), 4u) << c.name;
        } else {
            EXPECT_EQ(reader.GetError(), E_FAIL) << c.name;
        }
    }
}

TEST(ArchiveVersionHeader, VersionMismatchFailsAndSkipsLaterFields)
{
    uint32_t value = 0x01020304;
    const Bytes bytes =
        WriteVersioned({{CArchive::kTagCore, 2}, {0x4242, 2}}, [&](CArchive& a) { ArchiveU32(value, a); });

    CBufferArchive reader;
    ASSERT_TRUE(reader.BeginRead(BufferOf(bytes)));
    EXPECT_FALSE(reader.SetVersion(0x4242, 1));
    EXPECT_EQ(reader.GetError(), E_FAIL);
    uint32_t read = 0xFFFF;
    ArchiveU32(read, reader);
    EXPECT_EQ(read, 0xFFFFu);
    // The failed declaration stops the read right after the header word, and later fields are
    // skipped.
    EXPECT_EQ(reader.GetPosition(), 4u);
    EXPECT_FALSE(reader.Finish());

    // The matching declaration reads on.
    CBufferArchive good;
    ASSERT_TRUE(good.BeginRead(BufferOf(bytes)));
    EXPECT_TRUE(good.SetVersion(0x4242, 2));
    ArchiveU32(read, good);
    EXPECT_EQ(read, 0x01020304u);
    EXPECT_TRUE(good.Finish());
}

TEST(ArchiveVersionHeader, FinishWhenReadingNeedsTheBodyToEndAtTheTable)
{
    uint32_t a = 1, b = 2;
    const Bytes bytes = WriteVersioned({{CArchive::kTagCore, 2}, {0x55, 1}}, [&](CArchive& ar) {
        ArchiveU32(a, ar);
        ArchiveU32(b, ar);
    });

    CBufferArchive tooEarly;
    ASSERT_TRUE(tooEarly.BeginRead(BufferOf(bytes)));
    // Four body bytes are left unread, so the position falls short of the table offset that Finish
    // checks.
    ArchiveU32(a, tooEarly); // leaves a field unread
    EXPECT_FALSE(tooEarly.Finish());
    EXPECT_EQ(tooEarly.GetError(), E_FAIL);
    // Even a failed Finish marks the archive finished.
    EXPECT_TRUE(tooEarly.IsFinished());

    CBufferArchive exact;
    ASSERT_TRUE(exact.BeginRead(BufferOf(bytes)));
    ArchiveU32(a, exact);
    ArchiveU32(b, exact);
    EXPECT_TRUE(exact.Finish());
    EXPECT_EQ(exact.Remaining(), 0u);

    // A body that reads into the table is refused at Finish too.
    CBufferArchive tooFar;
    ASSERT_TRUE(tooFar.BeginRead(BufferOf(bytes)));
    uint64_t wide = 0;
    // The u64 uses up the whole eight-byte body, and the u32 that follows reads into the table. No
    // error appears until Finish compares the position with the offset.
    ArchiveU64(wide, tooFar);
    ArchiveU32(a, tooFar);
    EXPECT_FALSE(tooFar.Finish());
}

TEST(ArchiveVersionHeader, UnfinishedWriterDataStillHoldsThePlaceholderAndReadsAsCoreTwo)
{
    CBufferArchive writer;
    EXPECT_TRUE(writer.DeclaredVersions().Add(CArchive::kTagCore, 2));
    EXPECT_TRUE(writer.DeclaredVersions().Add(0x99, 1));
    ASSERT_TRUE(writer.BeginWrite());
    uint16_t value = 0xBEEF;
    ArchiveU16(value, writer);
    const Bytes taken = ToBytes(writer.GetWritten());
    // Taken before Finish, the bytes still begin with the placeholder word.
    EXPECT_EQ(taken, (Bytes{0x63, 0x69, 0x67, 0x4D, 0xEF, 0xBE}));

    CBufferArchive reader;
    ASSERT_TRUE(reader.BeginRead(BufferOf(taken)));
    EXPECT_EQ(reader.GetVersion(CArchive::kTagCore), 2u);
    // A placeholder means Core 2 with no table, so the tag 0x99 is unknown to the reader. Finish
    // has no table offset to check against.
    EXPECT_EQ(reader.GetVersion(0x99), 0u);
    value = 0;
    ArchiveU16(value, reader);
    EXPECT_EQ(value, 0xBEEF);
    EXPECT_TRUE(reader.Finish());

    // Finishing twice finds no placeholder the second time.
    EXPECT_TRUE(writer.Finish());
    // The first Finish replaced the placeholder, so the second one fails.
    EXPECT_FALSE(writer.Finish());
}

TEST(ArchiveVersionHeader, AReaderDeclaringCoreRefusesADifferentCoreVersion)
{
    CBufferArchive reader;
    EXPECT_TRUE(reader.DeclaredVersions().Add(CArchive::kTagCore, 2));
    EXPECT_FALSE(reader.BeginRead(BufferOf({0x03, 0x00, 0x00, 0x00})));
    EXPECT_EQ(reader.GetError(), E_FAIL);
    // A new BeginRead on the same reader clears the earlier failure and accepts the matching Core
    // version.
    EXPECT_TRUE(reader.BeginRead(BufferOf({0x02, 0x00, 0x00, 0x00})));
}

// ---- a patchcache.bin-shaped archive -------------------------------------

TEST(PatchCacheImage, GoldenBytesForOneRecord)
{
    const std::vector<CacheRecord> records = {
        {CoreWString(u"C/a.dll"), CoreString("0A1B"), 0x01D0000000000001ull, 0x01CF000000000002ull, 300},
    };
    // The table offset 0x30 = 48 is the sum of the parts before it: 4 header, 4 count, 15 path (a
    // count plus 7 two-byte units), 5 digest, 8 and 8 for the times, and 4 for the size 300 =
    // 0x12C.
    const Bytes golden = {
        0x30, 0x00, 0x00, 0x80, // header word: table at offset 0x30
        0x01, 0x00, 0x00, 0x00, // record count
        0x07, 'C', 0, '/', 0, 'a', 0, '.', 0, 'd', 0, 'l', 0, 'l', 0, // path
        0x04, '0', 'A', '1', 'B', // digest
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD0, 0x01, // last-write time
        0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xCF, 0x01, // creation time
        0x2C, 0x01, 0x00, 0x00, // size
        0x02, 0x00, 0x00, 0x00, // pair count
        0x05, 0xDB, 0xF2, 0x03, 0x01, 0x00, 0x00, 0x00, // ("ChecksumCache", 1)
        0x65, 0x72, 0x6F, 0x43, 0x02, 0x00, 0x00, 0x00, // ('Core', 2)
    };
    EXPECT_EQ(ToBytes(WriteCacheImage(records)), golden);
    std::vector<CacheRecord> read;
    ASSERT_TRUE(ReadCacheImage(BufferOf(golden), read));
    EXPECT_EQ(read, records);
    EXPECT_EQ(kCacheTag, ChecksumCacheTag());
}

TEST(PatchCacheImage, RoundTripsManyRecordsAndKeepsRecordsBeforeDamage)
{
    std::vector<CacheRecord> records;
    for (uint32_t i = 0; i < 300; ++i) {
        CoreWString path(u"data/file_\u00E9_");
        path.AppendString(CoreWString(std::u16string(i % 50, u'x').c_str()));
        records.push_back({path, CoreString("D41D8CD98F00B204E9800998ECF8427E"), 0x01D9000000000000ull + i,
            0x01D8000000000000ull + 2 * i, i * 1000});
    }
    const CBuffer image = WriteCacheImage(records);
    // Records with paths and digests of this size put the table offset above 0x3FFF.
    ASSERT_GT(image.Size(), 0x4000u);
    std::vector<CacheRecord> read;
    ASSERT_TRUE(ReadCacheImage(image, read));
    EXPECT_EQ(read, records);

    // Damage record 150 (its path count claims more than remains): the
    // records before it survive. Record 150 starts where the body of an
    // image of the first 150 records ends (its table offset).
    const CBuffer first = WriteCacheImage(std::vector<CacheRecord>(records.begin(), records.begin() + 150));
    // The low 30 bits of the header word hold the table offset. For the 150-record image, that is
    // exactly where record 150 begins in the full image.
    const uint32_t damageAt = LoadLE32(first.Data()) & 0x3FFFFFFF;
    Bytes damaged = ToBytes(image);
    // Record 150's path is 12 units long plus 150 % 50 = 0 repeats, so its count byte is 12.
    ASSERT_EQ(damaged[damageAt], 12 + 150 % 50);
    // A first byte of 0xFF starts a four-byte count far beyond the remaining data, so that record
    // fails.
    damaged[damageAt] = 0xFF;
    EXPECT_FALSE(ReadCacheImage(BufferOf(damaged), read));
    // ReadCacheImage stops at the first failed record, so the 150 records read before it remain in
    // the output.
    ASSERT_EQ(read.size(), 150u);
    for (size_t i = 0; i < read.size(); ++i)
        EXPECT_EQ(read[i], records[i]);

    // Cut short, the table offset lies past the end: nothing is read.
    CBuffer cut = image;
    cut = cut.Slice(0, image.Size() / 2);
    // Halving the image leaves the table offset past the end, so BeginRead fails and the output
    // stays as cleared.
    EXPECT_FALSE(ReadCacheImage(cut, read));
    EXPECT_TRUE(read.empty());

    // A cache of another version is refused.
    CBufferArchive other;
    EXPECT_TRUE(other.DeclaredVersions().Add(CArchive::kTagCore, 2));
    EXPECT_TRUE(other.DeclaredVersions().Add(ChecksumCacheTag(), 2));
    EXPECT_TRUE(other.BeginWrite());
    uint32_t none = 0;
    ArchiveU32(none, other);
    ASSERT_TRUE(other.Finish());
    // ReadCacheImage declares the cache tag at version 1. That declaration does not match the
    // table's version 2, so the read fails before any record is read.
    EXPECT_FALSE(ReadCacheImage(other.GetWritten(), read));
    EXPECT_TRUE(read.empty());
}

} // namespace
