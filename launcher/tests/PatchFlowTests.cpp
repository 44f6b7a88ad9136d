// The patch flow against libfettle_fake.so, copied into the program folder of
// a temporary install and loaded by the flow's binding across a real dlopen.
// The fake answers each client call the way a patch server would: the test
// queues the result sink calls a call leads to, and the binding's pump
// delivers them. Every case runs inside the application's event loop (so an
// exit the flow requests is the loop's result), with ElevationFake and a main
// window built as the start-up builds it, which the flow reaches through the
// phase machine.

#include "ElevationFake.h"
#include "PatchRunWindow.h"
#include "ScriptedPrompter.h"
#include "TempInstall.h"
#include "TestApplication.h"
#include "app/LauncherMain.h"
#include "app/Patcher.h"
#include "core/Config.h"
#include "core/GLSDataCenterServerResponse.h"
#include "core/LauncherUtils.h"
#include "core/UserSettings.h"
#include "fettlefake/FettleFakeControl.h"
#include "patching/DownloadInfoProvider.h"
#include "patching/PatchFlow.h"

#include <online/ResultCodes.h>

#include <QCoreApplication>
#include <QFile>

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;
using SinkCall = FettleFakeControl::SinkCall;

// A run's deadline: far above what a run takes (a few pumps of 100 ms).
constexpr int kRunDeadlineMs = 2000;

// A sink call that reports the connection result hr. onCall in Start queues it whenever the flow
// calls Connect.
SinkCall ConnectionResult(HRESULT hr)
{
    return [hr](IFettleAsyncResultSink* r, IFettleEventSink*) { r->OnConnectionResult(hr); };
}
// Reports the product check with a fixed base URL and the given file and byte counts. Tests vary
// these counts to decide whether the flow asks before downloading.
SinkCall CheckProductResult(HRESULT hr, uint32_t files, uint32_t bytes)
{
    return [=](IFettleAsyncResultSink* r, IFettleEventSink*) {
        r->OnCheckProductResult(hr, u"http://files.example/", files, bytes);
    };
}
// The product patch's result, after an OnPatchEnd for each of `patched`.
SinkCall PatchProductResult(HRESULT hr, std::vector<std::u16string> patched = {})
{
    // Reports one OnPatchEnd (S_OK, size 10) per name, numbered from 1, then the product result.
    // For example, two names give ends 1 and 2, then OnPatchProductResult(hr, 2, 20). An empty
    // list gives no ends and (hr, 0, 0).
    return [hr, patched](IFettleAsyncResultSink* r, IFettleEventSink* e) {
        uint32_t number = 0;
        for (const std::u16string& name : patched)
            e->OnPatchEnd(S_OK, name.c_str(), ++number, 10);
        r->OnPatchProductResult(hr, number, 10 * number);
    };
}
// Files and bytes default to 0. The last two counts of the result are always 0.
SinkCall CheckDatFilesResult(HRESULT hr, uint32_t files = 0, uint32_t bytes = 0)
{
    return [=](IFettleAsyncResultSink* r, IFettleEventSink*) {
        r->OnCheckDatFilesResult(hr, u"http://files.example/", files, bytes, 0, 0);
    };
}
// Always reports one file of 50 bytes; only hr varies.
SinkCall PatchDatFilesResult(HRESULT hr)
{
    return [hr](IFettleAsyncResultSink* r, IFettleEventSink*) { r->OnPatchDatFilesResult(hr, 1, 50); };
}

