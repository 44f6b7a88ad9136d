// The patch client binding against libfettle_fake.so, loaded by the binding
// from a temporary program folder across a real dlopen: loading, the
// settings handed over, the texts of refused calls, destruction, the sinks
// and their signallers, and the process's module names.

#include "ScriptedPrompter.h"
#include "TempConfig.h"
#include "TempInstall.h"
#include "TestApplication.h"
#include "core/LauncherUtils.h"
#include "core/LocaleManager.h"
#include "core/UserSettings.h"
#include "fettlefake/FettleFakeControl.h"
#include "patching/FettleDLL.h"
#include "patching/FettleSinks.h"

#include <online/IOEComponentAsyncResultSink.h>
#include <online/ResultCodes.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <dlfcn.h>
#include <link.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// Whether an object is loaded from a file below `folder`.
bool LoadedFrom(const QString& folder)
{
    // The prefix is the folder's canonical path plus a trailing slash, so a sibling such as
    // "/tmp/abc" never matches a folder "/tmp/ab", and a symlinked spelling of the folder still
    // matches.
    struct Search {
        std::string prefix;
        bool found = false;
    } search{QDir(folder).canonicalPath().toStdString() + "/"};
    // dl_iterate_phdr calls the callback once per loaded object; the callback returns 0 so the
    // walk goes on and every object is checked.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            // dlpi_name can be null or empty, which matches no prefix; rfind(prefix, 0) == 0 is a
            // starts-with test.
            if (info->dlpi_name != nullptr && std::string(info->dlpi_name).rfind(s->prefix, 0) == 0)
                s->found = true;
            return 0;
        },
        &search);
    return search.found;
}

// Runs the event loop for `ms` (the binding's pump runs meanwhile).
void SpinFor(int ms)
{
    // The single-shot timer ends the loop after `ms`; until then queued events and timers, the
    // binding's pump among them, are processed.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Each test gets a fresh temporary install and config folder, and runs with the config folder as
// its current directory; the binding looks for libfettle.so there, and the working folders it
// hands on are built from the current path.
class FettleBindingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApplication();
        ASSERT_TRUE(m_install.IsValid()) << m_install.Error().toStdString();
        ASSERT_TRUE(m_config.IsValid());
        // Settings are reset on entry and again in TearDown, so proxy, throttle or language values
        // set by one test never reach the next.
        UserSettings::ResetForTest();
        // Saved so TearDown can restore the process-wide current directory, which every later test
        // depends on.
        m_previousDir = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(m_config.Dir()));
        // A US English locale makes the binding send SetLanguage("English"), which
        // InitialiseHandsOverTheSettings expects.
        LocaleManager::SetCurrentLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    void TearDown() override
    {
        // m_control is set only if the test called Control(); the fake counts any UseTime entered
        // while another is running.
        if (m_control != nullptr) {
            EXPECT_EQ(m_control->useTimeReentries, 0) << "UseTime entered while a UseTime ran";
        }
        QDir::setCurrent(m_previousDir);
        UserSettings::ResetForTest();
    }

    QString LibraryPath() const { return m_config.Dir() + QStringLiteral("/libfettle.so"); }

    // Copies a built library into the program folder as libfettle.so.
    void Install(const char* built = ELD_FETTLE_FAKE)
    {
        // QFile::copy does not overwrite an existing file, so each test installs at most once into
        // its fresh folder.
        ASSERT_TRUE(QFile::copy(QString::fromUtf8(built), LibraryPath()));
    }
    // The control object of the program folder's fake (loading it first, so
    // the factory can be scripted before the binding calls it).
    FettleFakeControl& Control()
    {
        if (m_control == nullptr) {
            // dlopen of the same path the binding opens later yields the same loaded object, so
            // this control object sees the binding's calls; the handle is never closed, which
            // keeps the library and m_control valid for the rest of the test.
            void* handle = dlopen(LibraryPath().toUtf8().constData(), RTLD_NOW);
            EXPECT_NE(handle, nullptr) << dlerror();
            auto get = reinterpret_cast<FettleFakeControlFn>(dlsym(handle, kFettleFakeControlExport));
            EXPECT_NE(get, nullptr);
            m_control = get();
        }
        return *m_control;
    }
    // A binding with the fake loaded and initialised.
    std::unique_ptr<FettleDLL> Ready()
    {
        // Control() runs before LoadDLL so the fake is already loaded and scriptable; the call log
        // is cleared at the end so a test sees only its own calls.
        Install();
        Control();
        // Returned as unique_ptr so a test can destroy the binding at a chosen point with reset().
        auto binding = std::make_unique<FettleDLL>();
        QString error;
        EXPECT_TRUE(binding->LoadDLL(error)) << error.toStdString();
        EXPECT_TRUE(binding->InitFettle());
        m_control->calls.clear();
        return binding;
    }

    TempInstall m_install{TempInstall::Binary::None};
    TempConfig m_config;
    ScriptedPrompter m_prompter;
    LocaleManager m_locales;
    QString m_previousDir;
    // Null until Control(); points into the fake library's memory.
    FettleFakeControl* m_control = nullptr;
};

