// The download information provider: every slot's record change and status
// text (with their order), the sink wiring, a second run in one process and
// the translation of the built-in record names.

#include "ScriptedPrompter.h"
#include "TestApplication.h"
#include "core/LauncherUtils.h"
#include "patching/DownloadInfoProvider.h"
#include "patching/DownloadMetaData.h"
#include "patching/FettleSinkSignalers.h"

#include <QCoreApplication>
#include <QTranslator>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using Events = std::vector<std::string>;

// Records both provider signals, in order: "update <index>" and
// "text <text>|<value>|<maximum>".
class ProviderRecorder {
public:
    // Both lambdas capture this, so the destructor must disconnect them; otherwise a later
    // emission of the singleton provider would write into a recorder that no longer exists.
    ProviderRecorder()
    {
        DownloadInfoProvider* p = DownloadInfoProvider::Instance();
        m_update = QObject::connect(p, &DownloadInfoProvider::OnUpdateConnectionProgress,
            [this](qint32 index) { events.push_back("update " + std::to_string(index)); });
        m_text = QObject::connect(p, &DownloadInfoProvider::OnStatusInfoAvailable,
            [this](QString text, qint32 value, qint32 maximum) {
                events.push_back("text " + text.toStdString() + "|" + std::to_string(value) + "|" +
                    std::to_string(maximum));
            });
    }
    ~ProviderRecorder()
    {
        QObject::disconnect(m_update);
        QObject::disconnect(m_text);
    }
    // The swap leaves the buffer empty and returns what had gathered. Calling this and dropping
    // the result is how the tests discard earlier events, as in SetUp and before each row's
    // action.
    Events Take()
    {
        Events taken;
        taken.swap(events);
        return taken;
    }
    Events events;

private:
    QMetaObject::Connection m_update;
    QMetaObject::Connection m_text;
};

// The file fields default to -1 and are filled only for file records. A plain record such as the
// iterations record therefore compares -1 with -1 and never fails on them.
struct Snapshot {
    qint64 current;
    qint64 total;
    QString status;
    bool complete;
    qint64 fileCount = -1;
    qint64 fileNumber = -1;
    qint64 fileSize = -1;
};

Snapshot Take(const DownloadMetaData* record)
{
    Snapshot s{record->GetCurrent(), record->GetTotal(), record->GetStatusText(), record->IsComplete()};
    // qobject_cast gives null for a record that is not a FilePatchDownloadMetaData, which leaves
    // the three file fields at -1.
    if (const auto* file = qobject_cast<const FilePatchDownloadMetaData*>(record)) {
        s.fileCount = file->GetFileCount();
        s.fileNumber = file->GetCurrentFileNumber();
        s.fileSize = file->GetCurrentFileSize();
    }
    return s;
}

// Every field is checked with EXPECT rather than ASSERT, so one failing row reports all of its
// differences at once.
void ExpectSame(const Snapshot& a, const Snapshot& b)
{
    EXPECT_EQ(a.current, b.current);
    EXPECT_EQ(a.total, b.total);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.complete, b.complete);
    EXPECT_EQ(a.fileCount, b.fileCount);
    EXPECT_EQ(a.fileNumber, b.fileNumber);
    EXPECT_EQ(a.fileSize, b.fileSize);
}

class DownloadInfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApplication();
        // The skip must come before Instance(). In the German process the provider has to be made
        // only after the translator is installed, and this fixture would otherwise make it first.
        if (std::getenv("ELD_DOWNLOAD_INFO_GERMAN") != nullptr)
            GTEST_SKIP() << "the German run checks only the record names";
        p = DownloadInfoProvider::Instance();
        // The registry is emptied so the overall record takes index 0. The check result below then
        // registers the files, iterations and dat records at 1, 2 and 3, which the other tests
        // rely on.
        DownloadInfoProvider::ClearInfos();
        ASSERT_EQ(DownloadInfoProvider::AddInfo(&m_overall), 0);
        // This gives the files record 3 files and a total of 1000. The recorder is then emptied so
        // that each test starts with no events from setup.
        p->OnCheckProductResult(S_OK, QStringLiteral("http://files.test/"), 3, 1000);
        m_recorder.Take();
    }

    DownloadInfoProvider* p = nullptr;
    DownloadMetaData m_overall{QStringLiteral("Overall"), 9};
    ProviderRecorder m_recorder;
    ScriptedPrompter m_prompter;
};