// Each case gets a fresh temporary install, prompter and elevation fake. It also gets a window
// built by Start and a flow built by NewFlow.
class PatchFlowRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApplication();
        ASSERT_TRUE(m_install.IsValid()) << m_install.Error().toStdString();
        // The connection time-out is static, so it is set here and in TearDown. That way a case
        // that shortens it, such as ConnectionTimeOut, cannot affect the next one.
        PatchFlow::SetConnectionTimeoutMs(10000);
    }
    void TearDown() override
    {
        if (m_control != nullptr) {
            // A nested UseTime entry is counted by the fake and must never happen in any case.
            EXPECT_EQ(m_control->useTimeReentries, 0) << "UseTime entered while a UseTime ran";
            // Both callbacks capture this, or a test's locals, which die after the case. Clearing
            // them keeps a later pump from calling into freed objects.
            m_control->onCall = nullptr;
            m_control->onSetupRenewer = nullptr;
        }
        // The flow is a child of the window. Deleting it first removes it from the window's
        // children, so resetting the window does not delete it a second time.
        delete m_flow;
        m_window.reset();
        PatchFlow::SetConnectionTimeoutMs(10000);
        // The self-patch hand-over sets this variable. Unsetting it keeps one case's password out
        // of the next.
        qunsetenv("CORVANE_PASSWORD");
    }

    // The main window with the fake in its program folder and, unless
    // `upToDate` is false, a data-centre reply naming `patchServer` applied.
    void Start(const QStringList& arguments = {}, bool upToDate = true,
        const QString& patchServer = QStringLiteral("patch.example:6015"), bool installFake = true)
    {
        m_window = std::make_unique<PatchRunWindow>(m_install);
        m_window->SetArguments(arguments);
        ASSERT_TRUE(m_window->Start()) << m_window->Error().toStdString();
        // The elevation fake reaches the window directly. Elevation is refused unless a case turns
        // it on.
        m_elevation.mainWindow = &Window();
        m_elevation.canElevate = false;
        if (installFake) {
            // The fake is copied under the client library's name into the install's program
            // folder.
            const QString library = m_install.InstallDir() + QStringLiteral("/libfettle.so");
            ASSERT_TRUE(QFile::copy(QStringLiteral(ELD_FETTLE_FAKE), library));
            // RTLD_NOW resolves every symbol at once, so a missing one fails here instead of later
            // inside the flow.
            void* handle = dlopen(library.toUtf8().constData(), RTLD_NOW);
            ASSERT_NE(handle, nullptr) << dlerror();
            auto get = reinterpret_cast<FettleFakeControlFn>(dlsym(handle, kFettleFakeControlExport));
            ASSERT_NE(get, nullptr);
            m_control = get();
            // Every call the flow makes into the fake passes through here. A named reply is queued
            // for the pump to deliver. A missing or null reply queues nothing, which is how
            // ConnectionTimeOut makes the server stay silent.
            m_control->onCall = [this](const FettleFakeCall& call) {
                const auto reply = m_replies.find(call.name);
                if (reply != m_replies.end() && reply->second)
                    m_control->queued.push_back(reply->second);
            };
        }
        // A whole run that asks nothing and patches something.
        m_replies["Connect"] = ConnectionResult(S_OK);
        // Defaults are two product files of 300 bytes, one patched readme, and one dat file of 50
        // bytes. Cases overwrite single entries.
        m_replies["CheckProduct"] = CheckProductResult(S_OK, 2, 300);
        m_replies["PatchProduct"] = PatchProductResult(S_OK, {u"data/readme.txt"});
        m_replies["CheckDatFiles"] = CheckDatFilesResult(S_OK, 1, 50);
        m_replies["PatchDatFiles"] = PatchDatFilesResult(S_OK);
        // With upToDate false, the configuration stays stale, so a flow started now has to wait
        // for it.
        if (upToDate)
            ApplyDataCenter(patchServer);
    }

    Patcher& Window() const { return m_window->Window(); }

    // Applies a data-centre reply naming `patchServer`, as the data-centre
    // client does.
    void ApplyDataCenter(const QString& patchServer)
    {
        // The reply is parented to the window so it is freed with it. The XML names one data
        // centre whose patch server is `patchServer`.
        auto* response = new GLSDataCenterServerResponse(&Window());
        ASSERT_TRUE(response->ReadXML("<GetDatacentersResult><Datacenter><Name>Nimra</Name><PatchServer>" +
            patchServer.toUtf8() + "</PatchServer></Datacenter></GetDatacentersResult>"));
        Config::GetInstance()->onDataCenterUpdated(response);
    }

    // A new flow (the main window its parent) whose signals and "Overall"
    // states are recorded; the window's per-run flags are cleared, as for a
    // new run.
    PatchFlow& NewFlow()
    {
        // Only one flow exists at a time, so signals from an earlier run's flow cannot reach this
        // run's records.
        delete m_flow;
        m_flow = new PatchFlow(&Window());
        Window().m_bAskedToDownload = false;
        Window().m_bQuitting = false;
        m_states.clear();
        m_failures.clear();
        m_completes = 0;
        // The fake's call list is cleared so Count and Steps see only this run's calls.
        if (m_control != nullptr)
            m_control->calls.clear();
        m_quittingAtFailure = false;
        QObject::connect(m_flow, &PatchFlow::PatchingFailed, [this](const QString& text) {
            m_failures << text;
            // Stored at the moment of failure because the quitting flag is also set later,
            // whenever an event loop ends.
            m_quittingAtFailure = Window().IsQuitting();
        });
        QObject::connect(m_flow, &PatchFlow::PatchingComplete, [this] { ++m_completes; });
        // Only record 0, "Overall", is followed. A state is appended only when it differs from the
        // last one. Repeated progress at state 4 therefore records 4 once, giving 3 to 9 in the
        // happy path.
        QObject::connect(DownloadInfoProvider::Instance(), &DownloadInfoProvider::OnUpdateConnectionProgress,
            m_flow, [this](qint32 index) {
                if (index != 0)
                    return;
                const qint64 state = DownloadInfoProvider::GetCurrent(0);
                if (m_states.empty() || m_states.back() != state)
                    m_states.push_back(state);
            });
        return *m_flow;
    }

    // A run has ended once it either completed or reported any failure.
    bool Ended() const { return m_completes > 0 || !m_failures.isEmpty(); }

    // Runs a new flow from Go until it completes or fails, or the loop ends.
    int Run()
    {
        PatchFlow& flow = NewFlow();
        // The result is kLoopNotEnded when Ended() became true first. Otherwise it is the exit
        // code the flow asked for, or kLoopDeadlinePassed after 2000 ms.
        return RunInEventLoop([&flow] { flow.Go(); }, [this] { return Ended(); }, kRunDeadlineMs);
    }

    int Count(const std::string& name) const
    {
        int count = 0;
        // Counts over every recorded call, the pump's included.
        for (const std::string& n : m_control->Names())
            count += n == name ? 1 : 0;
        return count;
    }
    // The names of the recorded calls without the pump's and the set-up's.
    Strings Steps() const
    {
        // Only the keys are consulted. Calls not listed, such as CreateFettle, drop out of Steps.
        static const std::map<std::string, bool> steps = {{"Connect", true}, {"CheckProduct", true},
            {"PatchProduct", true}, {"IsRenewerNeeded", true}, {"SetupRenewer", true},
            {"CheckDatFiles", true}, {"PatchDatFiles", true}};
        Strings names;
        for (const std::string& name : m_control->Names())
            if (steps.count(name) != 0)
                names.push_back(name);
        return names;
    }
    QString OverallText() const { return DownloadInfoProvider::GetStatusText(0); }

    TempInstall m_install{TempInstall::Binary::None};
    ScriptedPrompter m_prompter;
    ElevationFake m_elevation;
    std::unique_ptr<PatchRunWindow> m_window;
    FettleFakeControl* m_control = nullptr;
    std::map<std::string, SinkCall> m_replies;
    PatchFlow* m_flow = nullptr;
    std::vector<qint64> m_states;
    QStringList m_failures;
    // The main window's quitting flag when the failure came (the flag is
    // also set whenever an event loop ends).
    bool m_quittingAtFailure = false;
    int m_completes = 0;
};