TEST_F(FettleBindingTest, LoadsOnlyFromTheProgramFolder)
{
    // A fake in the current folder only must not be found.
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    ASSERT_TRUE(
        QFile::copy(QStringLiteral(ELD_FETTLE_FAKE), elsewhere.path() + QStringLiteral("/libfettle.so")));
    // Only the current folder holds a copy now; a binding that searched the current folder would
    // succeed.
    ASSERT_TRUE(QDir::setCurrent(elsewhere.path()));

    FettleDLL binding;
    QString error;
    EXPECT_FALSE(binding.LoadDLL(error));
    // The refusal text names the program-folder path it tried, not the current folder.
    EXPECT_TRUE(error.startsWith(QStringLiteral("Failed to load fettle ["))) << error.toStdString();
    EXPECT_TRUE(error.contains(LibraryPath())) << error.toStdString();
    EXPECT_FALSE(LoadedFrom(elsewhere.path()));
    // The pump timer starts only after a load succeeds.
    EXPECT_FALSE(binding.PumpTimer().isActive());
}

TEST_F(FettleBindingTest, LibraryWithoutFactory)
{
    // This build lacks the CreateFettle export, so the binding must fail at symbol lookup.
    Install(ELD_FETTLE_NOFACTORY);
    FettleDLL binding;
    QString error;
    EXPECT_FALSE(binding.LoadDLL(error));
    EXPECT_EQ(error, QStringLiteral("Could not resolve CreateFettle"));
    EXPECT_FALSE(binding.PumpTimer().isActive());
    // No test handle was opened (Control() not called), so only the binding could still hold the
    // library here.
    EXPECT_FALSE(LoadedFrom(m_config.Dir())) << "unloaded after the failure";
}

TEST_F(FettleBindingTest, FactoryWithoutObject)
{
    Install();
    // The factory returns no object; the binding reports a fixed text and calls the factory
    // exactly once.
    Control().factoryGivesObject = false;
    FettleDLL binding;
    QString error;
    EXPECT_FALSE(binding.LoadDLL(error));
    EXPECT_EQ(error, QStringLiteral("Failed to create Fettle"));
    EXPECT_FALSE(binding.PumpTimer().isActive());
    EXPECT_EQ(m_control->Texts("CreateFettle"), (Strings{"CreateFettle(ptr,\"IID_IFettle\",0)"}));
}

TEST_F(FettleBindingTest, FailingFactoryThatGivesAnObjectIsUsedAndPumped)
{
    Install();
    // The factory reports failure but still hands out an object; the binding keeps and uses it.
    Control().factoryResult = E_FAIL;
    FettleDLL binding;
    QString error;
    ASSERT_TRUE(binding.LoadDLL(error)) << error.toStdString();
    EXPECT_EQ(m_control->liveClients, 1);
    EXPECT_TRUE(binding.PumpTimer().isActive());
    EXPECT_EQ(binding.PumpTimer().interval(), 100);
    // With a 100 ms interval, 350 ms gives about 3 ticks; 2 to 4 allows for timer jitter at the
    // start and end.
    SpinFor(350);
    EXPECT_GE(m_control->useTimeCalls, 2);
    EXPECT_LE(m_control->useTimeCalls, 4);
}

