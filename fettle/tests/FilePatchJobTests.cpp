// The file job made directly on the client's library: names that would
// reach outside the folders are refused before any request or write, and
// decryptCopyFile at the piece boundaries, empty input, damaged input and a
// cipher without key.

#include "FettleTestFiles.h"
#include "FilePatchJob.h"
#include "testsupport/ScratchFolder.h"

#include "corelib/CGameClock.h"

#include "testsupport/TestOperator.h"

#include <online/CCipherContext.h>
#include <online/CZlibStream.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

namespace fs = std::filesystem;
using fettle_test::ReadAll;
using fettle_test::WriteText;
using testsupport::TestOperator;

namespace {

class RecordingOwner final : public IPatchJobOwner {
public:
    void OnFileJobDone(const PatchEntryQueue& applied, const std::vector<CoreWString>&,
        const std::vector<CoreWString>&) override
    {
        ++fileJobsDone;
        appliedCount = applied.size();
    }
    void OnDataJobDone(HRESULT) override { }
    uint32_t AddRef() override { return ++refs; }
    uint32_t Release() override { return --refs; }
    ~RecordingOwner() override = default;

    uint32_t refs = 1;
    int fileJobsDone = 0;
    size_t appliedCount = 0;
};

class TempFolder {
public:
    TempFolder() { path = testsupport::MakeScratchFolder("eld-filejob"); }
    ~TempFolder() { fs::remove_all(path); }
    fs::path path;
};

CoreWString Wide(const fs::path& path)
{
    return CoreWString(path.u16string().c_str());
}

PatchListEntry Entry(const char16_t* name, const char16_t* digest, uint32_t size)
{
    PatchListEntry entry;
    entry.name = name;
    entry.targetDigest = digest;
    entry.downloadDigest = digest;
    entry.folder = u"files";
    entry.size = size;
    return entry;
}

TEST(FilePatchJob, NamesOutsideTheFoldersAreRefusedBeforeAnythingHappens)
{
    TempFolder root;
    const fs::path app = root.path / "deep/app";
    fs::create_directories(app);
    WriteText(root.path / "deep/victim", "sentinel");
    WriteText(root.path / "outside", "sentinel too");
    TestOperator op(R"({"routes": [{"prefix": "/files/", "service": "static", "root": ")" +
        (root.path / "deep").string() + R"("}]})");

    PatchSettings settings;
    settings.applicationFolder = Wide(app);
    settings.tempFolder = Wide(app / "temp");
    settings.forwardFolder = Wide(app / "forward");
    settings.backupFolder = Wide(app / "backup");
    settings.fileServers.push_back(Wide(fs::path(op.Url("/files/"))));
    PatchEntryQueue entries;
    entries.push_back(Entry(u"..\\victim", u"", 0));
    entries.back().downloadDigest = CoreWString();
    entries.push_back(Entry(u"..\\..\\outside", u"0CC175B9C0F1B6A831C399E269772661", 1));
    StartStateList states{20, 20};

    RecordingOwner owner;
    {
        CFilePatchJob job(&owner, settings, entries, states);
        while (job.UseTime())
            CoreSleep(1);
        EXPECT_EQ(job.GetResult(), E_INVALIDARG);
    }
    EXPECT_EQ(owner.refs, 1u) << "the job gives its reference back";
    EXPECT_EQ(owner.fileJobsDone, 1);
    EXPECT_EQ(ReadAll(root.path / "deep/victim"), "sentinel");
    EXPECT_EQ(ReadAll(root.path / "outside"), "sentinel too");
    EXPECT_TRUE(op.Journal().empty());
    EXPECT_FALSE(fs::exists(app / "backup"));
}

std::string RandomBytes(size_t size, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(rng() & 0xFF);
    return bytes;
}