TEST_F(DownloadInfoTest, EverySlot)
{
    FilePatchDownloadMetaData* files = p->FilesRecord();
    FilePatchDownloadMetaData* dats = p->DatFilesRecord();
    DownloadMetaData* iterations = p->IterationsRecord();
    // This is a failing HRESULT for the rows that check what still happens on failure. failureText
    // is whatever HResultToUserText returns for the code passed to OnError, so the error rows do
    // not pin its wording.
    const HRESULT failure = MakeHResult(0x80004005u);
    const std::string failureText = HResultToUserText(MakeHResult(0x8004F003u)).toStdString();

    // setup runs before the snapshots, so its effects belong to the state before the action.
    // change then edits those snapshots into the expected state after it.
    struct Row {
        const char* name;
        std::function<void()> setup;
        std::function<void()> act;
        Events events;
        // The records' expected state afterwards, from their state before.
        std::function<void(Snapshot& files, Snapshot& iterations, Snapshot& dats)> change;
    };
    const auto none = [] {};
    const auto unchanged = [](Snapshot&, Snapshot&, Snapshot&) {};
    // The rows run in order and share the records, so each row starts from the state the previous
    // one left. For example, "file 2 of 4" below depends on the file count of 4 set by the first
    // row.
    const Row rows[] = {
        {"check product", none, [&] { p->OnCheckProductResult(failure, QString(), 4, 0xFFFFFFFFu); },
            {"update 1"},
            [](Snapshot& f, Snapshot&, Snapshot&) {
                // Even a failed check updates the files record. The total is a qint64, so
                // 0xFFFFFFFF is kept as 4294967295 rather than -1.
                f.total = 0xFFFFFFFFll;
                f.fileCount = 4;
            }},
        {"download status before any patch begin", [&] { files->SetCurrentFileSize(0); },
            [&] { p->OnProductDownloadStatus(QStringLiteral("a.dat"), 2, 50, 500); },
            {"update 1", "text Downloading file 2 of 4 (50 bytes / 0 bytes)|50|0"},
            [](Snapshot& f, Snapshot&, Snapshot&) {
                // The record's current takes the fourth argument (500). The text and the signal's
                // value take the third (50), and the maximum is the current file size, which setup
                // made 0.
                f.current = 500;
                f.fileNumber = 2;
                f.status = QStringLiteral("a.dat");
            }},
        {"product patch begin", none, [&] { p->OnProductPatchBegin(QStringLiteral("a.dat"), 2, 4096); },
            {"text a.dat patch begin.|0|4096"}, [](Snapshot& f, Snapshot&, Snapshot&) { f.fileSize = 4096; }},
        {"download status of a file past 4 GiB", [&] { files->SetCurrentFileSize(0x180000000ll); },
            [&] { p->OnProductDownloadStatus(QStringLiteral("big"), 0xFFFFFFFFu, 0xFFFFFFFFu, 0); },
            {"update 1",
                "text Downloading file 4294967295 of 4 (4294967295 bytes / 6442450944 bytes)|-1|-2147483648"},
            [](Snapshot& f, Snapshot&, Snapshot&) {
                // The 6442450944-byte size shows in full in the text. The signal's qint32 maximum
                // gets only the low 32 bits (0x80000000, that is -2147483648), and a value of
                // 0xFFFFFFFF arrives as -1.
                f.current = 0;
                f.fileNumber = 0xFFFFFFFFll;
                f.status = QStringLiteral("big");
                f.fileSize = 0x180000000ll;
            }},
        {"failed product download complete", none,
            [&] { p->OnProductDownloadComplete(failure, QStringLiteral("x"), 9, 9); }, {}, unchanged},
        {"product download complete", none,
            [&] { p->OnProductDownloadComplete(S_FALSE, QStringLiteral("b.dat"), 3, 77); },
            {"text b.dat download complete.|77|77", "update 1"},
            [](Snapshot& f, Snapshot&, Snapshot&) {
                // S_FALSE counts as success here. The text comes before the update, and the
                // current count is left alone.
                f.fileNumber = 3;
                f.status = QStringLiteral("b.dat");
            }},
        {"product decrypt", none, [&] { p->OnProductDecryptStatus(QStringLiteral("c"), 1, 5, 9); },
            {"text Decrypt status 5 bytes of 9 bytes )|5|9"}, unchanged},
        {"product backup", none, [&] { p->OnProductBackupStatus(QStringLiteral("c"), 1, 0, 0); },
            {"text Backing up c: 0 bytes of 0 bytes )|0|0"}, unchanged},
        {"product apply", none, [&] { p->OnProductApplyStatus(QStringLiteral("c"), 1, 8, 9); },
            {"text Applying patch 8 bytes of 9 bytes )|8|9"}, unchanged},
        {"product patch end, failed", none,
            [&] { p->OnProductPatchEnd(failure, QStringLiteral("c"), 1, 12); },
            {"text c patch complete.|12|12"}, unchanged},
        {"failed product patch still done", [&] { files->SetCurrent(1); },
            [&] { p->OnPatchProductResult(failure, 0, 0); }, {"update 1"},
            [](Snapshot& f, Snapshot&, Snapshot&) {
                f.status = QStringLiteral("Done!");
                f.complete = true;
                f.current = f.total;
            }},
        {"check dat files", none, [&] { p->OnCheckDatFilesResult(S_OK, QStringLiteral("u"), 6, 2000, 1, 1); },
            {"update 3"},
            [](Snapshot&, Snapshot&, Snapshot& d) {
                // The dat results announce index 3 and change only the dat record.
                d.total = 2000;
                d.fileCount = 6;
            }},
        {"dat patch begin", none, [&] { p->OnDatPatchBegin(QStringLiteral("d"), 1, 300); }, {},
            [](Snapshot&, Snapshot&, Snapshot& d) { d.fileSize = 300; }},
        {"dat download status", none, [&] { p->OnDatDownloadStatus(QStringLiteral("d"), 1, 30, 40); },
            {"update 3", "text Downloading file 1 of 6 (30 bytes / 300 bytes)|30|300"},
            [](Snapshot&, Snapshot&, Snapshot& d) {
                // The 300 in the text is the file size set by the previous row.
                d.current = 40;
                d.fileNumber = 1;
                d.status = QStringLiteral("d");
            }},
        {"failed dat download complete is recorded", none,
            [&] { p->OnDatDownloadComplete(failure, QStringLiteral("e"), 2, 1); }, {"update 3"},
            [](Snapshot&, Snapshot&, Snapshot& d) {
                // Unlike the product case, a failed dat download completion still updates the file
                // number and status.
                d.fileNumber = 2;
                d.status = QStringLiteral("e");
            }},
        {"dat patch end", none, [&] { p->OnDatPatchEnd(S_OK, QStringLiteral("e"), 2, 1); }, {}, unchanged},
        {"dat decrypt", none, [&] { p->OnDatDecryptStatus(QStringLiteral("e"), 2, 1, 2); },
            {"text Decrypt status 1 bytes of 2 bytes )|1|2"}, unchanged},
        {"dat backup", none, [&] { p->OnDatBackupStatus(QStringLiteral("e"), 2, 1, 2); },
            {"text Backing up e: 1 bytes of 2 bytes )|1|2"}, unchanged},
        {"dat apply", none, [&] { p->OnDatApplyStatus(QStringLiteral("e"), 2, 0xFFFFFFFFu, 2); },
            {"text Applying patch 4294967295 bytes of 2 bytes )|-1|2"}, unchanged},
        {"failed dat patch still done", none, [&] { p->OnPatchDatFilesResult(failure, 2, 300); },
            {"update 3", "text Done applying 2 patch(s). 300 total bytes downloaded|1|1"},
            [](Snapshot&, Snapshot&, Snapshot& d) {
                d.status = QStringLiteral("Done!");
                d.complete = true;
                d.current = d.total;
            }},
        {"iterations begin", none, [&] { p->OnApplyForwardIterationsBegin(7); },
            {"update 2", "text Applying 7 forward iterations ...|0|7"},
            [](Snapshot&, Snapshot& i, Snapshot&) { i.total = 7; }},
        {"iteration status", none, [&] { p->OnApplyForwardIterationStatus(3, 7); },
            {"update 2", "text Applying 7 forward iterations ...|3|7"},
            [](Snapshot&, Snapshot& i, Snapshot&) { i.current = 3; }},
        {"iterations done, failed", none, [&] { p->OnApplyForwardIterationsDone(failure); },
            {"update 2", "text Done applying forward iterations.|1|1"},
            [](Snapshot&, Snapshot& i, Snapshot&) {
                // Done on failure as well: current becomes the total of 7.
                i.status = QStringLiteral("Done!");
                i.complete = true;
                i.current = i.total;
            }},
        {"file in use shows only the patch name", none,
            [&] { p->OnFileInUse(failure, QStringLiteral("f.dat"), QStringLiteral("/game/f.dat")); },
            {"text f.dat file in use.|0|0"}, unchanged},
        {"error", none,
            [&] {
                // PatchOperation_Apply appears as Op:4 in the text, and below
                // PatchOperation_Download appears as Op:1.
                p->OnError(MakeHResult(0x8004F003u), PatchOperation_Apply, QStringLiteral("n"),
                    QStringLiteral("s"), QStringLiteral("d"));
            },
            {"text Error: [Name:n][Source:s][Dest:d][Op:4][" + failureText + "]|0|0"}, unchanged},
        {"error with an operation past the enum", none,
            [&] {
                // An operation value of 0xFFFFFFFF is shown as a signed -1, and empty names give
                // empty brackets.
                p->OnError(MakeHResult(0x8004F003u), static_cast<PatchOperation>(0xFFFFFFFFu), QString(),
                    QString(), QString());
            },
            {"text Error: [Name:][Source:][Dest:][Op:-1][" + failureText + "]|0|0"}, unchanged},
        {"names holding place markers stay as they are", none,
            [&] {
                // The expected texts show the %N markers verbatim, so neither a name nor a later
                // argument gets substituted into them.
                p->OnProductBackupStatus(QStringLiteral("a%2b%1.dat"), 1, 5, 9);
                p->OnError(MakeHResult(0x8004F003u), PatchOperation_Download, QStringLiteral("%4"),
                    QStringLiteral("http://h/%5"), QStringLiteral("%1"));
            },
            {"text Backing up a%2b%1.dat: 5 bytes of 9 bytes )|5|9",
                "text Error: [Name:%4][Source:http://h/%5][Dest:%1][Op:1][" + failureText + "]|0|0"},
            unchanged},
        {"network disconnected", none, [&] { p->OnNetworkDisconnected(); }, {}, unchanged},
    };
    // SCOPED_TRACE names the row in any failure. The recorder is emptied after setup so that
    // anything setup emits is not counted against the row.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.setup();
        Snapshot f = Take(files);
        Snapshot i = Take(iterations);
        Snapshot d = Take(dats);
        row.change(f, i, d);
        m_recorder.Take();
        row.act();
        EXPECT_EQ(m_recorder.Take(), row.events);
        ExpectSame(Take(files), f);
        ExpectSame(Take(iterations), i);
        ExpectSame(Take(dats), d);
    }

    // A record notified while unregistered announces index -1.
    DownloadMetaData loose(QStringLiteral("loose"));
    // An unregistered record keeps index -1 and still announces it, and no info exists at -1.
    loose.NotifyChanged();
    EXPECT_EQ(m_recorder.Take(), (Events{"update -1"}));
    EXPECT_FALSE(DownloadInfoProvider::InfoExists(-1));
}

