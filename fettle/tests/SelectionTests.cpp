// File selection on fixture files: ShouldPatchFile's decisions and start
// states, and SelectFilesToPatch's order, apply-last and dat-library rules.

#include "PatchFixtures.h"

#include "Fettle.h"
#include "FileSelection.h"
#include "ListNames.h"
#include "PatchCache.h"
#include "PatchListEntry.h"

#include <gtest/gtest.h>

#include <platform/ModuleNames.h>

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <tuple>

namespace fs = std::filesystem;
using fettle_test::TempDir;
using fettle_test::WriteFile;

namespace {

constexpr const char16_t* kMd5Old = u"149603E6C03516362A8DA23F624DB945"; // "old"
constexpr const char16_t* kMd5NewLower = u"22af645d1859cb5ca6da0c484f1f37ea"; // "new"
constexpr const char16_t* kMd5Fwd = u"3BEDD8336EF442332128E13C1F28BFC4"; // "fwd"
constexpr const char16_t* kMd5MiB = u"B561F87202D04959E37588EE05CF5B10"; // 1 MiB of 'x'

// The path's narrow native form is read as UTF-8 and widened, because the Fettle folder setters
// take wide strings.
CoreWString Wide(const fs::path& path)
{
    return CoreString(path.c_str()).ToWide(kCodePageUtf8);
}

// A streaming probe that always reports the download as incomplete and counts how often it is
// asked, so a test can see whether the answer is kept.
class IncompleteProbe final : public IStreamingClientProbe {
public:
    bool IsDownloadComplete() override
    {
        ++asked;
        return false;
    }
    int asked = 0;
};

// A client on a fresh installation: app/, temp/, forward/, backup/.
class Selection : public ::testing::Test {
protected:
    // A fresh Fettle with all four folders created and set explicitly, and the cache file placed
    // at app/patchcache.bin. Each decision then sees only what its test writes.
    void SetUp() override
    {
        // Held as a raw pointer and given up through Release in TearDown. The edge-case test calls
        // TearDown and SetUp itself between rows.
        m_fettle = new Fettle();
        for (const char* name : {"app", "temp", "forward", "backup"})
            fs::create_directories(m_dir.Path() / name);
        ASSERT_EQ(m_fettle->SetApplicationDirectory(Wide(App()).Data()), S_OK);
        ASSERT_EQ(m_fettle->SetTempDirectory(Wide(m_dir.Path() / "temp").Data()), S_OK);
        ASSERT_EQ(m_fettle->SetForwardDirectory(Wide(m_dir.Path() / "forward").Data()), S_OK);
        ASSERT_EQ(m_fettle->SetBackupDirectory(Wide(m_dir.Path() / "backup").Data()), S_OK);
        m_fettle->FileSettings().patchCache.SetFile(Wide(App() / "patchcache.bin"));
    }
    void TearDown() override { m_fettle->Release(); }

public:
    // These are public so the row set-up lambdas, which take a Selection&, can reach the folders
    // and m_fettle.
    fs::path App() const { return m_dir.Path() / "app"; }
    fs::path Temp() const { return m_dir.Path() / "temp"; }
    fs::path Forward() const { return m_dir.Path() / "forward"; }

    // Shortcut: ShouldPatchFile as (selected, start state).
    std::pair<bool, uint32_t> Decide(const PatchListEntry& entry, bool forward)
    {
        // ShouldPatchFile writes the start state through the pointer. An unselected entry reports
        // state 0 whatever was written, so its rows compare against 0.
        uint32_t state = 0;
        // The forward flag is passed as 1 or 0.
        const bool selected = m_fettle->ShouldPatchFile(entry, forward ? 1 : 0, &state) != 0;
        return {selected, selected ? state : 0};
    }

