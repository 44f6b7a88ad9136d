// The file job made directly on the client's library: names that would
// reach outside the folders are refused before any request or write, and
// every verified copy is on disk before it is installed, and
// decryptCopyFile at the piece boundaries, empty input, damaged input, a
// cipher without key, links at either end, the digest of what it writes, and
// expansion in bounded memory (measured in child processes).

#include "FettleFailpoint.h"
#include "FettleTestFiles.h"
#include "FilePatchJob.h"
#include "StreamDigest.h"
#include "testsupport/ScratchFolder.h"

#include "corelib/CGameClock.h"
#include "corelib/CopyWithBackup.h"

#include "testsupport/TestOperator.h"

#include <online/CCipherContext.h>
#include <online/CHashContext.h>
#include <online/CZlibStream.h>

#include "corelib/HexText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using fettle_test::ReadAll;
using fettle_test::WriteText;
using testsupport::TestOperator;

namespace {

class RecordingOwner final : public IPatchJobOwner {
public:
    void OnFileJobDone(const AppliedFiles& applied, const std::vector<CoreWString>&,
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

// Installs a failpoint hook for one scope.
class SetFailpointGuard {
public:
    explicit SetFailpointGuard(FettleFailpointHook hook) { SetFettleFailpointHook(hook); }
    ~SetFailpointGuard() { SetFettleFailpointHook(nullptr); }
    SetFailpointGuard(const SetFailpointGuard&) = delete;
    SetFailpointGuard& operator=(const SetFailpointGuard&) = delete;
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

// The folders under app and one file server.
PatchSettings JobSettings(const fs::path& app, const std::string& server)
{
    PatchSettings settings;
    settings.applicationFolder = Wide(app);
    settings.tempFolder = Wide(app / "temp");
    settings.forwardFolder = Wide(app / "forward");
    settings.backupFolder = Wide(app / "backup");
    settings.fileServers.push_back(Wide(fs::path(server)));
    return settings;
}

// Runs a file job to its end; its result.
HRESULT RunJob(RecordingOwner& owner, const PatchSettings& settings, const PatchEntryQueue& entries,
    const StartStateList& states)
{
    CFilePatchJob job(&owner, settings, entries, states);
    while (job.UseTime())
        CoreSleep(1);
    return job.GetResult();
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

    PatchEntryQueue entries;
    entries.push_back(Entry(u"..\\victim", u"", 0));
    entries.back().downloadDigest = CoreWString();
    entries.push_back(Entry(u"..\\..\\outside", u"0CC175B9C0F1B6A831C399E269772661", 1));

    RecordingOwner owner;
    EXPECT_EQ(RunJob(owner, JobSettings(app, op.Url("/files/")), entries, {20, 20}), E_INVALIDARG);
    EXPECT_EQ(owner.refs, 1u) << "the job gives its reference back";
    EXPECT_EQ(owner.fileJobsDone, 1);
    EXPECT_EQ(ReadAll(root.path / "deep/victim"), "sentinel");
    EXPECT_EQ(ReadAll(root.path / "outside"), "sentinel too");
    EXPECT_TRUE(op.Journal().empty());
    EXPECT_FALSE(fs::exists(app / "backup"));
}

// The current version of a file and a fetch-ahead copy of its next version
// share a name but not a download: each entry waits for its own and checks
// its own digest (in forward mode, so neither is applied).
TEST(FilePatchJob, EachEntryWaitsForItsOwnDownloadWhateverItsName)
{
    TempFolder root;
    const fs::path app = root.path / "app";
    fs::create_directories(app);
    fs::create_directories(root.path / "served/files/8524A49944AE7BA2FA9D88067A7B0235");
    fs::create_directories(root.path / "served/files/00253E667A5319B78557593534590338");
    WriteText(root.path / "served/files/8524A49944AE7BA2FA9D88067A7B0235/x.bin", "current version");
    WriteText(root.path / "served/files/00253E667A5319B78557593534590338/x.bin", "ahead copy");
    TestOperator op(R"({"routes": [{"prefix": "/srv/", "service": "static", "root": ")" +
        (root.path / "served").string() + R"("}]})");

    PatchSettings settings = JobSettings(app, op.Url("/srv/"));
    settings.forwardMode = true;
    PatchEntryQueue entries;
    entries.push_back(Entry(u"x.bin", u"8524A49944AE7BA2FA9D88067A7B0235", 15));
    entries.push_back(Entry(u"x.bin", u"00253E667A5319B78557593534590338", 10));
    entries.back().forwardDigest = u"5F1CF76024EDB19B36F0202190AABC02";