TEST_F(FettleBindingTest, InitialiseHandsOverTheSettings)
{
    struct Case {
        int access;
        bool authenticate;
        const char* user;
        Strings proxyCalls;
    };
    // Access 0 sends no proxy call, 1 sends SetProxy with NULL strings, 3 sends the proxy and
    // bypass; credentials follow only when authenticate is on and the user is non-empty, as rows 3
    // and 4 each lack one of the two.
    const Case cases[] = {
        {0, false, "", {}},
        {1, false, "", {"SetProxy(1,NULL,NULL)"}},
        {3, true, "", {"SetProxy(3,\"proxy.test:8080\",\"*.local\")"}},
        {3, false, "bob", {"SetProxy(3,\"proxy.test:8080\",\"*.local\")"}},
        {3, true, "bob",
            {"SetProxy(3,\"proxy.test:8080\",\"*.local\")", "SetProxyCredentials(\"bob\",\"p\xc3\xa4ss\")"}},
    };
    Install();
    Control();
    // Each case loads a fresh binding inside its own block, so it is destroyed before the call log
    // is checked.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.access);
        SCOPED_TRACE(c.user);
        UserSettings::SetHttpProxyAccess(c.access);
        UserSettings::SetHttpProxy(QStringLiteral("proxy.test:8080"));
        UserSettings::SetHttpProxyBypass(QStringLiteral("*.local"));
        UserSettings::SetHttpProxyAuthenticate(c.authenticate);
        UserSettings::SetHttpProxyUsername(QString::fromUtf8(c.user));
        UserSettings::SetHttpProxyPassword(QStringLiteral("p\u00e4ss"));
        m_control->calls.clear();
        {
            FettleDLL binding;
            QString error;
            ASSERT_TRUE(binding.LoadDLL(error)) << error.toStdString();
            ASSERT_TRUE(binding.InitFettle());
        }
        // Credentials texts are appended after SetProxy texts, so the expected lists hold the
        // proxy call first.
        Strings proxy = m_control->Texts("SetProxy");
        for (const std::string& text : m_control->Texts("SetProxyCredentials"))
            proxy.push_back(text);
        EXPECT_EQ(proxy, c.proxyCalls);
        const Strings names = m_control->Names();
        const Strings expectedOrder{"CreateFettle", "Initialize"};
        ASSERT_GE(names.size(), 2u);
        // Whatever the proxy settings, the factory call comes first and Initialize second, with
        // two pointers and two NULLs.
        EXPECT_EQ(Strings(names.begin(), names.begin() + 2), expectedOrder);
        EXPECT_EQ(m_control->calls[1].text, "Initialize(ptr,ptr,NULL,NULL)");
    }

    // Everything after the proxy, in order.
    m_control->calls.clear();
    auto binding = std::make_unique<FettleDLL>();
    QString error;
    ASSERT_TRUE(binding->LoadDLL(error));
    ASSERT_TRUE(binding->InitFettle());
    Strings tail;
    for (const FettleFakeCall& call : m_control->calls)
        if (call.name.rfind("Set", 0) == 0 && call.name.rfind("SetProxy", 0) != 0)
            tail.push_back(call.name);
    EXPECT_EQ(tail,
        (Strings{"SetDownloadThrottle", "SetProductCode", "SetLanguage", "SetApplicationDirectory",
            "SetTempDirectory", "SetForwardDirectory", "SetBackupDirectory"}));
    EXPECT_EQ(m_control->Texts("SetProductCode"),
        (Strings{"SetProductCode(\"" + Config::GetGameName().toStdString() + "\")"}));
    EXPECT_EQ(m_control->Texts("SetLanguage"), (Strings{"SetLanguage(\"English\")"}));
    // Temp, forward and backup folders are the current path plus "/tmp", "/forward" and "/backup".
    const std::string current = QDir::toNativeSeparators(QDir::currentPath()).toStdString();
    EXPECT_EQ(m_control->Texts("SetApplicationDirectory"),
        (Strings{"SetApplicationDirectory(\"" + current + "\")"}));
    EXPECT_EQ(m_control->Texts("SetTempDirectory"), (Strings{"SetTempDirectory(\"" + current + "/tmp\")"}));
    EXPECT_EQ(m_control->Texts("SetForwardDirectory"),
        (Strings{"SetForwardDirectory(\"" + current + "/forward\")"}));
    EXPECT_EQ(
        m_control->Texts("SetBackupDirectory"), (Strings{"SetBackupDirectory(\"" + current + "/backup\")"}));
}