    TempDir m_dir;
    Fettle* m_fettle = nullptr;
};

// A 3-byte entry with the same target and download digest. Passing u"" as target makes it a
// deletion, as the rows below use.
PatchListEntry Entry(const char16_t* name, const char16_t* target = kMd5NewLower)
{
    PatchListEntry e;
    e.name = name;
    e.targetDigest = target;
    e.downloadDigest = target;
    e.size = 3;
    return e;
}

TEST_F(Selection, ShouldPatchFileDecidesEachEdgeCase)
{
    // A one-row known-file table, closed by kKnownFileTableEnd, giving client_cell_2.dat the
    // digest and size 0x100000 (1,048,576 bytes) of 1 MiB of 'x'.
    const KnownFileRow matching[] = {{u"client_cell_2.dat", kMd5MiB, 0x100000}, kKnownFileTableEnd};
    struct Row {
        const char* what;
        // Each set-up writes the files its case needs into the fresh folders and returns the entry
        // to decide on.
        std::function<PatchListEntry(Selection&)> setup;
        bool forward;
        bool selected;
        uint32_t state;
    } rows[] = {
        {"installed file has the target digest (other letter case)",
            [](Selection& s) {
                // The file holds "new", whose digest is given in lower case, yet it counts as up
                // to date: digests compare without regard to case.
                WriteFile(s.App() / "x.txt", "new");
                return Entry(u"x.txt");
            },
            false, false, 0},
        {"installed file differs",
            [](Selection& s) {
                WriteFile(s.App() / "x.txt", "old");
                return Entry(u"x.txt");
            },
            false, true, kStartDownload},
        {"temp copy has the target digest",
            [](Selection& s) {
                WriteFile(s.App() / "x.txt", "old");
                // The entry's name uses a backslash while the temp copy sits in a real subfolder,
                // so a backslash acts as a separator.
                WriteFile(s.Temp() / "sub" / "x.txt", "new");
                return Entry(u"sub\\x.txt");
            },
            false, true, kStartApply},
        {"encrypted forward copy with its key already fetched",
            [](Selection& s) {
                // forward/x.txt has the forward digest and key text is set, so the entry only
                // needs decrypting.
                WriteFile(s.Forward() / "x.txt", "fwd");
                PatchListEntry e = Entry(u"x.txt");
                e.forwardDigest = kMd5Fwd;
                e.keyText = "00112233";
                return e;
            },
            false, true, kStartDecrypt},
        {"fetch-ahead copy, forward off",
            [](Selection&) {
                // The same fetch-ahead entry appears in two rows: without forward mode it is not
                // selected, and with forward mode it is a download.
                PatchListEntry e = Entry(u"x.txt");
                e.forwardDigest = kMd5Fwd;
                return e;
            },
            false, false, 0},
        {"fetch-ahead copy, forward on",
            [](Selection&) {
                PatchListEntry e = Entry(u"x.txt");
                e.forwardDigest = kMd5Fwd;
                return e;
            },
            true, true, kStartDownload},
        {"fetch-ahead copy already fetched",
            [](Selection& s) {
                // Once forward/ holds a copy with the forward digest, the fetch-ahead entry needs
                // nothing more.
                WriteFile(s.Forward() / "x.txt", "fwd");
                PatchListEntry e = Entry(u"x.txt");
                e.forwardDigest = kMd5Fwd;
                return e;
            },
            true, false, 0},
        {"apply-last copy waits in temp/applylast",
            [](Selection& s) {
                // Apply-last copies wait under temp/applylast rather than in temp itself.
                // app/x.exe is absent, yet the entry goes straight to applying.
                WriteFile(s.Temp() / "applylast" / "x.exe", "new");
                PatchListEntry e = Entry(u"x.exe");
                e.applyLast = true;
                return e;
            },
            false, true, kStartApply},
        {"knownFile, installed 1 MiB with an unknown digest",
            [](Selection& s) {
                // With no table row matching it, an installed known file of unknown digest is left
                // alone.
                WriteFile(s.App() / "client_cell_2.dat", std::string(0x100000, 'x'));
                PatchListEntry e = Entry(u"client_cell_2.dat");
                e.knownFile = true;
                return e;
            },
            false, false, 0},
        {"knownFile, installed and matching an injected row",
            [&matching](Selection& s) {
                WriteFile(s.App() / "client_cell_2.dat", std::string(0x100000, 'x'));
                // The injected row matches the installed file, so the file is replaced by a
                // download.
                s.m_fettle->SetKnownFileTable(matching);
                PatchListEntry e = Entry(u"client_cell_2.dat");
                e.knownFile = true;
                return e;
            },
            false, true, kStartDownload},
        {"knownFile, the row's size differs from the file's",
            [&matching](Selection& s) {
                // The file is 0x100001 bytes, unequal to the row's 0x100000, so the row does not
                // apply and the file is left alone.
                WriteFile(s.App() / "client_cell_2.dat", std::string(0x100000, 'x') + "y");
                s.m_fettle->SetKnownFileTable(matching);
                PatchListEntry e = Entry(u"client_cell_2.dat");
                e.knownFile = true;
                return e;
            },
            false, false, 0},
        {"knownFile, file missing",
            [](Selection&) {
                PatchListEntry e = Entry(u"client_cell_2.dat");
                e.knownFile = true;
                return e;
            },
            false, true, kStartDownload},
        {"knownFile, missing but an .ovl beside it",
            [](Selection& s) {
                // A missing known file is normally downloaded, but not when a file of its name
                // plus ".ovl" lies beside it.
                WriteFile(s.App() / "client_cell_2.dat.ovl", "overlay");
                PatchListEntry e = Entry(u"client_cell_2.dat");
                e.knownFile = true;
                return e;
            },
            false, false, 0},
        {"onlyIfPresent, file missing",
            [](Selection&) {
                // onlyIfPresent entries are selected only when the installed file exists, as this
                // row and the next show.
                PatchListEntry e = Entry(u"x.txt");
                e.onlyIfPresent = true;
                return e;
            },
            false, false, 0},
        {"onlyIfPresent, file present",
            [](Selection& s) {
                WriteFile(s.App() / "x.txt", "old");
                PatchListEntry e = Entry(u"x.txt");
                e.onlyIfPresent = true;
                return e;
            },
            false, true, kStartDownload},
        {"deletion, file installed",
            [](Selection& s) {
                WriteFile(s.App() / "x.txt", "old");
                // An empty target digest makes the entry a deletion: selected while the file is
                // installed, skipped once it is gone.
                return Entry(u"x.txt", u"");
            },
            false, true, kStartDownload},
        {"deletion, file already gone", [](Selection&) { return Entry(u"x.txt", u""); }, false, false, 0},
        {"names match files in their exact letter case",
            [](Selection& s) {
                // "X.TXT" on disk does not stand for "x.txt". Lookup uses the name's exact case,
                // so the entry is missing and downloaded.
                WriteFile(s.App() / "X.TXT", "new");
                return Entry(u"x.txt");
            },
            false, true, kStartDownload},
    };
    // Each row needs empty folders and a new client. The fixture is torn down, m_dir destroyed and
    // rebuilt in place as a new temporary directory, and SetUp run again; gtest's own TearDown
    // later handles the last row.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TearDown();
        m_dir.~TempDir();
        new (&m_dir) TempDir();
        SetUp();
        const PatchListEntry entry = row.setup(*this);
        // Compares the selected flag and start state as one pair.
        EXPECT_EQ(Decide(entry, row.forward), std::make_pair(row.selected, row.state));
    }
}