TEST_F(PatchFlowRun, HappyPathWalksEveryState)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(Run(), kLoopNotEnded);
    // States 3 to 9 run from connecting to the patch server through to done, with no gap and no
    // repeat.
    EXPECT_EQ(m_states, (std::vector<qint64>{3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(m_completes, 1);
    EXPECT_TRUE(m_failures.isEmpty()) << m_failures.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(m_flow->GetProgress(), PatchFlow::PatchFlow_Done);
    EXPECT_EQ(DownloadInfoProvider::GetName(0), QStringLiteral("Overall"));
    EXPECT_EQ(DownloadInfoProvider::GetCurrent(0), 9);
    EXPECT_EQ(DownloadInfoProvider::GetTotal(0), 9);
    EXPECT_TRUE(DownloadInfoProvider::IsComplete(0));
    EXPECT_FALSE(DownloadInfoProvider::IsFailed(0));
    EXPECT_EQ(OverallText(), QStringLiteral("Done!"));
    // IsRenewerNeeded is asked twice: once after the product patch and again after the dat patch.
    EXPECT_EQ(Steps(),
        (Strings{"Connect", "CheckProduct", "PatchProduct", "IsRenewerNeeded", "CheckDatFiles",
            "PatchDatFiles", "IsRenewerNeeded"}));
    // "patch.example:6015" is split into host and port for Connect.
    EXPECT_EQ(m_control->Texts("Connect"), (Strings{"Connect(\"patch.example\",6015)"}));
    EXPECT_EQ(m_control->Texts("CheckDatFiles"), (Strings{"CheckDatFiles(0,1)"}));
    EXPECT_TRUE(m_prompter.Boxes().empty()) << "AskBeforeDownload is off";
    EXPECT_TRUE(m_elevation.startedPrograms.isEmpty());

    // The main window ends the run by disconnecting.
    EXPECT_TRUE(m_flow->Disconnect());
    EXPECT_EQ(Count("Disconnect"), 1);
}

TEST_F(PatchFlowRun, WaitsForTheConfigurationAndStartsOnce)
{
    ASSERT_NO_FATAL_FAILURE(Start({}, false));
    ASSERT_FALSE(Config::ConfigIsUpToDate());
    PatchFlow& flow = NewFlow();
    // The condition is never true, so the loop runs its full 300 ms. During that time the flow
    // must call nothing in the fake.
    EXPECT_EQ(RunInEventLoop([&flow] { flow.Go(); }, [] { return false; }, 300), kLoopDeadlinePassed);
    EXPECT_TRUE(m_control->calls.empty()) << "nothing loaded before the configuration is current";
    EXPECT_EQ(flow.GetProgress(), PatchFlow::PatchFlow_Init);
    EXPECT_EQ(DownloadInfoProvider::GetName(0), QStringLiteral("Overall")) << "the record comes at Go";

    // The flow already waiting from Go must start when the configuration becomes current.
    const int loop = RunInEventLoop(
        [this] {
            ApplyDataCenter(QStringLiteral("patch.example:6015"));
            emit Config::GetInstance()->onConfigIsUpToDate();
        },
        [this] { return Ended(); }, kRunDeadlineMs);
    EXPECT_EQ(loop, kLoopNotEnded);
    EXPECT_EQ(m_completes, 1);
    // CreateFettle once shows that a single run was started, whatever number of up-to-date notices
    // arrived.
    EXPECT_EQ(Count("CreateFettle"), 1) << "a second signal starts no second run";
    EXPECT_EQ(Count("Connect"), 1);
}

TEST_F(PatchFlowRun, AsksBeforeDownloadingProductFilesOnlyWhenThereAreAny)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    UserSettings::SetAskBeforeDownload(true);
    // No dat files, so any box counted comes from the product check.
    m_replies["CheckDatFiles"] = CheckDatFilesResult(S_OK);
    const struct {
        uint32_t files;
        uint32_t bytes;
        bool asked;
    } rows[] = {{2, 300, true}, {1, 0, true}, {0, 1, true}, {0, 0, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.files << " files, " << row.bytes << " bytes");
        m_replies["CheckProduct"] = CheckProductResult(S_OK, row.files, row.bytes);
        // The Yes answer is queued before the run, so the box is answered and the patch goes
        // ahead.
        if (row.asked)
            m_prompter.AnswerNextBox(QMessageBox::Yes);
        const size_t boxes = m_prompter.Boxes().size();
        EXPECT_EQ(Run(), kLoopNotEnded);
        // A fatal check here, so back() below is read only when a box was really added.
        ASSERT_EQ(m_prompter.Boxes().size(), boxes + (row.asked ? 1 : 0));
        if (row.asked) {
            EXPECT_EQ(m_prompter.Boxes().back().title, QStringLiteral("Download Updates?"));
        }
        // The product patch still runs once per run even with nothing to download.
        EXPECT_EQ(Count("PatchProduct"), 1);
        EXPECT_EQ(m_completes, 1);
    }
}

TEST_F(PatchFlowRun, DatCheckAnswers)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    UserSettings::SetAskBeforeDownload(true);
    // The product check reports nothing, so the only box possible is the dat download's.
    m_replies["CheckProduct"] = CheckProductResult(S_OK, 0, 0);
    // An empty failure means the run completes with doneText. S_FALSE skips the dat patch and ends
    // "No patching needed". Another success code (2) patches its files without asking. Only S_OK
    // with files asks.
    const struct {
        const char* name;
        HRESULT hr;
        uint32_t files;
        QString failure; // empty: the run completes
        bool asked;
        bool patched;
        QString doneText;
    } rows[] = {
        {"time-out", OEC_E_CONNECTIONTIMEDOUT, 1, QStringLiteral("Connection timed out."), false, false, {}},
        {"protocol error", OEC_E_PROTOCOLERROR, 1, QStringLiteral("Communication error occured."), false,
            false, {}},
        {"unknown product", PATCH_E_INVALIDPRODUCTCODE, 1,
            QStringLiteral("Unknown product code used [NIMRA]"), false, false, {}},
        {"S_OK with files", S_OK, 3, {}, true, true, QStringLiteral("Done!")},
        {"S_OK without files", S_OK, 0, {}, false, true, QStringLiteral("Done!")},
        {"S_FALSE", S_FALSE, 0, {}, false, false, QStringLiteral("No patching needed")},
        {"another success", 2, 3, {}, false, true, QStringLiteral("Done!")},
        {"another failure", E_ACCESSDENIED, 3, HResultToUserText(E_ACCESSDENIED), false, false, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Bytes follow files: 3 files report 30 bytes.
        m_replies["CheckDatFiles"] = CheckDatFilesResult(row.hr, row.files, 10 * row.files);
        if (row.asked)
            m_prompter.AnswerNextBox(QMessageBox::Yes);
        const size_t boxes = m_prompter.Boxes().size();
        EXPECT_EQ(Run(), kLoopNotEnded);
        EXPECT_EQ(m_prompter.Boxes().size(), boxes + (row.asked ? 1 : 0));
        EXPECT_EQ(Count("PatchDatFiles"), row.patched ? 1 : 0);
        if (row.failure.isEmpty()) {
            EXPECT_TRUE(m_failures.isEmpty()) << m_failures.join(QLatin1Char('\n')).toStdString();
            EXPECT_EQ(m_completes, 1);
            EXPECT_EQ(m_flow->GetProgress(), PatchFlow::PatchFlow_Done);
            EXPECT_TRUE(DownloadInfoProvider::IsComplete(0));
            EXPECT_EQ(OverallText(), row.doneText);
        } else {
            EXPECT_EQ(m_failures, QStringList{row.failure});
            EXPECT_EQ(m_completes, 0);
            EXPECT_EQ(m_flow->GetProgress(), PatchFlow::PatchFlow_Failure);
            EXPECT_TRUE(DownloadInfoProvider::IsFailed(0));
            EXPECT_EQ(OverallText(), row.failure);
            // On failure the Overall record's current value is -1, the number StatusNames gives
            // PatchFlow_Failure.
            EXPECT_EQ(DownloadInfoProvider::GetCurrent(0), -1);
        }
    }
}

TEST_F(PatchFlowRun, FailedPatchesTryTheElevatedRelaunch)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const HRESULT hr = E_ACCESSDENIED;
    const QString text = HResultToUserText(hr);
    // A started relaunch ends the loop with 0 and reports no failure. Without elevation, or when
    // already elevated, the refused access is reported as a failure and the loop is not ended.
    const struct {
        const char* name;
        bool elevated;
        bool canElevate;
        int loop;
        bool started;
    } elevations[] = {
        {"not elevated, can elevate", false, true, 0, true},
        {"not elevated, cannot elevate", false, false, kLoopNotEnded, false},
        {"elevated", true, true, kLoopNotEnded, false},
    };
    // datStep chooses which patch step is refused; the other step succeeds.
    for (const bool datStep : {false, true}) {
        for (const auto& e : elevations) {
            SCOPED_TRACE(testing::Message() << (datStep ? "dat patch, " : "product patch, ") << e.name);
            m_replies["PatchProduct"] = PatchProductResult(datStep ? S_OK : hr);
            m_replies["PatchDatFiles"] = PatchDatFilesResult(datStep ? hr : S_OK);
            m_elevation.elevated = e.elevated;
            m_elevation.canElevate = e.canElevate;
            m_elevation.startedPrograms.clear();
            EXPECT_EQ(Run(), e.loop);
            if (e.started) {
                // The relaunched program is this test program's own path.
                EXPECT_EQ(m_elevation.startedPrograms, QStringList{QCoreApplication::applicationFilePath()});
                EXPECT_TRUE(m_failures.isEmpty());
                if (!datStep) {
                    // A relaunch after the product patch stops the run before the later steps.
                    EXPECT_EQ(Count("IsRenewerNeeded"), 0) << "the launcher is ending";
                    EXPECT_EQ(Count("CheckDatFiles"), 0);
                }
            } else {
                EXPECT_TRUE(m_elevation.startedPrograms.isEmpty());
                EXPECT_EQ(m_failures, QStringList{text});
            }
            EXPECT_EQ(m_completes, 0);
        }
    }
}