// A working folder that is a link (to a folder outside, or leading nowhere)
// is never handed to the patch client: the set-up fails after the player was
// told, and no folder at all is handed on.
TEST_F(FettleBindingTest, AWorkingFolderThatIsALinkIsNeverHandedOn)
{
    Install();
    Control();
    const QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    // Three folders times two targets, an existing folder and a path that does not exist, give six
    // rounds.
    for (const char* folder : {"tmp", "forward", "backup"}) {
        for (const QString& target : {outside.path(), outside.path() + QStringLiteral("/nowhere")}) {
            SCOPED_TRACE(std::string(folder) + " -> " + target.toStdString());
            const QString link = QDir::currentPath() + QLatin1Char('/') + QLatin1String(folder);
            // Removes any real folder a previous set-up created at this name, so the link can take
            // the name.
            QDir(link).removeRecursively();
            ASSERT_TRUE(QFile::link(target, link));
            // A prompter per round, so exactly one box is counted for each failed set-up.
            ScriptedPrompter prompter;
            m_control->calls.clear();
            {
                FettleDLL binding;
                QString error;
                ASSERT_TRUE(binding.LoadDLL(error)) << error.toStdString();
                EXPECT_FALSE(binding.InitFettle());
            }
            // Not even the folders set before the linked one in order are handed on.
            for (const char* set : {"SetTempDirectory", "SetForwardDirectory", "SetBackupDirectory"})
                EXPECT_TRUE(m_control->Texts(set).empty()) << set;
            EXPECT_EQ(prompter.Boxes().size(), 1u);
            // Removing the link leaves no folder at this name, so the next round starts clean.
            ASSERT_TRUE(QFile::remove(link));
        }
    }
}

TEST_F(FettleBindingTest, ThrottleAndLanguage)
{
    auto binding = Ready();
    struct Throttle {
        bool on;
        int rate;
        const char* sent;
    };
    // Off sends 0 whatever the rate; on with 0 or a negative rate sends 0; on with 5 sends 5120,
    // that is 5 × 1024.
    for (const Throttle& t :
        {Throttle{false, 5, "SetDownloadThrottle(0)"}, Throttle{true, 0, "SetDownloadThrottle(0)"},
            Throttle{true, -3, "SetDownloadThrottle(0)"}, Throttle{true, 5, "SetDownloadThrottle(5120)"}}) {
        UserSettings::SetThrottleDownload(t.on);
        UserSettings::SetThrottleDownloadRate(t.rate);
        m_control->calls.clear();
        binding->OnDownloadThrottleChanged();
        EXPECT_EQ(m_control->Texts("SetDownloadThrottle"), (Strings{t.sent})) << t.on << " " << t.rate;
    }

    struct Language {
        QLocale locale;
        const char* sent;
    };
    // Any English locale sends "English"; other languages send their two-letter code.
    for (const Language& l :
        {Language{QLocale(QLocale::English, QLocale::UnitedKingdom), "SetLanguage(\"English\")"},
            Language{QLocale(QLocale::French, QLocale::France), "SetLanguage(\"fr\")"},
            Language{QLocale(QLocale::German, QLocale::Germany), "SetLanguage(\"de\")"}}) {
        LocaleManager::SetCurrentLocale(l.locale);
        m_control->calls.clear();
        // A second initialisation applies everything again with the same sinks.
        FettleEventSinkSignaler* events = binding->GetEventSinkSignaler();
        EXPECT_TRUE(binding->InitFettle());
        EXPECT_EQ(binding->GetEventSinkSignaler(), events);
        EXPECT_EQ(m_control->Texts("SetLanguage"), (Strings{l.sent}));
        EXPECT_EQ(m_control->Texts("Initialize"), Strings{});
        EXPECT_EQ(m_control->Texts("SetBackupDirectory").size(), 1u);
        EXPECT_EQ(FettleEventSink::InstanceCount(), 1);
        EXPECT_EQ(FettleAsyncResultSink::InstanceCount(), 1);
    }
}