TEST_F(Selection, AnIncompleteStreamingClientHoldsBackOnlyLowerCaseBik)
{
    IncompleteProbe probe;
    m_fettle->SetStreamingClientProbe(&probe);
    // Lower-case ".bik" is held back while the probe reports an incomplete download. ".BIK" does
    // not meet this rule and is downloaded.
    EXPECT_EQ(Decide(Entry(u"movies\\intro.bik"), false), std::make_pair(false, 0u));
    EXPECT_EQ(Decide(Entry(u"movies\\intro.BIK"), false), std::make_pair(true, uint32_t{kStartDownload}));
    EXPECT_EQ(Decide(Entry(u"movies\\intro.bik"), false), std::make_pair(false, 0u));
    // Over three decisions the probe is asked only once, so its first answer is kept for later
    // entries.
    EXPECT_EQ(probe.asked, 1) << "asked once, the answer kept";
    // Removing the probe lifts the hold, and the same entry is selected again.
    m_fettle->SetStreamingClientProbe(nullptr);
    EXPECT_EQ(Decide(Entry(u"movies\\intro.bik"), false), std::make_pair(true, uint32_t{kStartDownload}));
}

TEST_F(Selection, ASkippedApplyLastEntryLeavesOutItsTwinsButNotFetchAheadCopies)
{
    // run.exe is installed with the target content, so the apply-last entry for it needs nothing
    // and is skipped.
    WriteFile(App() / "run.exe", "new");
    PatchListEntry last = Entry(u"run.exe");
    last.applyLast = true;
    // twin and ahead share run.exe's name but have another target. twin is plain, while ahead is a
    // fetch-ahead copy.
    PatchListEntry twin = Entry(u"run.exe", u"0123456789ABCDEF0123456789ABCDEF");
    PatchListEntry ahead = Entry(u"run.exe", u"0123456789ABCDEF0123456789ABCDEF");
    ahead.forwardDigest = kMd5Fwd;
    PatchListEntry other = Entry(u"other.txt");
    PatchListEntry neededLast = Entry(u"tool.exe");
    neededLast.applyLast = true;
    PatchEntryList list;
    list.push_back(twin);
    list.push_back(last);
    list.push_back(other);
    list.push_back(ahead);
    list.push_back(neededLast);
    PatchEntryQueue selected;
    StartStateList states;
    // Forward mode 1, so the fetch-ahead copy may be selected.
    EXPECT_EQ(m_fettle->SelectFilesToPatch(list, 1, selected, states), S_OK);
    std::u16string names;
    for (const PatchListEntry& e : selected)
        names += std::u16string(e.name.View()) + (e.IsFetchAhead() ? u"(ahead)" : u"") + u";";
    // tool.exe, the apply-last entry still needed, comes first. twin is left out along with its
    // skipped apply-last sibling, while the fetch-ahead copy of the same name stays.
    EXPECT_EQ(names, u"tool.exe;other.txt;run.exe(ahead);") << "apply-last entries first";
    // One start state for each selected entry.
    EXPECT_EQ(states.size(), selected.size());
}