    RecordingOwner owner;
    EXPECT_EQ(RunJob(owner, settings, entries, {20, 20}), S_OK);
    EXPECT_EQ(ReadAll(app / "temp/x.bin"), "current version");
    EXPECT_EQ(ReadAll(app / "forward/x.bin"), "ahead copy");
    EXPECT_FALSE(fs::exists(app / "x.bin")) << "forward mode applies nothing";
    EXPECT_EQ(op.Journal().size(), 2u);
}

// The steps that decide what a power cut leaves, in the order they happen:
// a working copy synced (failpoint) and a file installed (CopyWithBackup's
// file step). The sync's result can be made to fail.
std::mutex g_stepLock;
std::vector<std::string> g_steps;
HRESULT g_syncResult = S_OK;

HRESULT RecordFailpoint(FettleFailpoint point)
{
    const std::lock_guard<std::mutex> lock(g_stepLock);
    if (point != FettleFailpoint::kWorkingCopySynced)
        return S_OK;
    g_steps.push_back("synced");
    return g_syncResult;
}

void RecordFileStep(FileStep step)
{
    const std::lock_guard<std::mutex> lock(g_stepLock);
    if (step == FileStep::kInstalled)
        g_steps.push_back("installed");
}

// A copy downloaded straight into the temp folder and one copied there from
// its forward copy are each synced before they are installed; when the sync
// fails, nothing is installed and the old file stays.
TEST(FilePatchJob, AVerifiedCopyIsOnDiskBeforeItIsInstalled)
{
    TempFolder root;
    const fs::path app = root.path / "app";
    const std::string body = "the new program file";
    const std::string digest = "75122C9EB6F8F695EBE851C4363A3D1E"; // MD5 of body
    fs::create_directories(root.path / "served/files" / digest);
    WriteText(root.path / "served/files" / digest / "plain.bin", body);
    WriteText(root.path / "served/files" / digest / "ahead.bin", body);
    TestOperator op(R"({"routes": [{"prefix": "/", "service": "static", "root": ")" +
        (root.path / "served").string() + R"("}]})");
    const SetFailpointGuard failpoints(RecordFailpoint);
    const FileStepHook previousStep = SetFileStepHook(RecordFileStep);

    struct Row {
        const char16_t* name;
        bool forward;
        HRESULT sync;
    };
    for (const Row& row : {Row{u"plain.bin", false, S_OK}, Row{u"ahead.bin", true, S_OK},
             Row{u"plain.bin", false, E_FAIL}, Row{u"ahead.bin", true, E_FAIL}}) {
        const std::string name = CoreWString(row.name).ToNarrow(kCodePageUtf8).Data();
        SCOPED_TRACE(name + (row.forward ? " forward" : "") + (FAILED(row.sync) ? " failing sync" : ""));
        fs::remove_all(app);
        fs::create_directories(app);
        WriteText(app / name, "the old program file");
        PatchSettings settings;
        settings.applicationFolder = Wide(app);
        settings.tempFolder = Wide(app / "temp");
        settings.forwardFolder = Wide(app / "forward");
        settings.backupFolder = Wide(app / "backup");
        settings.fileServers.push_back(Wide(fs::path(op.Url("/"))));
        PatchListEntry entry =
            Entry(row.name, CoreWString::FromCodePage(digest.c_str(), kCodePageUtf8).Data(), body.size());
        if (row.forward) {
            entry.forwardDigest = entry.targetDigest;
            entry.keyText = "NOKEY";
        }
        PatchEntryQueue entries{entry};
        StartStateList states{20};
        {
            const std::lock_guard<std::mutex> lock(g_stepLock);
            g_steps.clear();
            g_syncResult = row.sync;
        }
        RecordingOwner owner;
        HRESULT result = S_OK;
        {
            CFilePatchJob job(&owner, settings, entries, states);
            while (job.UseTime())
                CoreSleep(1);
            result = job.GetResult();
        }
        const std::lock_guard<std::mutex> lock(g_stepLock);
        if (SUCCEEDED(row.sync)) {
            EXPECT_EQ(result, S_OK);
            EXPECT_EQ(g_steps, (std::vector<std::string>{"synced", "installed"}));
            EXPECT_EQ(ReadAll(app / name), body);
        } else {
            EXPECT_EQ(result, E_FAIL);
            EXPECT_EQ(g_steps, (std::vector<std::string>{"synced"}));
            EXPECT_EQ(ReadAll(app / name), "the old program file");
            EXPECT_FALSE(fs::exists(app / "temp" / name));
        }
    }
    SetFileStepHook(previousStep);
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