TEST_F(FettleBindingTest, FailingInitialiseDestroysTheSinksAndKeepsTheClient)
{
    Install();
    // Initialize is scripted to fail while the factory still succeeds.
    Control().results["Initialize"] = E_FAIL;
    FettleDLL binding;
    QString error;
    ASSERT_TRUE(binding.LoadDLL(error));
    EXPECT_FALSE(binding.InitFettle());
    // After the failure the binding holds no signallers and every sink and signaller is destroyed,
    // while the client stays alive and the pump keeps running.
    EXPECT_EQ(binding.GetResultSinkSignaler(), nullptr);
    EXPECT_EQ(binding.GetEventSinkSignaler(), nullptr);
    EXPECT_EQ(FettleEventSink::InstanceCount(), 0);
    EXPECT_EQ(FettleAsyncResultSink::InstanceCount(), 0);
    EXPECT_EQ(FettleEventSinkSignaler::InstanceCount(), 0);
    EXPECT_EQ(FettleAsyncResultSinkSignaler::InstanceCount(), 0);
    EXPECT_EQ(m_control->liveClients, 1);
    EXPECT_EQ(m_control->Texts("SetProductCode"), Strings{}) << "nothing after the failure";
    EXPECT_TRUE(binding.PumpTimer().isActive());
}

TEST_F(FettleBindingTest, RefusedCallsGiveTheStandardText)
{
    auto binding = Ready();
    // One refusing code used for every operation below.
    const HRESULT refused = MakeHResult(0x80041012u);
    struct Call {
        const char* operation;
        const char* fakeName;
        std::function<bool(FettleDLL&, QString&)> run;
    };
    const Call calls[] = {
        {"FettleDLL::ConnectToPatchServer", "Connect",
            [](FettleDLL& b, QString& e) {
                return b.ConnectToPatchServer(QStringLiteral("patch.test"), 6015, e);
            }},
        {"FettleDLL::CheckProduct", "CheckProduct",
            [](FettleDLL& b, QString& e) { return b.CheckProduct(e); }},
        {"FettleDLL::PatchProduct", "PatchProduct",
            [](FettleDLL& b, QString& e) { return b.PatchProduct(e); }},
        {"FettleDLL::SetupRenewer", "SetupRenewer",
            [](FettleDLL& b, QString& e) {
                return b.SetupRenewer(QStringLiteral("s"), QStringLiteral("c"), e);
            }},
        {"FettleDLL::PatchDatFiles", "PatchDatFiles",
            [](FettleDLL& b, QString& e) { return b.PatchDatFiles(e); }},
    };
    for (const Call& call : calls) {
        SCOPED_TRACE(call.operation);
        QString error;
        // A pending result counts as success and leaves the error empty; the same error string is
        // reused for the refused call that follows.
        m_control->results[call.fakeName] = OEC_S_ASYNCCALLPENDING;
        EXPECT_TRUE(call.run(*binding, error));
        EXPECT_TRUE(error.isEmpty());
        m_control->results[call.fakeName] = refused;
        EXPECT_FALSE(call.run(*binding, error));
        // A refusal yields "<operation> failed [<text for the code>]".
        EXPECT_EQ(error,
            QStringLiteral("%1 failed [%2]")
                .arg(QString::fromLatin1(call.operation), HResultToUserText(refused)));
    }
    EXPECT_EQ(m_control->Texts("Connect").front(), "Connect(\"patch.test\",6015)");
    // The fake records CheckProduct's single argument as 0.
    EXPECT_EQ(m_control->Texts("CheckProduct").front(), "CheckProduct(0)");

    // The port goes through unchanged, -1 included.
    m_control->results["Connect"] = OEC_S_ASYNCCALLPENDING;
    QString error;
    EXPECT_TRUE(binding->ConnectToPatchServer(QStringLiteral("h"), -1, error));
    // The port is passed as an unsigned 32-bit value, so -1 arrives as 4294967295, that is 2^32 −
    // 1.
    EXPECT_EQ(m_control->Texts("Connect").back(), "Connect(\"h\",4294967295)");

    // Any non-zero answer from the client counts as needed, 7 included.
    for (uint32_t answer : {0u, 1u, 7u}) {
        m_control->renewerNeeded = answer;
        EXPECT_EQ(binding->IsRenewerNeeded(), answer != 0);
    }
    m_control->results["Disconnect"] = E_FAIL;
    EXPECT_FALSE(binding->Disconnect());
    // Success codes other than S_OK also count as a successful disconnect.
    m_control->results["Disconnect"] = S_FALSE;
    EXPECT_TRUE(binding->Disconnect());
}