TEST_F(Selection, TheDatLibrarySelectedOutsideFetchAheadIsMarkedOutdated)
{
    // The module's file name comes from the platform lookup and must be libKVXFettle.so for the
    // entries below to name it.
    const CoreWString library =
        CoreWString::FromCodePage(platform::ModuleFileName(platform::kKvxFettleModuleName), kCodePageUtf8);
    ASSERT_TRUE(library == CoreWString(u"libKVXFettle.so"));
    PatchListEntry plain = Entry(u"libKVXFettle.so");
    PatchListEntry ahead = Entry(u"libkvxfettle.SO");
    ahead.forwardDigest = kMd5Fwd;
    PatchEntryQueue selected;
    StartStateList states;

    // Selected only as a fetch-ahead copy in forward mode, the library does not count as outdated.
    EXPECT_EQ(m_fettle->SelectFilesToPatch({ahead}, 1, selected, states), S_OK);
    EXPECT_FALSE(m_fettle->IsDatLibraryOutdated());
    PatchListEntry other = plain;
    other.name = u"LIBKVXFETTLE.SO"; // letter case ignored for this rule
    // The same name in another letter case, selected as a plain download, marks the library
    // outdated.
    EXPECT_EQ(m_fettle->SelectFilesToPatch({other}, 0, selected, states), S_OK);
    EXPECT_TRUE(m_fettle->IsDatLibraryOutdated());
    // A new selection starts from "not outdated".
    WriteFile(App() / "libKVXFettle.so", "new");
    EXPECT_EQ(m_fettle->SelectFilesToPatch({plain}, 0, selected, states), S_FALSE);
    EXPECT_FALSE(m_fettle->IsDatLibraryOutdated());
}

TEST_F(Selection, NothingSelectedIsSFalseAndEmptiesThePreviousSelection)
{
    WriteFile(App() / "x.txt", "new");
    PatchEntryQueue selected;
    // Both outputs are pre-filled with a stale entry and state 20, to show that a selection
    // replaces them rather than appending.
    selected.push_back(Entry(u"stale"));
    StartStateList states(1, 20);
    EXPECT_EQ(m_fettle->SelectFilesToPatch({Entry(u"x.txt")}, 0, selected, states), S_FALSE);
    EXPECT_TRUE(selected.empty());
    EXPECT_TRUE(states.empty());
    // An empty list also gives S_FALSE.
    EXPECT_EQ(m_fettle->SelectFilesToPatch({}, 0, selected, states), S_FALSE);
}

TEST_F(Selection, TheListNameCheckRefusesNamesThatLeaveTheInstallationOrReachTheFileSystemAsAnother)
{
    fs::create_directories(m_dir.Path() / "outside");
    // app/sub links out of the installation, app/dangling points to a folder that does not exist,
    // and app/real is an ordinary folder.
    fs::create_directory_symlink(m_dir.Path() / "outside", App() / "sub");
    fs::create_directory_symlink(m_dir.Path() / "nowhere", App() / "dangling");
    fs::create_directories(App() / "real");
    struct Row {
        const char16_t* name;
        bool refused;
    } rows[] = {
        {u"..\\x", true},
        {u"/abs/x", true},
        {u"a\\..\\..\\x", true},
        {u"a\tb", true},
        {u"", true},
        {u"sub/x", true},
        {u"sub\\deeper\\x", true},
        {u"dangling/x", true},
        {u"real/x", false},
        {u"new\\folder\\x", false},
        {u"x", false},
        {u"sub", false},
        // A lone surrogate would reach the file system as U+FFFD: another
        // name's file. A pair is one character.
        {u"\xD800.txt", true},
        {u"a\xDC00.txt", true},
        {u"\xD83D\xDE00.txt", false},
        // A part of dots and spaces alone names nothing on a file system
        // that drops them.
        {u"sub/.../x", true},
        {u"sub/ . /x", true},
        {u"x.", false},
    };
    // Each name is checked beside a good entry. The call returns a refused entry, or null when the
    // whole list passes. "sub" alone is accepted: only names that go through the link are refused.
    for (const Row& row : rows) {
        PatchEntryList list;
        list.push_back(Entry(u"good.txt"));
        list.push_back(Entry(row.name));
        const char* why = "";
        // why receives the reason text; only the returned pointer is checked here.
        const PatchListEntry* refused = m_fettle->CheckPatchListNames(list, why);
        EXPECT_EQ(refused != nullptr, row.refused) << CoreWString(row.name).ToNarrow(kCodePageUtf8).Data();
    }
    // Applied-last entries are checked under "applylast" of the temp folder.
    fs::create_directory_symlink(m_dir.Path() / "outside", Temp() / "applylast");
    PatchListEntry last = Entry(u"x.exe");
    PatchEntryList list;
    list.push_back(last);
    const char* why = "";
    EXPECT_EQ(m_fettle->CheckPatchListNames(list, why), nullptr);
    list[0].applyLast = true;
    EXPECT_NE(m_fettle->CheckPatchListNames(list, why), nullptr);
}

} // namespace