// A patch step that fails for anything but a refused access (a path not
// found, a file in the way, a full disk, an error the patch client has no
// code for, such as a link it met) is no reason to elevate, even where
// elevation works: the failure is reported.
TEST_F(PatchFlowRun, OnlyARefusedAccessTriesTheElevatedRelaunch)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // E_FAIL is the only entry that does not go through MakeHResult.
    const HRESULT others[] = {MakeHResult(0x80070003u), MakeHResult(0x80070050u), MakeHResult(0x80070070u),
        MakeHResult(0x80070001u), E_FAIL};
    for (const bool datStep : {false, true}) {
        for (const HRESULT hr : others) {
            SCOPED_TRACE(testing::Message()
                << (datStep ? "dat patch, 0x" : "product patch, 0x") << std::hex << static_cast<quint32>(hr));
            m_replies["PatchProduct"] = PatchProductResult(datStep ? S_OK : hr);
            m_replies["PatchDatFiles"] = PatchDatFilesResult(datStep ? hr : S_OK);
            m_elevation.elevated = false;
            m_elevation.canElevate = true;
            m_elevation.startedPrograms.clear();
            // Elevation is possible in every row, yet none is tried.
            EXPECT_EQ(Run(), kLoopNotEnded);
            EXPECT_TRUE(m_elevation.startedPrograms.isEmpty());
            EXPECT_EQ(m_failures, QStringList{HResultToUserText(hr)});
            EXPECT_EQ(m_completes, 0);
        }
    }
}