TEST_F(DownloadInfoTest, RegistrationAndAccessors)
{
    // The indices 1 to 3 come from the check result in SetUp.
    EXPECT_EQ(DownloadInfoProvider::GetInfo(1), p->FilesRecord());
    EXPECT_EQ(DownloadInfoProvider::GetInfo(2), p->IterationsRecord());
    EXPECT_EQ(DownloadInfoProvider::GetInfo(3), p->DatFilesRecord());
    EXPECT_FALSE(DownloadInfoProvider::InfoExists(4));
    EXPECT_EQ(p->IterationsRecord()->GetIndex(), 2);
    // A second check result appends again and keeps the first indices.
    p->OnCheckProductResult(S_OK, QString(), 1, 1);
    EXPECT_EQ(p->DatFilesRecord()->GetIndex(), 3);
    EXPECT_TRUE(DownloadInfoProvider::InfoExists(6));

    m_recorder.Take();
    // These static accessors work on index 0, the fixture's overall record, and emit no signal.
    DownloadInfoProvider::SetName(0, QStringLiteral("All"));
    DownloadInfoProvider::SetTotal(0, 10);
    DownloadInfoProvider::SetCurrent(0, 4);
    DownloadInfoProvider::SetStatusText(0, QStringLiteral("half"));
    DownloadInfoProvider::SetFailed(0, true);
    EXPECT_EQ(DownloadInfoProvider::GetName(0), QStringLiteral("All"));
    EXPECT_EQ(DownloadInfoProvider::GetCurrent(0), 4);
    EXPECT_EQ(DownloadInfoProvider::GetTotal(0), 10);
    EXPECT_EQ(DownloadInfoProvider::GetStatusText(0), QStringLiteral("half"));
    EXPECT_TRUE(DownloadInfoProvider::IsFailed(0));
    EXPECT_FALSE(DownloadInfoProvider::IsComplete(0));
    // Marking the record complete moves current to the total: 4 becomes 10.
    DownloadInfoProvider::SetComplete(0, true);
    EXPECT_TRUE(DownloadInfoProvider::IsComplete(0));
    EXPECT_EQ(DownloadInfoProvider::GetCurrent(0), 10);
    EXPECT_TRUE(m_recorder.Take().empty()) << "the accessors announce nothing";

    // Defaults of a new record.
    FilePatchDownloadMetaData fresh(QStringLiteral("fresh"));
    EXPECT_EQ(fresh.GetIndex(), -1);
    EXPECT_EQ(fresh.GetCurrent(), 0);
    EXPECT_EQ(fresh.GetTotal(), 1);
    EXPECT_TRUE(fresh.GetStatusText().isEmpty());
    EXPECT_FALSE(fresh.IsComplete());
    EXPECT_FALSE(fresh.IsFailed());
    EXPECT_EQ(fresh.GetFileCount(), 0);
    EXPECT_EQ(fresh.GetCurrentFileNumber(), 0);
    EXPECT_EQ(fresh.GetCurrentFileSize(), 0);
}