namespace {

// The reply handler on fettle_core: ordering, byte total, server list.
TEST_F(Selection, TheReplyPutsWorkWithoutDownloadsFirstInReverseThenTheDownloads)
{
    // ready1 and ready2 have temp copies, keyed has its forward copy to decrypt, and gone is a
    // deletion of an installed file. small, middle and large are downloads.
    WriteFile(Temp() / "ready1.txt", "new");
    WriteFile(Temp() / "ready2.txt", "new");
    WriteFile(Forward() / "keyed.txt", "fwd");
    WriteFile(App() / "gone.txt", "old");
    PatchListEntry keyed = Entry(u"keyed.txt");
    keyed.forwardDigest = kMd5Fwd;
    keyed.keyText = "0011";
    // A deletion clears the download digest as well as the target.
    PatchListEntry gone = Entry(u"gone.txt", u"");
    gone.downloadDigest = u"";
    PatchListEntry small = Entry(u"small.bin");
    small.size = 100;
    PatchListEntry large = Entry(u"large.bin");
    large.size = 300;
    PatchListEntry middle = Entry(u"middle.bin");
    middle.size = 1000;
    // A download size of 200 puts middle between small (100) and large (300), even though its size
    // is 1000.
    middle.downloadSize = 200; // compressed
    // As the reply hands them over: sorted by download size.
    PatchEntryList list{Entry(u"ready1.txt"), keyed, gone, Entry(u"ready2.txt"), small, middle, large};
    // Sizes of 0, 1, 2 and 0 give the four entries that need no download their place at the front
    // of the size order.
    list[0].size = list[3].size = 0;
    list[1].size = 1;
    list[2].size = 2;
    // The server text has empty pieces at both ends and in the middle. 777 is the minimum speed,
    // and the GUID becomes the check stamp.
    m_fettle->OnCheckProductResponse(
        S_OK, CoreWString(u",http://a/,,http://b/,"), list, 777, GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}});

    std::u16string order;
    for (const PatchListEntry& e : m_fettle->SelectedFiles())
        order += std::u16string(e.name.View()) + u";";
    // The four entries that need no download come first, in reverse of their list order (ready1,
    // keyed, gone, ready2 become ready2, gone, keyed, ready1). The downloads follow in list order.
    EXPECT_EQ(order, u"ready2.txt;gone.txt;keyed.txt;ready1.txt;small.bin;middle.bin;large.bin;");
    // States in the same order: both temp copies share one value, the keyed copy has another, and
    // the deletion and the three downloads share a third.
    const StartStateList expectedStates{40, 20, 30, 40, 20, 20, 20};
    EXPECT_EQ(static_cast<const std::vector<uint32_t>&>(m_fettle->StartStates()),
        static_cast<const std::vector<uint32_t>&>(expectedStates));
    ASSERT_EQ(m_fettle->FileSettings().fileServers.size(), 2u) << "empty pieces dropped";
    EXPECT_TRUE(m_fettle->FileSettings().fileServers[0] == CoreWString(u"http://a/"));
    EXPECT_TRUE(m_fettle->FileSettings().fileServers[1] == CoreWString(u"http://b/"));
    EXPECT_EQ(m_fettle->FileSettings().minimumSpeed, 777u);
    EXPECT_EQ(m_fettle->CheckStamp().Data1, 1u);
    EXPECT_TRUE(m_fettle->IsFilesPrepared());
    EXPECT_FALSE(m_fettle->IsFilePatchingFinished());
    // Handling a successful reply writes the cache.
    EXPECT_TRUE(fs::exists(App() / "patchcache.bin"));

    // Nothing selected outside forward mode: file patching counts as done.
    PatchEntryList none;
    // An empty selection outside forward mode leaves the client prepared, with file patching
    // already counted as finished.
    m_fettle->OnCheckProductResponse(S_OK, CoreWString(), none, 0, GUID{});
    EXPECT_TRUE(m_fettle->SelectedFiles().empty());
    EXPECT_TRUE(m_fettle->IsFilesPrepared());
    EXPECT_TRUE(m_fettle->IsFilePatchingFinished());

    // A failed check leaves nothing prepared.
    m_fettle->OnCheckProductResponse(E_FAIL, CoreWString(), list, 0, GUID{});
    EXPECT_FALSE(m_fettle->IsFilesPrepared());
    EXPECT_TRUE(m_fettle->SelectedFiles().empty());
}