TEST_F(PatchFlowRun, SelfPatchHandsOverWithoutThePassword)
{
    // The arguments hold a user name, a password and a path containing a space, which the
    // hand-over command must quote.
    ASSERT_NO_FATAL_FAILURE(Start({QStringLiteral("-username"), QStringLiteral("bob"),
        QStringLiteral("-password"), QStringLiteral("pw"), QStringLiteral("/opt/My Games/x")}));
    ASSERT_EQ(Window().PasswordText(), QStringLiteral("pw"));
    // Makes the fake report that a renewer is needed after the product patch.
    m_control->renewerNeeded = 1;
    struct Seen {
        int calls = 0;
        bool quitting = false;
        QByteArray password;
        QString status;
        QString command;
    } seen;
    // Records the window's quitting flag, the environment and both strings at the moment the flow
    // sets up the renewer.
    m_control->onSetupRenewer = [this, &seen](const char16_t* status, const char16_t* command) {
        ++seen.calls;
        seen.quitting = Window().IsQuitting();
        seen.password = qgetenv("CORVANE_PASSWORD");
        seen.status = QString::fromUtf16(status);
        seen.command = QString::fromUtf16(command);
    };
    // The flow ends the loop with exit code 0 to hand over.
    EXPECT_EQ(Run(), 0);
    ASSERT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.quitting);
    // The password travels only in CORVANE_PASSWORD, never on the command line.
    EXPECT_EQ(seen.password, QByteArray("pw"));
    EXPECT_EQ(seen.status, QStringLiteral("Please wait..."));
    const QString program = QCoreApplication::arguments().first();
    // Each argument is wrapped in double quotes, and -password and its value are dropped.
    // -nosplash comes first and again at the end, followed by -skiprawdownload.
    EXPECT_EQ(seen.command,
        QLatin1Char('"') + program +
            QStringLiteral("\" \"-nosplash\" \"-username\" \"bob\" \"/opt/My Games/x\" \"-nosplash\" "
                           "\"-skiprawdownload\""));
    EXPECT_FALSE(seen.command.contains(QStringLiteral("pw")));
    EXPECT_EQ(Count("CheckDatFiles"), 0);
    EXPECT_EQ(m_completes, 0);
    EXPECT_TRUE(m_failures.isEmpty());
    // Progress stays at the renewer step; the run neither completes nor fails.
    EXPECT_EQ(m_flow->GetProgress(), PatchFlow::PatchFlow_Renewer);
}