TEST_F(DownloadInfoTest, SecondRunRegistersAgainAndKeepsTheRecords)
{
    p->OnPatchProductResult(S_OK, 1, 1);
    ASSERT_TRUE(p->FilesRecord()->IsComplete());
    // Emptying the registry drops the first run's registrations, but the provider's three records
    // remain with their state.
    DownloadInfoProvider::ClearInfos();
    // This overall record is local, so it stays valid only until the end of this test.
    DownloadMetaData overall(QStringLiteral("Overall"), 9);
    EXPECT_EQ(DownloadInfoProvider::AddInfo(&overall), 0);
    EXPECT_FALSE(DownloadInfoProvider::InfoExists(1));
    // The records register again at 1 to 3. The complete flag from the first run survives, while
    // the total takes the new 20.
    p->OnCheckProductResult(S_OK, QString(), 2, 20);
    EXPECT_EQ(p->FilesRecord()->GetIndex(), 1);
    EXPECT_EQ(p->IterationsRecord()->GetIndex(), 2);
    EXPECT_EQ(p->DatFilesRecord()->GetIndex(), 3);
    EXPECT_EQ(DownloadInfoProvider::GetInfo(1), p->FilesRecord());
    EXPECT_TRUE(p->FilesRecord()->IsComplete()) << "complete from the first run";
    EXPECT_EQ(p->FilesRecord()->GetTotal(), 20);
}