// The result sink of this test: records OnCheckProductResult.
class CheckResultSink final : public IFettleAsyncResultSink {
public:
    // Answers the result sink id, its base sink id and IUnknown, handing out the sink pointer and
    // counting one more reference.
    HRESULT QueryInterface(const IID& iid, void** out) override
    {
        *out = nullptr;
        if (iid != IID_IFettleAsyncResultSink && iid != IID_IUnknown &&
            iid != IID_IOEComponentAsyncResultSink)
            return E_NOINTERFACE;
        *out = static_cast<IFettleAsyncResultSink*>(this);
        ++refs;
        return S_OK;
    }
    uint32_t AddRef() override { return ++refs; }
    // The counts are only counted; the sink lives on the test's stack and nothing deletes it.
    uint32_t Release() override { return --refs; }
    void OnConnectionResult(HRESULT) override { }
    void OnDisconnectionResult() override { }
    void OnCheckProductResult(HRESULT result, const char16_t*, uint32_t files, uint32_t bytes) override
    {
        // Keeps the latest result, file count and byte count; the server text is ignored.
        last = {result, files, bytes};
    }
    void OnPatchProductResult(HRESULT, uint32_t, uint32_t) override { }
    void OnCheckDatFilesResult(HRESULT, const char16_t*, uint32_t, uint32_t, uint32_t, uint32_t) override { }
    void OnPatchDatFilesResult(HRESULT, uint32_t, uint32_t) override { }
    uint32_t refs = 1;
    std::tuple<HRESULT, uint32_t, uint32_t> last{};
};

// An event sink that exposes no interfaces. It returns fixed counts because it lives on the stack.
class NoEvents final : public IOEComponentEventSink {
public:
    HRESULT QueryInterface(const IID&, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }
    void OnNetworkDisconnected() override { }
};

TEST_F(Selection, AByteTotalPastFourGibibytesNeverWrapsToNothing)
{
    CheckResultSink results;
    NoEvents events;
    // Initialize registers the two stack sinks, so each reply handled below reports through
    // results.
    ASSERT_EQ(m_fettle->Initialize(&results, &events, nullptr, nullptr), S_OK);
    // Each row gives entry sizes and the byte count the sink must get. 0xFFFFFFFF + 1 = 2^32 would
    // wrap to 0 in 32 bits and is reported as 0xFFFFFFFE, as is the sum of two 0xFFFFFFFF.
    // 0x7FFFFFFF + 0x7FFFFFFF is exactly 0xFFFFFFFE.
    struct Row {
        std::vector<uint32_t> sizes;
        uint32_t reported;
    } rows[] = {
        {{0xFFFFFFFF, 1}, 0xFFFFFFFE}, // 2^32: the wrapped sum would be 0
        {{0xFFFFFFFF, 0xFFFFFFFF}, 0xFFFFFFFE},
        {{0xFFFFFFFE}, 0xFFFFFFFE},
        {{0x7FFFFFFF, 0x7FFFFFFF}, 0xFFFFFFFE},
        {{1}, 1},
    };
    for (const Row& row : rows) {
        PatchEntryList list;
        for (uint32_t size : row.sizes) {
            list.push_back(Entry(u"x"));
            // Entries are named f1, f2 and so on, so no two share a name.
            list.back().name = CoreString(("f" + std::to_string(list.size())).c_str()).ToWide(kCodePageUtf8);
            list.back().size = size;
        }
        // No files exist for these names, so every entry is selected and counted at its full size.
        m_fettle->OnCheckProductResponse(S_OK, CoreWString(u"s"), list, 0, GUID{});
        EXPECT_EQ(results.last, std::make_tuple(S_OK, static_cast<uint32_t>(row.sizes.size()), row.reported));
    }
    // The sinks end with this test: the client goes first.
    EXPECT_EQ(m_fettle->Shutdown(), S_OK);
    m_fettle->Release();
    m_fettle = new Fettle();
}

} // namespace