TEST_F(PatchFlowRun, SelfPatchRefusesAnArgumentItCannotCarry)
{
    ASSERT_NO_FATAL_FAILURE(
        Start({QStringLiteral("-username"), QStringLiteral("bob"), QStringLiteral("say \"hi\"")}));
    m_control->renewerNeeded = 1;
    // An argument containing a double quote cannot be wrapped in quotes. The flow reports this
    // before any set-up, so it is not quitting and no password was exported.
    EXPECT_EQ(Run(), kLoopNotEnded);
    ASSERT_EQ(m_failures.size(), 1);
    EXPECT_TRUE(m_failures[0].contains(QStringLiteral("double quote"))) << m_failures[0].toStdString();
    EXPECT_EQ(Count("SetupRenewer"), 0);
    EXPECT_FALSE(m_quittingAtFailure);
    EXPECT_FALSE(qEnvironmentVariableIsSet("CORVANE_PASSWORD"));
}

TEST_F(PatchFlowRun, RefusedSelfPatchSetUpIsReportedAndTheLauncherStillEnds)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    m_control->renewerNeeded = 1;
    m_control->results["SetupRenewer"] = E_FAIL;
    // Even when the renewer set-up is refused, the loop ends with 0 and the refusal is reported
    // once.
    EXPECT_EQ(Run(), 0);
    ASSERT_EQ(m_failures.size(), 1);
    EXPECT_TRUE(m_failures[0].contains(HResultToUserText(E_FAIL))) << m_failures[0].toStdString();
}