TEST(FilePatchJob, DecryptCopyFileGivesTheDigestOfWhatItWroteAndFollowsNoLink)
{
    TempFolder root;
    const std::string plain = RandomBytes(300000, 3);
    WriteText(root.path / "in", ForwardCopy(plain, nullptr, true));
    const CoreWString in = Wide(root.path / "in");
    const CoreWString out = Wide(root.path / "out");
    CoreWString digest;
    ASSERT_EQ(decryptCopyFile(in, out, nullptr, true, nullptr, plain.size(), &digest), S_OK);
    EXPECT_TRUE(ReadAll(root.path / "out") == plain);
    CountedPtr<CHashContext> hash = newHashContext();
    ASSERT_TRUE(hash->Update(plain.data(), static_cast<uint32_t>(plain.size())));
    CBuffer expected;
    ASSERT_TRUE(hash->GetDigest(expected));
    EXPECT_EQ(std::string(digest.ToNarrow(kCodePageUtf8).Data()), std::string(BufferToHex(expected).Data()));

    // A link planted at the destination is replaced, never written through
    // (dangling or not); a link as the source is refused.
    WriteText(root.path / "victim", "untouched");
    for (const char* target : {"victim", "created-outside"}) {
        SCOPED_TRACE(target);
        fs::remove(root.path / "out");
        fs::create_symlink(root.path / target, root.path / "out");
        ASSERT_EQ(decryptCopyFile(in, out, nullptr, true, nullptr, plain.size(), &digest), S_OK);
        EXPECT_FALSE(fs::is_symlink(root.path / "out"));
        EXPECT_TRUE(ReadAll(root.path / "out") == plain);
    }
    EXPECT_EQ(ReadAll(root.path / "victim"), "untouched");
    EXPECT_FALSE(fs::exists(root.path / "created-outside"));
    fs::create_symlink(root.path / "in", root.path / "linked-in");
    EXPECT_TRUE(FAILED(decryptCopyFile(Wide(root.path / "linked-in"), out, nullptr, true, nullptr)));
}

// The zlib stream of size bytes made by text(offset, piece) in 1 MiB pieces,
// written to path; the plaintext's MD5 in upper-case hex.
template <typename Text> std::string WriteCompressed(const fs::path& path, uint64_t size, Text text)
{
    CZlibStream deflater(CZlibStream::kModeDeflate);
    CountedPtr<CHashContext> hash = newHashContext();
    FILE* file = std::fopen(path.c_str(), "wb");
    EXPECT_NE(file, nullptr);
    std::string piece;
    auto flush = [&] {
        CBuffer packed;
        deflater.TakeOutput(packed);
        if (packed.Size() != 0) {
            EXPECT_EQ(std::fwrite(packed.Data(), 1, packed.Size(), file), packed.Size());
        }
    };
    for (uint64_t done = 0; done < size; done += piece.size()) {
        piece = text(done, static_cast<size_t>(std::min<uint64_t>(size - done, 1u << 20)));
        EXPECT_EQ(deflater.Write(piece.data(), static_cast<uint32_t>(piece.size())), S_OK);
        EXPECT_TRUE(hash->Update(piece.data(), static_cast<uint32_t>(piece.size())));
        flush();
    }
    EXPECT_EQ(deflater.Finish(), S_OK);
    flush();
    std::fclose(file);
    CBuffer digest;
    EXPECT_TRUE(hash->GetDigest(digest));
    return std::string(BufferToHex(digest).Data());
}

struct ChildExpansion {
    HRESULT result = E_FAIL;
    long peakGrowthKiB = -1; // ru_maxrss after the call less before it
    long minorFaults = -1; // during the call
    char digest[33] = {};
};