namespace {

// The one comparison of list names: pairs that a file system folding
// letter case, Unicode forms or trailing dots and spaces takes for one file
// share a key; others keep theirs.
TEST(ListNames, PairsThatAFileSystemCouldTakeForOneShareAKey)
{
    // Each row holds two names and whether SameName must take them for one file. They are compared
    // in the order given.
    const struct {
        const char16_t* a;
        const char16_t* b;
        bool same;
    } rows[] = {
        {u"a.txt", u"A.TXT", true},
        {u"\u00e9t\u00e9", u"\u00c9T\u00c9", true},
        {u"caf\u00e9", u"cafe\u0301", true},
        {u"\u212a", u"k", true},
        {u"stra\u00dfe", u"STRASSE", true},
        {u"\u0131", u"I", true},
        {u"\u0131", u"i", true},
        {u"\u03c3", u"\u03c2", true}, // final sigma
        {u"\ufb01le", u"FILE", true}, // the fi ligature
        {u"a.txt.", u"a.txt", true},
        {u"a.txt . ", u"a.txt", true},
        {u"d/a", u"D\\A", true},
        {u"d./a", u"d/a", true},
        {u"a", u"b", false},
        {u"a.txt", u".a.txt", false},
        {u"a b", u"ab", false},
        {u"\u00e4", u"a", false},
        {u"d/a", u"da", false},
        {u"x\uFFFD", u"x", false},
        // Default-ignorable code points, which HFS+ and ext4 or f2fs with
        // casefold (before Linux 6.13) skip: a zero-width space, a
        // zero-width joiner, a byte order mark, a soft hyphen, a variation
        // selector, a tag character (a surrogate pair), a Hangul filler, and
        // the combining grapheme joiner between a letter and its accent.
        {u"a\u200b.txt", u"a.txt", true},
        {u"a\u200db", u"ab", true},
        {u"\ufeffa.txt", u"a.txt", true},
        {u"pa\u00adtch", u"patch", true},
        {u"a\ufe0f", u"a", true},
        {u"a\xDB40\xDC20", u"a", true},
        {u"\u3164a", u"a", true},
        {u"e\u034f\u0301", u"\u00e9", true},
        {u"a.txt\u200b.", u"a.txt", true},
        // Hangul in its two forms; the Turkish capital dotted I (its folding
        // keeps the dot), the full-width A (no file system folds width), the
        // capital and final sigma, a ligature's upper case.
        {u"\u1100\u1161\u11a8", u"\uac01", true},
        {u"\u0130", u"i\u0307", true},
        {u"\u0130", u"i", false},
        {u"\uff21", u"a", false},
        {u"\u03a3\u03a3", u"\u03c3\u03c2", true},
        {u"\ufb00", u"FF", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(CoreWString(row.a).ToNarrow(kCodePageUtf8).Data());
        EXPECT_EQ(list_names::SameName(row.a, row.b), row.same)
            << CoreWString(row.b).ToNarrow(kCodePageUtf8).Data();
    }
    // What does not convert unchanged: lone surrogates, either half; a pair
    // converts. UTF-8 that is not: a lone byte, an overlong form, an
    // encoded surrogate.
    EXPECT_FALSE(list_names::ConvertsUnchanged(std::u16string_view(u"\xD800.txt")));
    EXPECT_FALSE(list_names::ConvertsUnchanged(std::u16string_view(u"a\xDC00")));
    EXPECT_FALSE(list_names::ConvertsUnchanged(std::u16string_view(u"a\xD800")));
    EXPECT_TRUE(list_names::ConvertsUnchanged(std::u16string_view(u"\xD83D\xDE00")));
    EXPECT_FALSE(list_names::ConvertsUnchanged(std::string_view("\xff.bin")));
    EXPECT_FALSE(list_names::ConvertsUnchanged(std::string_view("\xc0\xaf")));
    EXPECT_FALSE(list_names::ConvertsUnchanged(std::string_view("\xed\xa0\x80")));
    EXPECT_TRUE(list_names::ConvertsUnchanged(std::string_view("caf\xc3\xa9")));
    // A part of dots and spaces alone has no key.
    EXPECT_TRUE(list_names::HasEmptyPartKey(u"a/../b"));
    EXPECT_TRUE(list_names::HasEmptyPartKey(u"a/ /b"));
    EXPECT_FALSE(list_names::HasEmptyPartKey(u"a/.b/c."));
    EXPECT_TRUE(list_names::HasEmptyPartKey(u"a/\u200b/b"));
    EXPECT_TRUE(list_names::HasEmptyPartKey(u"\ufeff. "));
    // The cache's temporary files by their keys: any letter case.
    EXPECT_TRUE(
        PatchCache::IsTemporaryNameKey(list_names::PathKey(std::string_view("PATCHCACHE.BIN.Ab12Cd"))));
    EXPECT_TRUE(
        PatchCache::IsTemporaryNameKey(list_names::PathKey(std::string_view("patchcache.bin.backup."))));
    EXPECT_FALSE(
        PatchCache::IsTemporaryNameKey(list_names::PathKey(std::string_view("patchcache.bin.Ab12C"))));
    EXPECT_FALSE(
        PatchCache::IsTemporaryNameKey(list_names::PathKey(std::string_view("patchcache.bin.save-record"))));
}

// One unit up to 0xFFFF; above that, the lead and trail surrogates from ICU's macros, e.g. U+1F600
// becomes D83D DE00.
std::u16string OfCodePoint(UChar32 c)
{
    std::u16string text;
    if (c > 0xFFFF) {
        text += static_cast<char16_t>(U16_LEAD(c));
        text += static_cast<char16_t>(U16_TRAIL(c));
    } else {
        text += static_cast<char16_t>(c);
    }
    return text;
}

// A whole-text step of ICU (full case mapping or a normalisation form).
std::u16string Mapped(std::u16string_view in, int step)
{
    // Room for four units per input unit plus 16. A result needing more would fail ICU's error
    // code and the expectation below.
    std::u16string out(in.size() * 4 + 16, u'\0');
    UErrorCode error = U_ZERO_ERROR;
    int32_t length = 0;
    const auto size = static_cast<int32_t>(in.size());
    const auto room = static_cast<int32_t>(out.size());
    // step 0 is full case folding, 1 is full upper case in the root locale, 2 is NFD and 3 is NFC.
    if (step == 0)
        length = u_strFoldCase(out.data(), room, in.data(), size, U_FOLD_CASE_DEFAULT, &error);
    else if (step == 1)
        length = u_strToUpper(out.data(), room, in.data(), size, "", &error);
    else
        length = unorm2_normalize(step == 2 ? unorm2_getNFDInstance(&error) : unorm2_getNFCInstance(&error),
            in.data(), size, out.data(), room, &error);
    EXPECT_TRUE(U_SUCCESS(error));
    // A negative length from a failed call is clamped to an empty result.
    out.resize(static_cast<size_t>(std::max(length, 0)));
    return out;
}

// The key covers every file system's way of taking two names for one: for
// a character between two letters, its spelling under each file system's
// folding (simple upper case as exFAT's and NTFS's tables, simple and full
// case folding as ext4's and f2fs's casefold, full upper case, NFD as HFS+
// and NFC) has the name's key, and so does the name with a default-
// ignorable code point put in (HFS+, and casefold before Linux 6.13); a key
// is its own key. Every code point of the Basic Multilingual Plane and a
// seeded sample of the others; FETTLE_NAME_KEY_FULL sweeps them all.
TEST(ListNames, ANameSpelledAsAnyFileSystemFoldsItKeepsItsKey)
{
    // Setting the variable to any value sweeps every supplementary code point. Without it, roughly
    // one in 64 is sampled.
    const bool full = std::getenv("FETTLE_NAME_KEY_FULL") != nullptr;
    // A fixed seed, so the sample is the same on every run.
    std::mt19937 random(94);
    // One ignorable per code point, picked by c modulo 6, so all six get used across the sweep.
    const std::u16string ignorables[] = {u"\u200b", u"\ufeff", u"\u00ad", u"\u034f", u"\u200d", u"\ufe0f"};
    size_t failures = 0;
    // Stops after 20 failures to keep the output readable.
    for (UChar32 c = 0x20; c <= 0x10FFFF && failures < 20; ++c) {
        // Surrogate halves cannot stand alone, and either separator would split the name into
        // parts, so these are skipped.
        if ((c >= 0xD800 && c <= 0xDFFF) || c == u'/' || c == u'\\')
            continue;
        if (c > 0xFFFF && !full && random() % 64 != 0)
            continue;
        // Placing the character between two x keeps it inside a part, away from the trailing dot
        // and space rule; U+002E gives "x.x".
        const std::u16string name = u"x" + OfCodePoint(c) + u"x";
        const std::u16string key = list_names::PathKey(name);
        // Spellings in order: simple upper case, simple folding, full folding, full upper case,
        // NFD, NFC, and the character followed by one ignorable.
        const std::u16string spellings[] = {OfCodePoint(u_toupper(c)),
            OfCodePoint(u_foldCase(c, U_FOLD_CASE_DEFAULT)), Mapped(OfCodePoint(c), 0),
            Mapped(OfCodePoint(c), 1), Mapped(OfCodePoint(c), 2), Mapped(OfCodePoint(c), 3),
            OfCodePoint(c) + ignorables[static_cast<size_t>(c) % std::size(ignorables)]};
        for (const std::u16string& spelling : spellings) {
            if (list_names::PathKey(u"x" + spelling + u"x") != key) {
                ADD_FAILURE() << "U+" << std::hex << c << " and its spelling differ by their keys";
                ++failures;
            }
        }
        // Keying a key must give the same key back, so stored keys can be compared with freshly
        // made ones.
        if (list_names::PathKey(key) != key) {
            ADD_FAILURE() << "the key of U+" << std::hex << c << " is not its own key";
            ++failures;
        }
    }
}

} // namespace