TEST_F(DownloadInfoTest, Wiring)
{
    FettleAsyncResultSinkSignaler results;
    FettleEventSinkSignaler events;
    DownloadInfoProvider::ConnectResponseSinks(&results);
    DownloadInfoProvider::ConnectProductSinks(&events);

    // The four results are queued.
    emit results.OnCheckProductResult(S_OK, QString(), 5, 50);
    emit results.OnPatchProductResult(S_OK, 0, 0);
    emit results.OnCheckDatFilesResult(S_OK, QString(), 6, 60, 0, 0);
    emit results.OnPatchDatFilesResult(S_OK, 1, 2);
    emit results.OnConnectionResult(S_OK);
    EXPECT_TRUE(m_recorder.Take().empty());
    QCoreApplication::processEvents();
    EXPECT_EQ(m_recorder.Take(),
        (Events{"update 1", "update 1", "update 3", "update 3",
            "text Done applying 1 patch(s). 2 total bytes downloaded|1|1"}));
    EXPECT_EQ(p->FilesRecord()->GetFileCount(), 5);
    EXPECT_EQ(p->DatFilesRecord()->GetFileCount(), 6);

    // Product events, direct; the forward iterations are not connected.
    emit events.OnPatchBegin(QStringLiteral("p"), 1, 10);
    emit events.OnApplyForwardIterationsBegin(3);
    emit events.OnFileInUse(S_OK, QStringLiteral("q"), QString());
    emit events.OnNetworkDisconnected();
    EXPECT_EQ(m_recorder.Take(), (Events{"text p patch begin.|0|10", "text q file in use.|0|0"}));
    EXPECT_EQ(p->FilesRecord()->GetCurrentFileSize(), 10);

    // Switched to the dat wiring.
    DownloadInfoProvider::DisconnectSinks(&events);
    DownloadInfoProvider::ConnectDatSinks(&events);
    emit events.OnPatchBegin(QStringLiteral("p"), 1, 11);
    EXPECT_TRUE(m_recorder.Take().empty());
    EXPECT_EQ(p->DatFilesRecord()->GetCurrentFileSize(), 11);
    EXPECT_EQ(p->FilesRecord()->GetCurrentFileSize(), 10);
    emit events.OnApplyForwardIterationsBegin(3);
    emit events.OnApplyForwardIterationStatus(1, 3);
    emit events.OnApplyForwardIterationsDone(S_OK);
    emit events.OnError(E_FAIL, PatchOperation_None, QString(), QString(), QString());
    const Events dat = m_recorder.Take();
    // The seven events are an update and a text for each of the three iteration signals, then the
    // error text.
    ASSERT_EQ(dat.size(), 7u);
    EXPECT_EQ(dat[5], "text Done applying forward iterations.|1|1");
    // rfind at position 0 tests only the prefix, since the error's HRESULT text is not pinned.
    // PatchOperation_None shows as Op:0.
    EXPECT_EQ(dat[6].rfind("text Error: [Name:][Source:][Dest:][Op:0][", 0), 0u);
    // The result connections stay.
    emit results.OnCheckDatFilesResult(S_OK, QString(), 7, 70, 0, 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(m_recorder.Take(), (Events{"update 3"}));
    // Both signalers are disconnected before they leave scope, so no provider connection outlasts
    // this test.
    DownloadInfoProvider::DisconnectSinks(&results);
    DownloadInfoProvider::DisconnectSinks(&events);
}

// Kept last: the assertion's 3 s quit timer outlives these tests.
TEST_F(DownloadInfoTest, MissingSignalerRaisesTheAssertion)
{
    m_prompter.ExpectErrorBoxes(3);
    // Each of the three connect calls with a null signaler raises one error box titled "Error",
    // which the prompter was told to expect.
    DownloadInfoProvider::ConnectResponseSinks(nullptr);
    DownloadInfoProvider::ConnectProductSinks(nullptr);
    DownloadInfoProvider::ConnectDatSinks(nullptr);
    ASSERT_EQ(m_prompter.Boxes().size(), 3u);
    for (const auto& box : m_prompter.Boxes())
        EXPECT_EQ(box.title, QStringLiteral("Error"));
}

// Runs alone (its own ctest entry): the provider takes its names when it is
// made, so the translation must be installed before anything makes it.
TEST(DownloadInfoGerman, BuiltInRecordNames)
{
    // This test needs its own process with the variable set, because the fixture tests make the
    // provider untranslated first.
    if (std::getenv("ELD_DOWNLOAD_INFO_GERMAN") == nullptr)
        GTEST_SKIP() << "runs as launcher_download_info_german";
    TestApplication();
    QTranslator german;
    // ELD_GERMAN_QM is a path to the compiled German translations, fixed at build time.
    ASSERT_TRUE(german.load(QStringLiteral(ELD_GERMAN_QM)));
    QCoreApplication::installTranslator(&german);
    DownloadInfoProvider* p = DownloadInfoProvider::Instance();
    // The file and iteration names come translated, while the dat record's expected name stays in
    // English.
    EXPECT_EQ(p->FilesRecord()->GetName(), QStringLiteral("Dateien"));
    EXPECT_EQ(p->IterationsRecord()->GetName(), QStringLiteral("Iterationen"));
    EXPECT_EQ(p->DatFilesRecord()->GetName(), QStringLiteral("Dat files"));
    // The translator lives on the stack, so it is removed before it is destroyed; the application
    // keeps only a pointer to it.
    QCoreApplication::removeTranslator(&german);
}

} // namespace