// The forward copy of plain: compressed when asked, padded and encrypted
// from counter 0 (the codec's own encryption, checked against the operator's
// in the file-patch cases).
std::string ForwardCopy(const std::string& plain, CCipherContext* cipher, bool compress)
{
    CBuffer body;
    if (compress) {
        CZlibStream deflater(CZlibStream::kModeDeflate);
        EXPECT_EQ(deflater.Write(plain.data(), static_cast<uint32_t>(plain.size())), S_OK);
        EXPECT_EQ(deflater.Finish(), S_OK);
        deflater.TakeOutput(body);
    } else {
        EXPECT_TRUE(body.Resize(static_cast<uint32_t>(plain.size()), CBuffer::kResizeAllowShrink));
        if (!plain.empty())
            memcpy(body.Data(), plain.data(), plain.size());
    }
    if (cipher) {
        EXPECT_TRUE(cipher->EncryptPad(body, body.Size(), nullptr));
    }
    return std::string(reinterpret_cast<const char*>(body.Data()), body.Size());
}

TEST(FilePatchJob, DecryptCopyFileAtThePieceBoundaries)
{
    TempFolder root;
    constexpr size_t kPiece = 256 * 1024;
    for (const size_t size :
        {size_t{1}, size_t{7}, size_t{8}, kPiece - 8, kPiece - 1, kPiece, kPiece + 1, 3 * kPiece + 5}) {
        for (const bool compress : {false, true}) {
            SCOPED_TRACE("size " + std::to_string(size) + (compress ? " compressed" : ""));
            const std::string plain =
                compress ? std::string(size, 'z') : RandomBytes(size, static_cast<uint32_t>(size));
            CountedPtr<CCipherContext> encryptor = newCipherContext();
            ASSERT_TRUE(encryptor->NewKey());
            WriteText(root.path / "in", ForwardCopy(plain, encryptor.Get(), compress));
            CBuffer key;
            ASSERT_TRUE(encryptor->GetKey(key, false));
            CountedPtr<CCipherContext> decryptor = newCipherContext();
            ASSERT_TRUE(decryptor->SetKey(key, false));
            ASSERT_EQ(decryptCopyFile(Wide(root.path / "in"), Wide(root.path / "out"), decryptor.Get(),
                          compress, nullptr),
                S_OK);
            EXPECT_TRUE(ReadAll(root.path / "out") == plain);
        }
    }
}

TEST(FilePatchJob, DecryptCopyFileRefusesWhatItCannotUndo)
{
    TempFolder root;
    const CoreWString in = Wide(root.path / "in");
    const CoreWString out = Wide(root.path / "out");
    // No key material.
    WriteText(root.path / "in", std::string(16, 'x'));
    CountedPtr<CCipherContext> keyless = newCipherContext();
    EXPECT_EQ(decryptCopyFile(in, out, keyless.Get(), false, nullptr), E_FAIL);
    // A missing source.
    EXPECT_TRUE(FAILED(decryptCopyFile(Wide(root.path / "missing"), out, nullptr, false, nullptr)));
    // A stream cut short, and bytes that are no zlib stream.
    const std::string packed = ForwardCopy(std::string(5000, 'q'), nullptr, true);
    WriteText(root.path / "in", packed.substr(0, packed.size() / 2));
    EXPECT_TRUE(FAILED(decryptCopyFile(in, out, nullptr, true, nullptr)));
    WriteText(root.path / "in", RandomBytes(1000, 9));
    EXPECT_TRUE(FAILED(decryptCopyFile(in, out, nullptr, true, nullptr)));
    // A pad length the last piece cannot have.
    CountedPtr<CCipherContext> cipher = newCipherContext();
    ASSERT_TRUE(cipher->NewKey());
    CBuffer block;
    ASSERT_TRUE(block.Resize(8, CBuffer::kResizeAllowShrink));
    memcpy(block.Data(), "\0\0\0\0\0\0\0\x09", 8);
    ASSERT_TRUE(cipher->Encrypt(false, block, 8, nullptr));
    WriteText(root.path / "in", std::string(reinterpret_cast<const char*>(block.Data()), 8));
    ASSERT_TRUE(cipher->Restart());
    EXPECT_TRUE(FAILED(decryptCopyFile(in, out, cipher.Get(), false, nullptr)));
    // An empty source without a cipher gives an empty copy.
    WriteText(root.path / "in", "");
    EXPECT_EQ(decryptCopyFile(in, out, nullptr, false, nullptr), S_OK);
    EXPECT_EQ(ReadAll(root.path / "out"), "");
}

} // namespace
