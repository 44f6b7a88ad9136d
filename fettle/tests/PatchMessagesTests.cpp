// The file-check messages against the hand-written golden bytes of
// tests/fixtures/patch (the operator's codec meets the same bytes in
// operator_patch_codecs), the writer's version rules, the reader's limits,
// and the seed corpus of the readers' fuzz target replayed with every
// truncation and seeded mutations.

#include "PatchFixtures.h"

#include "../fuzz/PatchReaderHarness.h"

#include "DataCheckMessages.h"
#include "FileCheckMessages.h"
#include "IFettleResponseHandler.h"
#include "PatchListEntry.h"

#include "corelib/ArchiveFields.h"

#include <online/OECallResult.h>
#include <online/OEService.h>
#include <online/VersionlessArchive.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using fettle_test::Buffer;
using fettle_test::Bytes;
using fettle_test::Golden;

namespace {

// Every byte of the stamp differs, so the written bytes show each field's byte order: the expected
// stamp below has the 32-bit and 16-bit fields reversed (04 03 02 01, 06 05, 08 07) and the last
// eight bytes as given.
constexpr GUID kStamp = {0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};

PatchListEntry MakeEntry(const char16_t* name, const char16_t* digest, uint32_t size)
{
    // Target and download digests get the same text and the folder is always "f", so entries built
    // here differ only by name, digest and size.
    PatchListEntry e;
    e.name = name;
    e.targetDigest = digest;
    e.downloadDigest = digest;
    e.folder = u"f";
    e.size = size;
    return e;
}

// The entries of reply_all_kinds.hex, in its order.
PatchEntryList AllKinds()
{
    // Each entry's one-letter name marks one kind, and the version test finds entries by that
    // letter, so the names must keep distinct first letters.
    PatchEntryList list;
    list.push_back(MakeEntry(u"p", u"A1", 1));
    // The deletion entry has only a name and a size, with no digests or folder.
    PatchListEntry deletion;
    deletion.name = u"d";
    deletion.size = 2;
    list.push_back(deletion);
    PatchListEntry keyed = MakeEntry(u"k", u"A3", 3);
    keyed.forwardDigest = u"B3";
    keyed.keyText = "0102";
    list.push_back(keyed);
    PatchListEntry nokey = MakeEntry(u"n", u"A4", 4);
    nokey.forwardDigest = u"B4";
    nokey.keyText = "NOKEY";
    list.push_back(nokey);
    PatchListEntry ahead = MakeEntry(u"h", u"A5", 5);
    ahead.forwardDigest = u"B5";
    list.push_back(ahead);
    PatchListEntry last = MakeEntry(u"l", u"A6", 6);
    last.applyLast = true;
    list.push_back(last);
    PatchListEntry known = MakeEntry(u"c", u"A7", 7);
    known.knownFile = true;
    list.push_back(known);
    PatchListEntry present = MakeEntry(u"o", u"A8", 8);
    present.onlyIfPresent = true;
    list.push_back(present);
    // With a size of 20 and a download size of 9, the bytes fetched differ from the final size.
    PatchListEntry packed = MakeEntry(u"z", u"A9", 20);
    packed.forwardDigest = u"B9";
    packed.keyText = "NOKEY";
    packed.downloadSize = 9;
    list.push_back(packed);
    return list;
}

// The entry of the entry_*.hex files.
PatchListEntry VersionEntry()
{
    // Every optional field is set except the forward digest and the known-file flag, so each
    // version's golden shows which of these fields that version writes.
    PatchListEntry e;
    e.name = u"a\\b";
    e.targetDigest = u"T";
    e.size = 5;
    e.downloadDigest = u"D";
    e.folder = u"f";
    e.keyText = "K";
    e.applyLast = true;
    e.onlyIfPresent = true;
    e.downloadSize = 3;
    return e;
}

// The entry's bytes at version, or the archive's error.
HRESULT WriteEntry(PatchListEntry e, uint32_t version, std::vector<uint8_t>& out)
{
    // The entry comes in by value, so setting its version here leaves the caller's entry
    // unchanged.
    e.version = version;
    CBuffer bytes;
    const HRESULT hr = SaveVersionless(bytes, [&](CArchive& archive) { e.Serialize(archive); });
    // The bytes are copied out even when the archive fails, so on error out holds whatever was
    // written.
    out = Bytes(bytes);
    return hr;
}

bool SameEntry(const PatchListEntry& a, const PatchListEntry& b)
{
    // Version is left out of this comparison; the reply test checks it separately, because entries
    // read back from a reply are expected to carry version 1.
    return a.name == b.name && a.targetDigest == b.targetDigest && a.folder == b.folder &&
        a.downloadDigest == b.downloadDigest && a.size == b.size && a.downloadSize == b.downloadSize &&
        a.forwardDigest == b.forwardDigest && a.keyText == b.keyText && a.knownFile == b.knownFile &&
        a.applyLast == b.applyLast && a.onlyIfPresent == b.onlyIfPresent;
}

TEST(PatchMessages, TheNimraRequestMatchesTheGoldenBytesBothWays)
{
    CountedPtr<FileCheckRequest> request = MakeCounted<FileCheckRequest>();
    request->SetContextNumber(7);
    request->product = u"NIMRA";
    request->parameters[CoreWString(u"platform")] = u"win32";
    request->parameters[CoreWString(u"language")] = u"English";
    CBuffer written;
    ASSERT_TRUE(request->Serialize(false, written));
    EXPECT_EQ(Bytes(written), Golden("request_nimra.hex"));

    CountedPtr<FileCheckRequest> read = MakeCounted<FileCheckRequest>();
    ASSERT_EQ(read->SetPayload(Buffer(Golden("request_nimra.hex")), false, true), S_OK);
    EXPECT_EQ(read->GetContextNumber(), 7u);
    EXPECT_TRUE(read->product == CoreWString(u"NIMRA"));
    ASSERT_EQ(read->parameters.size(), 2u);
    // The first parameter read back is language, which sorts before platform even though platform
    // was inserted first.
    EXPECT_TRUE(read->parameters.begin()->first == CoreWString(u"language"));
    EXPECT_TRUE(read->parameters.begin()->second == CoreWString(u"English"));
    // The writer never set a version, yet its output equals golden bytes that read back as 9, so 9
    // is what the request writes by default.
    EXPECT_EQ(read->version, 9u);

    // The matching reply carries the result, the context number and the
    // version.
    CountedPtr<FileCheckReply> reply = read->MakeReply(E_FAIL);
    EXPECT_EQ(reply->GetType(), kFileCheckReplyType);
    EXPECT_EQ(reply->GetResult(), E_FAIL);
    EXPECT_EQ(reply->GetContextNumber(), 7u);
    EXPECT_EQ(reply->version, 9u);
}

TEST(PatchMessages, TheReplyWithEveryKindOfEntryMatchesTheGoldenBytesBothWays)
{
    CountedPtr<FileCheckReply> reply = MakeCounted<FileCheckReply>();
    reply->SetContextNumber(42);
    // The expected list is built again below rather than copied, so AllKinds must return the same
    // list on every call.
    reply->entries = AllKinds();
    reply->fileServers = u"s1,s2";
    reply->minimumSpeed = 1000;
    reply->checkStamp = kStamp;
    CBuffer written;
    ASSERT_TRUE(reply->Serialize(false, written));
    EXPECT_EQ(Bytes(written), Golden("reply_all_kinds.hex"));

    CountedPtr<FileCheckReply> read = MakeCounted<FileCheckReply>();
    ASSERT_EQ(read->SetPayload(Buffer(Golden("reply_all_kinds.hex")), false, true), S_OK);
    EXPECT_EQ(read->GetContextNumber(), 42u);
    EXPECT_EQ(read->GetResult(), S_OK);
    const PatchEntryList expected = AllKinds();
    ASSERT_EQ(read->entries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(SameEntry(read->entries[i], expected[i])) << i;
        EXPECT_EQ(read->entries[i].version, 1u);
    }
    EXPECT_TRUE(read->fileServers == CoreWString(u"s1,s2"));
    EXPECT_EQ(read->minimumSpeed, 1000u);
    EXPECT_EQ(read->checkStamp, kStamp);
}

TEST(PatchMessages, TheDataCheckRequestMatchesTheGoldenBytesBothWays)
{
    CountedPtr<DataCheckRequest> request = MakeCounted<DataCheckRequest>();
    request->SetContextNumber(7);
    request->product = u"NIMRA";
    request->hasIterations = true;
    request->iterations = Buffer({1, 2, 3});
    CBuffer written;
    ASSERT_TRUE(request->Serialize(false, written));
    EXPECT_EQ(Bytes(written), Golden("datacheck_request.hex"));

    CountedPtr<DataCheckRequest> read = MakeCounted<DataCheckRequest>();
    ASSERT_EQ(read->SetPayload(Buffer(Golden("datacheck_request.hex")), false, true), S_OK);
    EXPECT_EQ(read->GetContextNumber(), 7u);
    EXPECT_TRUE(read->product == CoreWString(u"NIMRA"));
    EXPECT_TRUE(read->hasIterations);
    EXPECT_EQ(Bytes(read->iterations), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(read->version, 9u);
    // The golden bytes keep forward at false, its value when unset.
    EXPECT_FALSE(read->forward);

    CountedPtr<DataCheckReply> reply = read->MakeReply(E_FAIL);
    EXPECT_EQ(reply->GetType(), kDataCheckReplyType);
    EXPECT_EQ(reply->GetResult(), E_FAIL);
    EXPECT_EQ(reply->GetContextNumber(), 7u);
}

TEST(PatchMessages, TheDataCheckReplyMatchesTheGoldenBytesBothWays)
{
    CountedPtr<DataCheckReply> reply = MakeCounted<DataCheckReply>();
    reply->SetContextNumber(42);
    reply->fileServers = u"s1,s2";
    reply->hasData = true;
    reply->data = Buffer({0xaa, 0xbb});
    reply->fileCount = 2;
    reply->byteCount = 256;
    reply->unlockCount = 1;
    reply->minimumSpeed = 1000;
    CBuffer written;
    ASSERT_TRUE(reply->Serialize(false, written));
    EXPECT_EQ(Bytes(written), Golden("datacheck_reply.hex"));

    CountedPtr<DataCheckReply> read = MakeCounted<DataCheckReply>();
    ASSERT_EQ(read->SetPayload(Buffer(Golden("datacheck_reply.hex")), false, true), S_OK);
    EXPECT_EQ(read->GetContextNumber(), 42u);
    EXPECT_EQ(read->GetResult(), S_OK);
    EXPECT_TRUE(read->fileServers == CoreWString(u"s1,s2"));
    EXPECT_TRUE(read->hasData);
    EXPECT_EQ(Bytes(read->data), (std::vector<uint8_t>{0xaa, 0xbb}));
    EXPECT_EQ(read->fileCount, 2u);
    EXPECT_EQ(read->byteCount, 256u);
    EXPECT_EQ(read->unlockCount, 1u);
    EXPECT_EQ(read->emptyCount, 0u);
    EXPECT_EQ(read->minimumSpeed, 1000u);
}

// The blob's presence flag and length at their extremes: absent, present
// and empty, one byte, and a length past the bytes (up to 0xFFFFFFFF),
// which is refused and keeps no blob. Counts take their full 32-bit range.
TEST(PatchMessages, TheDataCheckBlobAndCountsAtTheirExtremes)
{
    // Builds a data-check reply by hand: an eleven-byte start ending in the presence byte, then,
    // only if that byte is nonzero, a little-endian 32-bit length and `bytes` filler bytes of
    // 0x5a, then five little-endian 32-bit fields, each set to count.
    auto replyBytes = [](uint8_t present, uint32_t length, size_t bytes, uint32_t count) {
        std::vector<uint8_t> b = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, present};
        if (present) {
            for (int i = 0; i < 4; ++i)
                b.push_back(static_cast<uint8_t>(length >> (8 * i)));
            b.insert(b.end(), bytes, 0x5a);
        }
        for (int field = 0; field < 5; ++field)
            for (int i = 0; i < 4; ++i)
                b.push_back(static_cast<uint8_t>(count >> (8 * i)));
        return b;
    };
    // Each row pairs its input with whether the read succeeds, plus the blob state and the count
    // expected afterwards.
    struct Row {
        const char* what;
        std::vector<uint8_t> bytes;
        bool ok;
        bool hasData;
        uint32_t size;
        uint32_t count;
    } rows[] = {
        {"absent", replyBytes(0, 0, 0, 0), true, false, 0, 0},
        {"present, empty", replyBytes(1, 0, 0, 1), true, true, 0, 1},
        {"one byte", replyBytes(1, 1, 1, 0xFFFFFFFF), true, true, 1, 0xFFFFFFFF},
        {"length one past the bytes", replyBytes(1, 2, 1, 0), false, false, 0, 0},
        {"length near 4 GiB", replyBytes(1, 0xFFFFFFF0, 4, 0), false, false, 0, 0},
        {"length 0xFFFFFFFF", replyBytes(1, 0xFFFFFFFF, 4, 0), false, false, 0, 0},
        {"presence flag 2", replyBytes(2, 0, 0, 0), false, false, 0, 0},
    };
    // A refused read must leave hasData false and the blob empty, not a partial blob. For example,
    // "length one past the bytes" declares 2 bytes but supplies only 1. The count is checked only
    // when the read succeeds.
    for (const Row& row : rows) {
        CountedPtr<DataCheckReply> read = MakeCounted<DataCheckReply>();
        // SUCCEEDED accepts any success code, not only S_OK.
        const bool ok = SUCCEEDED(read->SetPayload(Buffer(row.bytes), false, true));
        EXPECT_EQ(ok, row.ok) << row.what;
        EXPECT_EQ(read->hasData, row.hasData) << row.what;
        EXPECT_EQ(read->data.Size(), row.size) << row.what;
        if (row.ok) {
            EXPECT_EQ(read->byteCount, row.count) << row.what;
        }
    }
    // A request without a blob, in forward mode.
    CountedPtr<DataCheckRequest> request = MakeCounted<DataCheckRequest>();
    request->product = u"P";
    request->forward = true;
    CBuffer written;
    ASSERT_TRUE(request->Serialize(false, written));
    EXPECT_EQ(Bytes(written), (std::vector<uint8_t>{0, 0, 0, 0, 0, 1, 'P', 0, 0, 9, 0, 0, 0, 1}));
}

TEST(PatchMessages, TheEntryWriterFollowsItsVersion)
{
    // NOKEY key text has golden bytes of its own at versions 6 and 5, next to those for the
    // ordinary key "K".
    PatchListEntry nokey = VersionEntry();
    nokey.keyText = "NOKEY";
    struct Row {
        PatchListEntry entry;
        uint32_t version;
        const char* golden;
    } rows[] = {
        {VersionEntry(), 9, "entry_v9.hex"},
        {VersionEntry(), 8, "entry_v8.hex"},
        {VersionEntry(), 7, "entry_v7.hex"},
        {VersionEntry(), 6, "entry_v6.hex"},
        {VersionEntry(), 5, "entry_v5.hex"},
        {nokey, 6, "entry_nokey_v6.hex"},
        {nokey, 5, "entry_nokey_v5.hex"},
        {VersionEntry(), 0, "entry_v0.hex"},
    };
    // Each version from 9 down to 5, and version 0, must write bytes equal to its own golden file.
    for (const Row& row : rows) {
        std::vector<uint8_t> bytes;
        ASSERT_EQ(WriteEntry(row.entry, row.version, bytes), S_OK) << row.golden;
        EXPECT_EQ(bytes, Golden(row.golden)) << row.golden;
    }
    PatchListEntry known = VersionEntry();
    known.knownFile = true;
    std::vector<uint8_t> bytes;
    // A known-file entry cannot be written below version 5: version 4 fails with E_FAIL while 5
    // succeeds.
    EXPECT_EQ(WriteEntry(known, 4, bytes), E_FAIL);
    EXPECT_EQ(WriteEntry(known, 5, bytes), S_OK);
}

TEST(PatchMessages, ARepliesBelowNineLeaveOutWhatTheirVersionCannotCarry)
{
    struct Row {
        uint32_t version;
        std::u16string leftOut;
    } rows[] = {{8, u"o"}, {7, u"oknhz"}, {6, u"oknhzl"}, {4, u"oknhzlc"}};
    // Each row names, by the first letter of their names, the AllKinds entries that a reply at
    // that version drops. Version 8 drops the only-if-present entry o; 7 also drops the
    // forward-digest entries k, n, h and z; 6 also drops the apply-last entry l; 4 also drops the
    // known-file entry c.
    for (const Row& row : rows) {
        CountedPtr<FileCheckReply> reply = MakeCounted<FileCheckReply>();
        reply->SetContextNumber(1);
        reply->entries = AllKinds();
        reply->checkStamp = kStamp;
        // The reply's version decides both which entries are written and the version each kept
        // entry is written at.
        reply->version = row.version;
        CBuffer written;
        ASSERT_TRUE(reply->Serialize(false, written)) << row.version;

        // Expected: the head, the kept entries at the reply's version, an
        // empty server text, the speed and (from 7) the stamp.
        std::vector<uint8_t> expected = {0, 1, 0, 0, 0, 0, 0, 0, 0};
        // The entry count is expected as a single byte, which is enough for the nine entries at
        // most that appear here.
        uint8_t kept = 0;
        std::vector<uint8_t> body;
        for (const PatchListEntry& e : AllKinds()) {
            // Entries are matched by the first character of their name, so a new AllKinds entry
            // needs a letter not already in use.
            if (row.leftOut.find(e.name.View()[0]) != std::u16string::npos)
                continue;
            ++kept;
            std::vector<uint8_t> bytes;
            // Each kept entry must appear exactly as WriteEntry writes it at the reply's version,
            // so this test builds on the entry writer test above.
            ASSERT_EQ(WriteEntry(e, row.version, bytes), S_OK);
            body.insert(body.end(), bytes.begin(), bytes.end());
        }
        expected.push_back(kept);
        expected.insert(expected.end(), body.begin(), body.end());
        expected.insert(expected.end(), {0, 0, 0, 0, 0});
        if (row.version >= 7) {
            // Version 7 and above add the stamp, whose expected bytes are kStamp with its first
            // three fields in reversed byte order.
            const std::vector<uint8_t> stamp = {4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16};
            expected.insert(expected.end(), stamp.begin(), stamp.end());
        }
        EXPECT_EQ(Bytes(written), expected) << row.version;
        // For version 7, five letters are left out, so 9 - 5 = 4 entries remain: p, d, l and c.
        EXPECT_EQ(kept, 9 - row.leftOut.size());
    }
}

TEST(PatchMessages, TheReaderRefusesCountsBeyondItsBytesAndBoolsOtherThanZeroOrOne)
{
    // Reply: flags, context, result, then a packed count of 0x3FFFFFFF with
    // a few bytes behind it, then one of 1 with an empty rest.
    for (const std::vector<uint8_t>& count : {std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF},
             std::vector<uint8_t>{0x7F}, std::vector<uint8_t>{0x01}}) {
        // This is the nine-byte head shared by the hand-built replies here; the count under test
        // follows it, then three zero bytes.
        std::vector<uint8_t> bytes = {0, 1, 0, 0, 0, 0, 0, 0, 0};
        bytes.insert(bytes.end(), count.begin(), count.end());
        // Three zero bytes cannot hold even one entry, so a count of 1 is refused just like the
        // huge counts.
        bytes.insert(bytes.end(), {0, 0, 0});
        CountedPtr<FileCheckReply> reply = MakeCounted<FileCheckReply>();
        EXPECT_EQ(reply->SetPayload(Buffer(bytes), false, true), E_FAIL);
        // A refused read leaves the entry list empty rather than keeping entries read before the
        // error.
        EXPECT_TRUE(reply->entries.empty());
    }
    // Request: a parameter count of 0xFFFFFFFF, and one just past the bytes.
    for (uint8_t top : {uint8_t{0xFF}, uint8_t{0x00}}) {
        std::vector<uint8_t> bytes = {0, 1, 0, 0, 0, 1, 'X', 0, 5, 0, 0, top, 0, 0, 0, 0};
        CountedPtr<FileCheckRequest> request = MakeCounted<FileCheckRequest>();
        EXPECT_EQ(request->SetPayload(Buffer(bytes), false, true), E_FAIL) << int(top);
    }
    // A request without its version reads as version 0.
    CountedPtr<FileCheckRequest> old = MakeCounted<FileCheckRequest>();
    ASSERT_EQ(old->SetPayload(Buffer({0, 1, 0, 0, 0, 0, 0, 0, 0, 0}), false, true), S_OK);
    EXPECT_EQ(old->version, 0u);