// decryptCopyFile(source -> destination, inflating, no cipher) in a child
// process, with what getrusage saw of the call.
ChildExpansion ExpandInChild(const fs::path& source, const fs::path& destination, uint64_t limit)
{
    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        ChildExpansion seen;
        rusage before{};
        rusage after{};
        getrusage(RUSAGE_SELF, &before);
        CoreWString digest;
        seen.result =
            decryptCopyFile(Wide(source), Wide(destination), nullptr, true, nullptr, limit, &digest);
        getrusage(RUSAGE_SELF, &after);
        seen.peakGrowthKiB = after.ru_maxrss - before.ru_maxrss;
        seen.minorFaults = after.ru_minflt - before.ru_minflt;
        std::snprintf(seen.digest, sizeof seen.digest, "%s", digest.ToNarrow(kCodePageUtf8).Data());
        const ssize_t written = write(pipeFds[1], &seen, sizeof seen);
        _exit(written == static_cast<ssize_t>(sizeof seen) ? 0 : 1);
    }
    close(pipeFds[1]);
    ChildExpansion seen;
    EXPECT_EQ(read(pipeFds[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
    close(pipeFds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return seen;
}

// What one expansion may add to the peak memory: the piece, the window,
// zlib's state and the sanitizers' share, far below what is expanded.
constexpr long kExpansionMemoryKiB = 16 * 1024;

TEST(FilePatchJob, AnExpansionBombIsRefusedAtTheDeclaredSizeInBoundedMemory)
{
    TempFolder root;
    // 256 MiB of zeros packed into about 256 KiB, declared as 1 MiB.
    const std::string zeros(1u << 20, '\0');
    (void)WriteCompressed(
        root.path / "bomb", uint64_t{256} << 20, [&](uint64_t, size_t n) { return zeros.substr(0, n); });
    ASSERT_LT(fs::file_size(root.path / "bomb"), 1u << 20);
    const ChildExpansion seen = ExpandInChild(root.path / "bomb", root.path / "out", 1u << 20);
    EXPECT_EQ(seen.result, CFilePatchJob::kOutputTooLarge);
    EXPECT_LT(seen.peakGrowthKiB, kExpansionMemoryKiB);
    EXPECT_LE(fs::file_size(root.path / "out"), (1u << 20) + CZlibStream::kWindow);
}

TEST(FilePatchJob, ALegitimateCompressedFileExpandsWithWorkLinearInItsSize)
{
    TempFolder root;
    // Numbered lines: compressible like a game file, cheap to make. The
    // work per output byte is constant when the fresh memory touched (minor
    // page faults) and the peak do not grow with the size.
    auto lines = [](uint64_t offset, size_t n) {
        std::string text;
        text.reserve(n + 64);
        char line[64];
        for (uint64_t at = offset / 32; text.size() < n + (offset % 32); ++at) {
            std::snprintf(line, sizeof line, "%031llu\n", static_cast<unsigned long long>(at));
            text += line;
        }
        return text.substr(offset % 32, n);
    };
    std::map<uint64_t, ChildExpansion> table;
    for (const uint64_t mib : {16u, 64u}) {
        SCOPED_TRACE(std::to_string(mib) + " MiB");
        const uint64_t size = mib << 20;
        const std::string md5 = WriteCompressed(root.path / "packed", size, lines);
        table[mib] = ExpandInChild(root.path / "packed", root.path / "out", size);
        EXPECT_EQ(table[mib].result, S_OK);
        EXPECT_EQ(std::string(table[mib].digest), md5);
        EXPECT_EQ(fs::file_size(root.path / "out"), size);
        EXPECT_LT(table[mib].peakGrowthKiB, kExpansionMemoryKiB);
    }
    EXPECT_LT(table[64].minorFaults, table[16].minorFaults + 1024)
        << "16 MiB: " << table[16].minorFaults << " faults, 64 MiB: " << table[64].minorFaults;
}

// The digest of a stream that one thread adds while another hashes: the
// same as the whole stream's whoever hashed which part, with the queue full
// (a consumer that lags) and not, and after a reset.
TEST(StreamDigestConcurrency, TheDigestIsTheWholeStreamsWhoeverHashesWhichPart)
{
    const std::string bytes = RandomBytes(12u << 20, 21);
    CountedPtr<CHashContext> hash = newHashContext();
    ASSERT_TRUE(hash->Update(bytes.data(), static_cast<uint32_t>(bytes.size())));
    CBuffer whole;
    ASSERT_TRUE(hash->GetDigest(whole));
    const std::string expected = BufferToHex(whole).Data();
    for (const int lagMs : {0, 2}) {
        SCOPED_TRACE("consumer lag " + std::to_string(lagMs) + " ms");
        StreamDigest digest;
        digest.Reset();
        digest.Add(reinterpret_cast<const uint8_t*>("forgotten"), 9); // before a retry
        digest.Reset();
        std::atomic<bool> done{false};
        std::thread consumer([&] {
            while (!done.load()) {
                digest.Drain();
                std::this_thread::sleep_for(std::chrono::milliseconds(lagMs));
            }
        });
        std::mt19937 rng(static_cast<uint32_t>(lagMs));
        for (size_t at = 0; at < bytes.size();) {
            const size_t piece = std::min<size_t>(bytes.size() - at, 1 + rng() % (300u << 10));
            digest.Add(reinterpret_cast<const uint8_t*>(bytes.data() + at), static_cast<uint32_t>(piece));
            at += piece;
        }
        digest.Complete();
        done.store(true);
        consumer.join();
        uint64_t length = 0;
        EXPECT_EQ(std::string(digest.Finish(length).ToNarrow(kCodePageUtf8).Data()), expected);
        EXPECT_EQ(length, bytes.size());
    }
}

} // namespace