TEST_F(PatchFlowRun, FilesLeftForTheEndHandOverAfterTheDatPatch)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // The client holds apply-last files once the dat patching is done too.
    m_replies["PatchDatFiles"] = [this](IFettleAsyncResultSink* r, IFettleEventSink* e) {
        // The need is raised only while the dat patch is answered. The first IsRenewerNeeded says
        // no and the second says yes.
        m_control->renewerNeeded = 1;
        PatchDatFilesResult(S_OK)(r, e);
    };
    bool quitting = false;
    m_control->onSetupRenewer = [this, &quitting](
                                    const char16_t*, const char16_t*) { quitting = Window().IsQuitting(); };
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Steps(),
        (Strings{"Connect", "CheckProduct", "PatchProduct", "IsRenewerNeeded", "CheckDatFiles",
            "PatchDatFiles", "IsRenewerNeeded", "SetupRenewer"}));
    // The window is already quitting when SetupRenewer runs, as in the self-patch case.
    EXPECT_TRUE(quitting);
    EXPECT_EQ(m_completes, 0) << "the self-patcher finishes the run";
    EXPECT_TRUE(m_failures.isEmpty());
}

TEST_F(PatchFlowRun, PatchedLauncherFilesRestart)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // Patching any of the launcher's own files restarts it. The first row's upper-case name shows
    // the match ignores case. An ordinary file goes on to the dat check. A needed renewer takes
    // precedence and ends with 0.
    const struct {
        const char* name;
        std::vector<std::u16string> patched;
        bool selfPatch;
        int loop;
    } rows[] = {
        {"translation", {u"en/LAUNCHER_DE.QM"}, false, kRestartExitCode},
        {"style sheet", {u"en/nimra.qss"}, false, kRestartExitCode},
        {"configuration", {u"NimraLauncher.exe.config"}, false, kRestartExitCode},
        {"the client library itself", {u"libfettle.so"}, false, kRestartExitCode},
        {"an ordinary file", {u"data/readme.txt"}, false, kLoopNotEnded},
        {"translation and a self patch", {u"Launcher_de.qm"}, true, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        m_replies["PatchProduct"] = PatchProductResult(S_OK, row.patched);
        m_control->renewerNeeded = row.selfPatch ? 1 : 0;
        EXPECT_EQ(Run(), row.loop);
        // The dat check runs only in a run the loop did not end.
        EXPECT_EQ(Count("CheckDatFiles"), row.loop == kLoopNotEnded ? 1 : 0);
        EXPECT_EQ(Count("SetupRenewer"), row.selfPatch ? 1 : 0);
    }
}