    // Each bool byte of an entry set to 2.
    const std::vector<uint8_t> entry = Golden("entry_v9.hex");
    // The offsets 7, 6 and 5 from the end of the golden v9 entry are where it keeps its bool
    // bytes.
    for (size_t fromEnd : {7u, 6u, 5u}) {
        std::vector<uint8_t> bytes = {0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
        bytes.insert(bytes.end(), entry.begin(), entry.end());
        // After the entry come five zero bytes for the empty server text and the speed, then
        // sixteen zero stamp bytes, which together complete the reply.
        bytes.insert(bytes.end(), {0, 0, 0, 0, 0});
        bytes.insert(bytes.end(), 16, 0);
        CountedPtr<FileCheckReply> good = MakeCounted<FileCheckReply>();
        // The unchanged bytes must read successfully, so the later failure can only come from the
        // byte set to 2.
        ASSERT_EQ(good->SetPayload(Buffer(bytes), false, true), S_OK);
        // Offset 10 skips the nine-byte head and the one-byte count. For fromEnd 7, the byte
        // changed sits at entry.size() + 3 from the start.
        bytes[10 + entry.size() - fromEnd] = 2;
        CountedPtr<FileCheckReply> reply = MakeCounted<FileCheckReply>();
        EXPECT_EQ(reply->SetPayload(Buffer(bytes), false, true), E_FAIL) << fromEnd;
        EXPECT_TRUE(reply->entries.empty());
    }
}

TEST(PatchMessages, TheReaderSortsByDownloadSizeKeepingTiesInOrder)
{
    CountedPtr<FileCheckReply> reply = MakeCounted<FileCheckReply>();
    PatchListEntry a = MakeEntry(u"a", u"1", 300);
    PatchListEntry b = MakeEntry(u"b", u"2", 100);
    PatchListEntry c = MakeEntry(u"c", u"3", 0xFFFFFFFF);
    c.downloadSize = 200; // compressed: 200 bytes to fetch
    PatchListEntry d = MakeEntry(u"d", u"4", 100);
    reply->entries = {a, b, c, d};
    CBuffer written;
    ASSERT_TRUE(reply->Serialize(false, written));
    CountedPtr<FileCheckReply> read = MakeCounted<FileCheckReply>();
    ASSERT_EQ(read->SetPayload(written, false, true), S_OK);
    std::u16string order;
    for (const PatchListEntry& e : read->entries)
        order += e.name.View();
    // The order follows the bytes to fetch. b and d, both at 100, keep their input order. c counts
    // as 200 through its download size despite a size of 0xFFFFFFFF. a counts as 300 through its
    // size.
    EXPECT_EQ(order, u"bdca");
}

// A service that hands out a response handler (the client) or none, and
// counts what reaches it.
class HandlerService final : public OEService, public IFettleResponseHandler {
public:
    explicit HandlerService(bool answers) : OEService(OEServiceId{402, 0x06000000}), m_answers(answers) { }
    HRESULT OnMessage(OECallResult*) override { return S_OK; }
    // The handler is handed out only when the service was built to answer, and only for
    // IID_IFettleResponseHandler. out is cleared first, so a refusal never leaves an old pointer
    // behind.
    HRESULT QueryInterface(const IID& iid, void** out) override
    {
        *out = nullptr;
        if (!m_answers || iid != IID_IFettleResponseHandler)
            return E_NOINTERFACE;
        *out = static_cast<IFettleResponseHandler*>(this);
        // handed counts only successful hand-outs, so it can be compared with released.
        ++handed;
        return S_OK;
    }
    uint32_t AddRef() override { return OEService::AddRef(); }
    // Each release is counted, and 1 is returned without deleting anything, since the services in
    // these tests live on the stack.
    uint32_t Release() override
    {
        ++released;
        return 1;
    }
    void OnCheckProductResponse(HRESULT result, const CoreWString& servers, PatchEntryList& entries,
        uint32_t minimumSpeed, const GUID&) override
    {
        // Only summary values are copied, so the record keeps no references to the arguments.
        calls.push_back({result, std::u16string(servers.View()), entries.size(), minimumSpeed});
    }
    void OnCheckDatFilesResponse(HRESULT result, const DataCheckReply& reply) override
    {
        dataCalls.push_back({result, std::u16string(reply.fileServers.View()), reply.fileCount});
    }
    struct DataCall {
        HRESULT result;
        std::u16string servers;
        uint32_t files;
    };
    std::vector<DataCall> dataCalls;
    struct Call {
        HRESULT result;
        std::u16string servers;
        size_t entries;
        uint32_t minimumSpeed;
    };
    std::vector<Call> calls;
    int handed = 0;
    int released = 0;

private:
    bool m_answers;
};

TEST(PatchMessages, TheReplysDispatchNeedsTheCheckRequestAndTheClientsHandler)
{
    CountedPtr<FileCheckRequest> request = MakeCounted<FileCheckRequest>();
    CountedPtr<FileCheckReply> reply = request->MakeReply(S_OK);
    reply->fileServers = u"s";
    reply->minimumSpeed = 9;
    reply->entries.push_back(MakeEntry(u"a", u"1", 1));

    HandlerService client(true);
    OEResponseInfo info;
    CountedPtr<OECallResult> call = MakeCounted<OECallResult>(&client, reply.Get(), info);
    // Dispatch refuses a reply that has no attached request before it ever looks for the handler.
    EXPECT_EQ(reply->Dispatch(call.Get()), E_INVALIDARG) << "no request attached";
    CountedPtr<FileCheckRequest> other = MakeCounted<FileCheckRequest>();
    // Any check request will do here; the attached request need not be the one that made the
    // reply.
    reply->SetRequest(other.Get());
    EXPECT_EQ(reply->Dispatch(call.Get()), S_OK);
    ASSERT_EQ(client.calls.size(), 1u);
    EXPECT_EQ(client.calls[0].servers, u"s");
    EXPECT_EQ(client.calls[0].entries, 1u);
    EXPECT_EQ(client.calls[0].minimumSpeed, 9u);
    // Each handler that QueryInterface hands out must be released exactly once, after the
    // callback.
    EXPECT_EQ(client.released, client.handed) << "the handler is released after the call";

    HandlerService stranger(false);
    CountedPtr<OECallResult> elsewhere = MakeCounted<OECallResult>(&stranger, reply.Get(), info);
    // A target that refuses the handler interface makes Dispatch return E_NOINTERFACE.
    EXPECT_EQ(reply->Dispatch(elsewhere.Get()), E_NOINTERFACE);

    // The request's own dispatch is the server's: a client target has no
    // request handler.
    EXPECT_EQ(request->Dispatch(call.Get()), E_NOINTERFACE);
}

// The fuzz target's seed corpus: the golden files. Each is replayed with
// every truncation and 300 seeded mutations; the harness aborts on a broken
// invariant.
TEST(PatchMessages, TheReadersSeedCorpusReplaysWithTruncationsAndMutations)
{
    struct Seed {
        const char* name;
        // accepted is the bit that the harness result must include when it reads the seed's
        // unchanged bytes.
        uint32_t accepted;
    } seeds[] = {{"reply_all_kinds.hex", 1}, {"request_nimra.hex", 2}, {"patchcache_two.hex", 4},
        {"datacheck_request.hex", 16}, {"datacheck_reply.hex", 8}};
    // The fixed seed makes the mutations the same on every run, so a failure can be replayed.
    std::mt19937 random(20261214);
    for (const Seed& seed : seeds) {
        const std::vector<uint8_t> bytes = Golden(seed.name);
        // Only the seed's own bit is checked; other bits of the result may also be set.
        EXPECT_EQ(PatchReadersRunOne(bytes.data(), bytes.size()) & seed.accepted, seed.accepted) << seed.name;
        // The prefixes run from empty to one byte short of the whole file. Their results are
        // ignored, because only an abort inside the harness counts as a failure.
        for (size_t cut = 0; cut < bytes.size(); ++cut) {
            std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
            (void)PatchReadersRunOne(part.data(), part.size());
        }
        for (int i = 0; i < 300; ++i) {
            std::vector<uint8_t> mutated = bytes;
            // Each mutation changes one to four bytes, at random positions that may repeat, each
            // set to the low byte of a random value.
            const int changes = 1 + static_cast<int>(random() % 4);
            for (int k = 0; k < changes; ++k)
                mutated[random() % mutated.size()] = static_cast<uint8_t>(random());
            (void)PatchReadersRunOne(mutated.data(), mutated.size());
        }
    }
}

} // namespace