TEST_F(FettleBindingTest, CheckDatFilesResults)
{
    auto binding = Ready();
    struct Case {
        uint32_t code;
        bool ok;
        QString text;
    };
    const HRESULT other = MakeHResult(0x8004100Fu);
    // Three codes map to fixed texts; every code with the top bit clear succeeds with an empty
    // error (0, 1, 0x00041101, 0x7FFFFFFF); other failing codes give "FettleDLL::CheckDatFiles
    // Failed. [<text>]".
    const Case cases[] = {
        {0x8004F00Fu, false, QStringLiteral("KVXFettle DLL needs to be upgraded before proceeding.")},
        {0x80004005u, false, QStringLiteral("The request could not be sent")},
        {0x8000FFFFu, false, QStringLiteral("A patch download is already in progress")},
        {0x00041101u, true, QString()},
        {0x00000000u, true, QString()},
        {0x00000001u, true, QString()},
        {0x7FFFFFFFu, true, QString()},
        {0x8004100Fu, false,
            QStringLiteral("FettleDLL::CheckDatFiles Failed. [%1]").arg(HResultToUserText(other))},
        {0x80000000u, false,
            QStringLiteral("FettleDLL::CheckDatFiles Failed. [%1]")
                .arg(HResultToUserText(MakeHResult(0x80000000u)))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        m_control->results["CheckDatFiles"] = MakeHResult(c.code);
        m_control->calls.clear();
        QString error;
        EXPECT_EQ(binding->CheckDatFiles(false, true, error), c.ok);
        EXPECT_EQ(error, c.text);
        // Each CheckDatFiles is preceded by one UseTime on the client.
        EXPECT_EQ(m_control->Names(), (Strings{"UseTime", "CheckDatFiles"}));
        // The flags false and true are recorded as 0 and 1.
        EXPECT_EQ(m_control->calls.back().text, "CheckDatFiles(0,1)");
    }
}

TEST_F(FettleBindingTest, SetupRenewerTexts)
{
    auto binding = Ready();
    QString error;
    // An empty QString is sent as NULL; quotes inside the command are passed on unescaped.
    ASSERT_TRUE(binding->SetupRenewer(QString(), QStringLiteral("\"/opt/x\" -nosplash"), error));
    EXPECT_EQ(m_control->calls.back().text, "SetupRenewer(NULL,\"\"/opt/x\" -nosplash\")");
    ASSERT_TRUE(binding->SetupRenewer(QStringLiteral("Please wait..."), QString(), error));
    EXPECT_EQ(m_control->calls.back().text, "SetupRenewer(\"Please wait...\",NULL)");

    QString status;
    QString command;
    // 2000-character strings, the command with é at every seventh position, check that long
    // non-ASCII text arrives whole.
    for (int i = 0; i < 2000; ++i) {
        status.append(QChar(u'a' + i % 26));
        command.append(i % 7 == 0 ? QChar(0x00e9) : QChar(u'0' + i % 10));
    }
    std::u16string seenStatus;
    std::u16string seenCommand;
    // The hook copies the raw UTF-16 strings the client receives.
    m_control->onSetupRenewer = [&](const char16_t* s, const char16_t* c) {
        seenStatus = s;
        seenCommand = c;
    };
    ASSERT_TRUE(binding->SetupRenewer(status, command, error));
    // Cleared before the captured locals go out of scope.
    m_control->onSetupRenewer = nullptr;
    EXPECT_EQ(QString::fromStdU16String(seenStatus), status);
    EXPECT_EQ(QString::fromStdU16String(seenCommand), command);
}

TEST_F(FettleBindingTest, DestructionOrder)
{
    auto binding = Ready();
    EXPECT_EQ(FettleEventSinkSignaler::InstanceCount(), 1);
    EXPECT_EQ(FettleAsyncResultSinkSignaler::InstanceCount(), 1);
    QSignalSpy disconnected(
        binding->GetResultSinkSignaler(), &FettleAsyncResultSinkSignaler::OnDisconnectionResult);
    // Each sink deletes its signaller: the order of the signallers' ends is
    // the order of the sinks', and the client must be gone before either.
    Strings ends;
    QObject::connect(binding->GetResultSinkSignaler(), &QObject::destroyed,
        [&] { ends.push_back("result, clients " + std::to_string(m_control->liveClients)); });
    QObject::connect(binding->GetEventSinkSignaler(), &QObject::destroyed,
        [&] { ends.push_back("event, clients " + std::to_string(m_control->liveClients)); });
    // Destroying the binding aborts, disconnects and releases the client, in that order, before
    // either sink ends; the disconnect result is signalled once, before the signallers go.
    binding.reset();
    EXPECT_EQ(ends, (Strings{"result, clients 0", "event, clients 0"}));
    EXPECT_EQ(disconnected.size(), 1) << "reported inside Disconnect";
    EXPECT_EQ(m_control->Names(), (Strings{"AbortPatch", "Disconnect", "Release"}));
    EXPECT_EQ(m_control->liveClients, 0);
    EXPECT_EQ(FettleEventSink::InstanceCount(), 0);
    EXPECT_EQ(FettleAsyncResultSink::InstanceCount(), 0);
    EXPECT_EQ(FettleEventSinkSignaler::InstanceCount(), 0);
    EXPECT_EQ(FettleAsyncResultSinkSignaler::InstanceCount(), 0);
    // The test's own dlopen handle keeps the library mapped regardless.
    EXPECT_TRUE(LoadedFrom(m_config.Dir())) << "the library stays loaded";
}

TEST_F(FettleBindingTest, SinkCallsArriveThroughThePump)
{
    auto binding = Ready();
    QSignalSpy checked(
        binding->GetResultSinkSignaler(), &FettleAsyncResultSinkSignaler::OnCheckProductResult);
    QSignalSpy begun(binding->GetEventSinkSignaler(), &FettleEventSinkSignaler::OnPatchBegin);
    // The fake runs this during the next UseTime, calling the binding's sinks as a client would.
    m_control->queued.push_back([](IFettleAsyncResultSink* r, IFettleEventSink* e) {
        e->OnPatchBegin(u"a.dat", 1, 10);
        r->OnCheckProductResult(S_OK, u"http://files.test/", 2, 300);
    });
    binding->UseTime();
    // The signals have been delivered by the time UseTime returns, without spinning the event
    // loop.
    ASSERT_EQ(begun.size(), 1);
    EXPECT_EQ(begun[0][0].toString(), QStringLiteral("a.dat"));
    ASSERT_EQ(checked.size(), 1);
    EXPECT_EQ(checked[0][1].toString(), QStringLiteral("http://files.test/"));
    // The fourth argument, 300, passes through unchanged.
    EXPECT_EQ(checked[0][3].toUInt(), 300u);
}

TEST_F(FettleBindingTest, LoadedModulesNameTheProgramAndTheLibrary)
{
    Install();
    FettleDLL binding;
    QString error;
    ASSERT_TRUE(binding.LoadDLL(error));
    // Module names are bare file names, the test program's and the library's among them, and none
    // is empty.
    const QStringList modules = binding.GetLoadedModules();
    EXPECT_TRUE(modules.contains(QStringLiteral("launcher_fettle_binding_tests")))
        << modules.join(',').toStdString();
    EXPECT_TRUE(modules.contains(QStringLiteral("libfettle.so")));
    EXPECT_FALSE(modules.contains(QString()));
    for (const QString& name : modules)
        EXPECT_FALSE(name.isEmpty());
    // Appended to by every load.
    ASSERT_TRUE(binding.LoadDLL(error));
    // A second load appends the whole list again, doubling its size.
    EXPECT_EQ(binding.GetLoadedModules().size(), 2 * modules.size());
}

// The built patch client library itself accepts the binding's sinks and
// settings across the same dlopen.
TEST_F(FettleBindingTest, RealLibraryLoadsAndInitialises)
{
    // The same checks against the real patch client library rather than the fake.
    Install(ELD_REAL_FETTLE);
    {
        FettleDLL binding;
        QString error;
        ASSERT_TRUE(binding.LoadDLL(error)) << error.toStdString();
        EXPECT_TRUE(binding.InitFettle());
        EXPECT_NE(binding.GetResultSinkSignaler(), nullptr);
        EXPECT_EQ(FettleEventSink::InstanceCount(), 1);
        QSignalSpy disconnected(
            binding.GetResultSinkSignaler(), &FettleAsyncResultSinkSignaler::OnDisconnectionResult);
        // The disconnection result is signalled before Disconnect returns.
        EXPECT_TRUE(binding.Disconnect());
        EXPECT_EQ(disconnected.size(), 1) << "reported inside Disconnect";
        binding.UseTime();
    }
    // Leaving the block destroys the binding and with it both sinks.
    EXPECT_EQ(FettleEventSink::InstanceCount(), 0);
    EXPECT_EQ(FettleAsyncResultSink::InstanceCount(), 0);
}

// Kept last: the assertion's 3 s quit timer outlives these tests.
TEST_F(FettleBindingTest, CallsWithoutAClientAssertAndCallNothing)
{
    // These four calls are made on a binding that never loaded a client.
    FettleDLL binding;
    EXPECT_FALSE(binding.Disconnect());
    binding.UseTime();
    binding.OnDownloadThrottleChanged();
    EXPECT_FALSE(binding.InitFettle());
    // The seven calls that follow each raise one error box titled "Error" and leave the error text
    // empty.
    m_prompter.ExpectErrorBoxes(7);
    QString error;
    EXPECT_FALSE(binding.ConnectToPatchServer(QStringLiteral("h"), 1, error));
    EXPECT_FALSE(binding.CheckProduct(error));
    EXPECT_FALSE(binding.PatchProduct(error));
    EXPECT_FALSE(binding.IsRenewerNeeded());
    EXPECT_FALSE(binding.SetupRenewer(QString(), QString(), error));
    EXPECT_FALSE(binding.CheckDatFiles(false, true, error));
    EXPECT_FALSE(binding.PatchDatFiles(error));
    EXPECT_TRUE(error.isEmpty());
    ASSERT_EQ(m_prompter.Boxes().size(), 7u);
    EXPECT_EQ(m_prompter.Boxes()[0].title, QStringLiteral("Error"));
}

} // namespace