TEST_F(PatchFlowRun, FailedPatchEndsDoNotRestart)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // A failed patch end for a translation file must not count as a patched launcher file.
    m_replies["PatchProduct"] = [](IFettleAsyncResultSink* r, IFettleEventSink* e) {
        e->OnPatchEnd(E_FAIL, u"en/Launcher_de.qm", 1, 0);
        r->OnPatchProductResult(S_OK, 0, 0);
    };
    EXPECT_EQ(Run(), kLoopNotEnded);
    EXPECT_EQ(m_completes, 1);
}

TEST_F(PatchFlowRun, ConnectionTimeOut)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // A 100 ms time-out, with Connect given no reply.
    PatchFlow::SetConnectionTimeoutMs(100);
    m_replies["Connect"] = nullptr; // the server never answers
    PatchFlow& flow = NewFlow();
    // Well past the time-out, to see that it fires once.
    EXPECT_EQ(RunInEventLoop([&flow] { flow.Go(); }, [] { return false; }, 600), kLoopDeadlinePassed);
    EXPECT_EQ(m_failures, QStringList{QStringLiteral("Server connection timed out.")});
    EXPECT_EQ(flow.GetProgress(), PatchFlow::PatchFlow_Failure);

    // A connection result that comes after all is handled as usual.
    m_control->queued.push_back(ConnectionResult(S_OK));
    EXPECT_EQ(RunInEventLoop([] {}, [this] { return m_completes > 0; }, kRunDeadlineMs), kLoopNotEnded);
    EXPECT_EQ(m_failures.size(), 1);
}

TEST_F(PatchFlowRun, PatchServerWithoutPortGetsTheWebPort)
{
    ASSERT_NO_FATAL_FAILURE(Start({}, true, QStringLiteral("http://patch.example/")));
    EXPECT_EQ(Run(), kLoopNotEnded);
    // A server named as a URL without a port connects on 80.
    EXPECT_EQ(m_control->Texts("Connect"), (Strings{"Connect(\"patch.example\",80)"}));
}

TEST_F(PatchFlowRun, ClientThatCannotBeLoadedOrInitialised)
{
    // With no client library in the program folder, loading fails and the failure text names the
    // library.
    ASSERT_NO_FATAL_FAILURE(Start({}, true, QStringLiteral("patch.example:6015"), false));
    EXPECT_EQ(Run(), kLoopNotEnded);
    ASSERT_EQ(m_failures.size(), 1);
    EXPECT_TRUE(m_failures[0].startsWith(QStringLiteral("Failed to load fettle [")))
        << m_failures[0].toStdString();
}

TEST_F(PatchFlowRun, ClientThatRefusesItsSinks)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // Initialize fails, so the run fails with an empty text before any Connect.
    m_control->results["Initialize"] = E_FAIL;
    EXPECT_EQ(Run(), kLoopNotEnded);
    EXPECT_EQ(m_failures, QStringList{QString()});
    EXPECT_EQ(Count("Connect"), 0);
}

TEST(PatchFlowNames, StatusNames)
{
    // -1 through 9 have names; any other value, such as 10 or -2, is "UNKNOWN".
    const struct {
        qint32 status;
        const char* name;
    } rows[] = {{-1, "PatchFlow_Failure"}, {0, "PatchFlow_Init"}, {1, "PatchFlow_ReadConfig"},
        {2, "PatchFlow_QueryDataCenter"}, {3, "PatchFlow_ConnectToPatchServer"},
        {4, "PatchFlow_CheckProduct"}, {5, "PatchFlow_PatchProduct"}, {6, "PatchFlow_Renewer"},
        {7, "PatchFlow_CheckDatFiles"}, {8, "PatchFlow_PatchDatFiles"}, {9, "PatchFlow_Done"},
        {10, "UNKNOWN"}, {-2, "UNKNOWN"}};
    for (const auto& row : rows)
        EXPECT_EQ(PatchFlow::GetStatusName(row.status), QLatin1String(row.name)) << row.status;
}

} // namespace
