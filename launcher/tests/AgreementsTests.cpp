// The agreements dialog over fixture HTML files in a temporary launcher
// folder (the Config's program folder), a temporary settings file and
// "Legal.{lang}." keys: which agreements are due, the order they are shown
// in, acceptance per account and file time, missing and outside files, when
// Agree is enabled, Quit, scripts, links, content that tries to leave the
// document or read local files, and printing.

#include "MessageRecorder.h"
#include "ScriptedPrompter.h"
#include "TempConfig.h"
#include "TempInstall.h"
#include "TestApplication.h"
#include "UrlOpenerRecorder.h"
#include "core/Config.h"
#include "core/LauncherConstants.h"
#include "core/LocaleManager.h"
#include "core/UserSettings.h"
#include "dialogs/EULADialog.h"
#include "testsupport/PeakMemory.h"
#include "testsupport/TestOperator.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>
#include <QWebSettings>
#include <QWebView>

#include <gtest/gtest.h>

#include <memory>
#include <sys/time.h>

namespace {

// Terms that make a document taller than the view: no style reaches the
// view, so the height is the text's.
QByteArray TallTerms()
{
    // The 200 newlines inside the pre give the document its height. The first paragraph, "terms",
    // is what the inline test reads back as the first p element.
    return "<p>terms</p><pre>" + QByteArray(200, '\n') + "</pre>";
}

// A document taller than the view, with a marker a script would change.
QByteArray TallDocument(const QByteArray& title)
{
    // The title element is read back by the tests, and the marker stays "before" only if the
    // script never ran.
    return "<html><body><h1 id='title'>" + title +
        "</h1><p id='marker'>before</p>"
        "<script>document.getElementById('marker').textContent='after'</script>" +
        TallTerms() + "<p>end</p></body></html>";
}

// Each test gets its own temporary launcher folder, configuration, locale manager, scripted
// prompter and URL-opener recorder. Any message box or dialog is answered by m_prompter, and any
// link that is opened is recorded by m_opened.
class Agreements : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApplication();
        ASSERT_TRUE(m_install.IsValid()) << m_install.Error().toStdString();
        // Starts from an empty configuration; each test then adds only the Legal keys it needs
        // through Configure.
        ASSERT_TRUE(m_config.Load(QByteArray()));
        LocaleManager::SetCurrentLocale(QLocale(QStringLiteral("en_US")));
        // Done in both SetUp and TearDown, so acceptances stored by one test are never seen by the
        // next.
        UserSettings::ResetForTest();
    }
    void TearDown() override
    {
        // The spy goes first, while the view it watches still exists.
        m_loads.reset();
        m_dialog.reset();
        UserSettings::ResetForTest();
    }

    QString Dir() const { return m_config.Dir(); }
    // Every agreement path is relative to the configuration's folder, so "a.html" resolves to a
    // file inside that temporary folder.
    QString PathOf(const QString& name) const { return Dir() + QLatin1Char('/') + name; }
    void Write(const QString& name, const QByteArray& content) const
    {
        // Creates the parent folders, so names such as "legal/eula.html" and "../outside.html" can
        // be written too.
        QDir().mkpath(QFileInfo(PathOf(name)).absolutePath());
        QFile file(PathOf(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }
    static void SetTime(const QString& path, qint64 seconds)
    {
        // Sets both the access and the modification time to whole seconds with no microseconds.
        // This lets the exact-time case in AFileTouchedLaterOrEarlierIsDueAgain compare equal.
        const struct timeval times[2] = {
            {static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
        ASSERT_EQ(utimes(QFile::encodeName(path).constData(), times), 0);
    }
    static void Configure(
        const QString& titles, const QString& paths, const QString& lang = QStringLiteral("en"))
    {
        Config::SetValue(QStringLiteral("Legal.%1.Titles").arg(lang), titles, false);
        Config::SetValue(QStringLiteral("Legal.%1.FilePaths").arg(lang), paths, false);
    }
    // Three tall agreements a, b and c.
    void ThreeAgreements()
    {
        for (const char* name : {"a", "b", "c"})
            Write(QString::fromLatin1(name) + QStringLiteral(".html"), TallDocument(name));
        // Titles and paths are '|'-separated and paired by position, so A goes with a.html.
        Configure(QStringLiteral("A|B|C"), QStringLiteral("a.html|b.html|c.html"));
    }
    void Accept(const QString& account, const QString& file)
    {
        // The acceptance is stored with the file's current modification time; moving that time in
        // either direction makes the file due again.
        UserSettings::SetAgreementAcknowledged(account, file, QFileInfo(PathOf(file)).lastModified());
    }

    EULADialog& Open(const QString& account)
    {
        // The old spy is dropped before the old dialog and its view are destroyed. The new spy is
        // made after the dialog is constructed, because the view exists only then, and before
        // show, so the first loadFinished is not missed.
        m_loads.reset();
        m_dialog = std::make_unique<EULADialog>(account);
        m_loads = std::make_unique<QSignalSpy>(View(), &QWebView::loadFinished);
        m_dialog->show();
        return *m_dialog;
    }
    QWebView* View() const { return m_dialog->findChild<QWebView*>(QStringLiteral("docBrowser")); }
    QPushButton* Button(const char* name) const
    {
        return m_dialog->findChild<QPushButton*>(QLatin1String(name));
    }
    QString Title() const { return m_dialog->findChild<QLabel*>(QStringLiteral("lblTitle"))->text(); }
    // Waits until the shown agreement's document has finished loading.
    void WaitForDocument() const
    {
        // Several loads can finish before the agreement is marked loaded, so this keeps waiting,
        // up to 10 s per load, until IsDocumentLoaded is true.
        while (!m_dialog->IsDocumentLoaded())
            ASSERT_TRUE(m_loads->wait(10000));
    }
    // Waits for the dialog's next 100 ms tick.
    void WaitForTick() const
    {
        // The spy is made fresh here, so only a tick after this point counts, that is, one that
        // has already seen the scroll position just set.
        QSignalSpy tick(m_dialog->findChild<QTimer*>(), &QTimer::timeout);
        ASSERT_TRUE(tick.wait(2000));
    }
    // Loads, scrolls to the end, waits a tick and presses Agree.
    void ReadAndAgree()
    {
        WaitForDocument();
        QWebFrame* frame = View()->page()->mainFrame();
        // Scrolls to the very end; AgreeWaitsForTheLoadedDocumentToBeReadToItsEnd shows that one
        // pixel short is not enough.
        frame->setScrollBarValue(Qt::Vertical, frame->scrollBarMaximum(Qt::Vertical));
        WaitForTick();
        ASSERT_TRUE(Button("btnAgree")->isEnabled());
        Button("btnAgree")->click();
    }

    TempInstall m_install{TempInstall::Binary::None};
    TempConfig m_config;
    LocaleManager m_locales;
    ScriptedPrompter m_prompter;
    UrlOpenerRecorder m_opened;
    std::unique_ptr<EULADialog> m_dialog;
    std::unique_ptr<QSignalSpy> m_loads;
};

// WebKit's timers (a refresh, a form's submission) stop for the rest of the
// program once the application's loop has ended, which the tests of a
// stopping launcher do: the tests that need them come first.
TEST_F(Agreements, TheDocumentStaysShownSendsNoFormAndReadsNoOtherLocalFile)
{
    // The local server serves only /pictures/. A request to /page/refresh or /page/steal would
    // still appear in its journal, which is checked further down.
    testsupport::TestOperator server(
        R"({"routes": [{"prefix": "/pictures/", "service": "static", "root": ")" ELD_PICTURES_DIR R"("}]})");
    const QByteArray base = QByteArray::fromStdString(server.BaseUrl());
    // The same picture placed next to the document shows that a relative local picture is removed
    // as well, not only one reached through a file: address.
    ASSERT_TRUE(
        QFile::copy(QStringLiteral(ELD_PICTURES_DIR "/de.png"), PathOf(QStringLiteral("beside.png"))));
    // One document holding a refresh, a picture over http, a picture outside the folder, a picture
    // beside the document, and a form with a filled-in field and a submit button.
    Write(QStringLiteral("hostile.html"),
        "<html><body><h1 id='title'>Terms</h1>"
        "<meta http-equiv='refresh' content='0;url=" +
            base +
            "/page/refresh'>"
            "<img style='display:block' id='web' src='" +
            base +
            "/pictures/de.png'>"
            "<img style='display:block' id='outside' src='file://" ELD_PICTURES_DIR "/de.png'>"
            "<img style='display:block' id='beside' src='beside.png'>"
            "<form action='" +
            base +
            "/page/steal'><input name='password' value='hunter2'>"
            "<input id='send' type='submit' value='Send'></form>" +
            TallTerms() + "</body></html>");
    Configure(QStringLiteral("Terms"), QStringLiteral("hostile.html"));
    MessageRecorder messages;
    Open(QStringLiteral("alice"));
    WaitForDocument();
    QWebFrame* frame = View()->page()->mainFrame();
    // The web content door wrote the document without the refresh, the form
    // and the local pictures: the engine never saw them.
    EXPECT_EQ(
        frame->findAllElements(QStringLiteral("meta[http-equiv=refresh], form, input, #outside, #beside"))
            .count(),
        0);
    const QWebElement web = frame->findFirstElement(QStringLiteral("#web"));
    // A width of 6 means the http picture was actually fetched and laid out, not merely left in
    // the markup.
    EXPECT_TRUE(QTest::qWaitFor([&] { return web.geometry().width() == 6; }, 10000))
        << "pictures over http still show";

    // The view still shows the local file, so the refresh never navigated anywhere.
    EXPECT_EQ(View()->url(), QUrl::fromLocalFile(PathOf(QStringLiteral("hostile.html"))));
    EXPECT_EQ(frame->findFirstElement(QStringLiteral("#title")).toPlainText(), QStringLiteral("Terms"));
    // Every request that reached the server was for the picture: neither the refresh nor the form
    // got through.
    for (const testsupport::OperatorRequest& request : server.Journal())
        EXPECT_EQ(request.path, "/pictures/de.png");
    // No warning may carry the form's field value. There must also be no refused-navigation
    // warning, because the refresh had been removed before the engine could attempt it.
    for (const QString& text : messages.Texts(QtWarningMsg)) {
        EXPECT_FALSE(text.contains(QStringLiteral("hunter2")));
        EXPECT_FALSE(text.startsWith(QStringLiteral("Web content: refused navigation")))
            << text.toStdString();
    }

    // The agreement itself is still read and accepted.
    ASSERT_NO_FATAL_FAILURE(ReadAndAgree());
    EXPECT_TRUE(m_dialog->AreAgreementsSigned());
}

// The agreement is read as the view's other loads are bounded: a file past
// the web content bound is not read at all (the view stays empty, the window
// free), and a picture written into a document as a data: address is never
// decoded by the engine (the policy the document is served under).
TEST_F(Agreements, ADocumentPastTheBoundIsNotReadAndInlinePicturesAreNotDecoded)
{
    // A sparse file of 200 MB; read, it took 1.4 GB and held the window.
    {
        // resize creates the 200 MiB without writing any data, so the fixture itself stays cheap
        // to make.
        QFile huge(PathOf(QStringLiteral("huge.html")));
        ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
        ASSERT_TRUE(huge.resize(qint64{200} * 1024 * 1024));
    }
    // A logical screen of 16000 x 16000 around one pixel: a gigabyte decoded.
    const QByteArray screen = QByteArray::fromHex("474946383961803e803e000000"
                                                  "2c000000000100010000"
                                                  "02024401003b");
    // The picture is embedded as base64 in a data: address inside the document itself, so no file
    // or network load is involved.
    Write(QStringLiteral("inline.html"),
        "<html><body><img style='display:block' id='inline' src='data:image/gif;base64," + screen.toBase64() +
            "'>" + TallTerms() + "</body></html>");
    Configure(QStringLiteral("Huge|Inline"), QStringLiteral("huge.html|inline.html"));
    MessageRecorder messages;
    const testsupport::PeakMemory peak;
    QElapsedTimer clock;
    clock.start();
    Open(QStringLiteral("alice"));
    // The warning starts with the refusal, the file's URL and "(File too large)"; WaitForStart
    // matches on that beginning.
    EXPECT_TRUE(messages.WaitForStart(QtWarningMsg,
        QStringLiteral("Web content: refused to load ") +
            QUrl::fromLocalFile(PathOf(QStringLiteral("huge.html"))).toString() +
            QStringLiteral(" (File too large)")));
    // loadFinished may already have fired before this point, which is why a count above zero is
    // accepted without waiting.
    ASSERT_TRUE(m_loads->count() > 0 || m_loads->wait(10000));
    // Finishing in under 5 s shows the large file was refused rather than read.
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_LT(View()->page()->mainFrame()->toPlainText().size(), 1000) << "at most the engine's own error";
    // Not read, it is not agreed to either until it can be shown.
    ASSERT_NO_FATAL_FAILURE(ReadAndAgree());
    // After Agree the dialog moves on to the second agreement.
    EXPECT_EQ(Title(), QStringLiteral("Inline"));
    WaitForDocument();
    (void)View()->grab(); // painted, as the player sees it
    QWebFrame* frame = View()->page()->mainFrame();
    EXPECT_EQ(frame->findFirstElement(QStringLiteral("p")).toPlainText(), QStringLiteral("terms"));
    // A width under 100 shows the picture's large logical screen was never laid out.
    EXPECT_LT(frame->findFirstElement(QStringLiteral("#inline")).geometry().width(), 100);
    // Memory growth is only checked where the peak can be measured; it must stay under 64 MiB.
    if (peak.Valid()) {
        EXPECT_LT(peak.GrowthKiB(), 64 * 1024);
    }
}

TEST_F(Agreements, DueAgreementsAreShownInOrderAndAcceptedPerAccount)
{
    // The account has already accepted b.html, so only A and C are due and are shown in that
    // order.
    ThreeAgreements();
    Accept(QStringLiteral("alice"), QStringLiteral("b.html"));
    EXPECT_TRUE(EULADialog::NeedsAgreementsSigned(QStringLiteral("alice")));

    Open(QStringLiteral("alice"));
    // Made after Open because the dialog exists only from then on; the signal may be emitted only
    // after the last due agreement.
    QSignalSpy signed_(m_dialog.get(), &EULADialog::AgreementsSigned);
    EXPECT_EQ(Title(), QStringLiteral("A"));
    WaitForDocument();
    EXPECT_EQ(View()->url(), QUrl::fromLocalFile(PathOf(QStringLiteral("a.html"))));
    ReadAndAgree();
    EXPECT_EQ(Title(), QStringLiteral("C")) << "B was accepted before";
    EXPECT_TRUE(m_dialog->isVisible());
    // One agreement is still due, so the dialog stays open and nothing has been signed yet.
    EXPECT_TRUE(signed_.isEmpty());
    ReadAndAgree();
    EXPECT_FALSE(m_dialog->isVisible());
    EXPECT_EQ(m_dialog->result(), QDialog::Accepted);
    EXPECT_EQ(signed_.count(), 1);
    EXPECT_TRUE(m_dialog->AreAgreementsSigned());

    // All three files count as accepted, including b.html, which was accepted earlier.
    for (const char* file : {"a.html", "b.html", "c.html"})
        EXPECT_TRUE(UserSettings::IsAgreementAcknowledged(QStringLiteral("alice"), QString::fromLatin1(file),
            QFileInfo(PathOf(QString::fromLatin1(file))).lastModified()))
            << file;
    EXPECT_FALSE(EULADialog::NeedsAgreementsSigned(QStringLiteral("alice")));
    EXPECT_TRUE(EULADialog::NeedsAgreementsSigned(QStringLiteral("bob")))
        << "each account accepts for itself";
    UserSettings::ResetForTest();
    EXPECT_FALSE(EULADialog::NeedsAgreementsSigned(QStringLiteral("alice"))) << "stored in the settings file";
}

TEST_F(Agreements, TheFormAndItsWindow)
{
    ThreeAgreements();
    EULADialog& dialog = Open(QStringLiteral("alice"));
    EXPECT_EQ(dialog.objectName(), QStringLiteral("EULADialog"));
    EXPECT_EQ(dialog.size(), QSize(505, 491));
    EXPECT_EQ(dialog.windowModality(), Qt::ApplicationModal);
    EXPECT_TRUE(dialog.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral(" "));
    EXPECT_TRUE(Button("btnAgree")->isDefault());
    EXPECT_FALSE(Button("btnAgree")->isEnabled());
    EXPECT_EQ(Button("btnPrint")->text(), QStringLiteral("Print ..."));
    EXPECT_EQ(Button("btnQuit")->text(), QStringLiteral("Quit"));
    EXPECT_EQ(Button("btnAgree")->text(), QStringLiteral("I Agree"));
    EXPECT_EQ(Button("btnAgree")->toolTip(),
        QStringLiteral(
            "Scroll to the bottom of the document and then click \"I Agree\" to accept the agreement."));
    for (const char* name : {"lblTitle", "docBrowser", "widget", "btnPrint", "btnQuit", "btnAgree"})
        EXPECT_NE(dialog.findChild<QWidget*>(QLatin1String(name)), nullptr) << name;
    EXPECT_EQ(View()->settings()->userStyleSheetUrl(), LauncherConstants::WebViewStyleSheetUrl);
}

TEST_F(Agreements, AFileTouchedLaterOrEarlierIsDueAgain)
{
    ThreeAgreements();
    for (const char* file : {"a.html", "b.html", "c.html"})
        SetTime(PathOf(QString::fromLatin1(file)), 1500000000);
    for (const char* file : {"a.html", "b.html", "c.html"})
        Accept(QStringLiteral("alice"), QString::fromLatin1(file));
    EXPECT_FALSE(EULADialog::NeedsAgreementsSigned(QStringLiteral("alice")));
    const struct {
        qint64 time;
        bool due;
    } cases[] = {{1500000100, true}, {1499999900, true}, {1500000000, false}, {1500000001, true}};
    for (const auto& c : cases) {
        SetTime(PathOf(QStringLiteral("b.html")), c.time);
        EXPECT_EQ(EULADialog::NeedsAgreementsSigned(QStringLiteral("alice")), c.due) << c.time;
    }
}

TEST_F(Agreements, HowTheConfiguredListIsRead)
{
    // `warned` means at least one warning is expected; `titles` and `paths` are the pairs
    // GetAgreementFiles returns.
    struct Case {
        const char* name;
        QMap<QString, QString> values;
        QStringList titles;
        QStringList paths;
        bool warned;
    };
    // ".rtf" becomes ".html" at the end of each dot-separated part ("x.rtf.rtf" gives
    // "x.html.html"), while ".RTF" is kept as written. Empty entries are dropped. When the counts
    // differ, the list is cut to the shorter one and a warning is logged.
    const Case cases[] = {
        {"language code", {{"Legal.en.Titles", "EULA|Rules"}, {"Legal.en.FilePaths", "eula.rtf|rules.html"}},
            {"EULA", "Rules"}, {"eula.html", "rules.html"}, false},
        {"BCP 47 name first",
            {{"Legal.en-GB.Titles", "GB"}, {"Legal.en-GB.FilePaths", "gb.html"}, {"Legal.en.Titles", "EN"},
                {"Legal.en.FilePaths", "en.html"}},
            {"GB"}, {"gb.html"}, false},
        {"language code without a BCP 47 key", {{"Legal.en.Titles", "EN"}, {"Legal.en.FilePaths", "en.html"}},
            {"EN"}, {"en.html"}, false},
        {"empty entries dropped", {{"Legal.en.Titles", "|A||B|"}, {"Legal.en.FilePaths", "a.html||b.RTF|"}},
            {"A", "B"}, {"a.html", "b.RTF"}, false},
        {"more paths", {{"Legal.en.Titles", "A"}, {"Legal.en.FilePaths", "a.html|b.html"}}, {"A"}, {"a.html"},
            true},
        {"more titles", {{"Legal.en.Titles", "A|B|C"}, {"Legal.en.FilePaths", "x.rtf.rtf|y.html"}},
            {"A", "B"}, {"x.html.html", "y.html"}, true},
        {"none", {}, {}, {}, false},
    };
    // British English: its BCP 47 name ("en-GB") differs from its language code.
    LocaleManager::SetCurrentLocale(QLocale(QStringLiteral("en_GB")));
    // Each case gets a fresh configuration, so keys set by earlier cases are gone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempConfig config;
        ASSERT_TRUE(config.Load(QByteArray()));
        // The per-language key is built from this template, with the locale's name taking the
        // place of {lang}.
        EXPECT_EQ(Config::GetValue(QStringLiteral("Legal.FilePaths.KeyTemplate")),
            QStringLiteral("Legal.{lang}.FilePaths"));
        for (auto it = c.values.begin(); it != c.values.end(); ++it)
            Config::SetValue(it.key(), it.value(), false);
        MessageRecorder messages;
        const QList<Agreement> agreements = EULADialog::GetAgreementFiles();
        QStringList titles;
        QStringList paths;
        for (const Agreement& agreement : agreements) {
            titles << agreement.title;
            paths << agreement.filePath;
            // GetAgreementFiles does not read file times; they stay invalid in the list it
            // returns.
            EXPECT_FALSE(agreement.lastModified.isValid());
        }
        EXPECT_EQ(titles, c.titles);
        EXPECT_EQ(paths, c.paths);
        const QStringList warnings = messages.Texts(QtWarningMsg);
        EXPECT_EQ(!warnings.isEmpty(), c.warned);
        if (c.warned) {
            EXPECT_TRUE(warnings[0].startsWith(
                QStringLiteral("Different number of agreements and agreement titles. File Paths: [\"")))
                << warnings[0].toStdString();
        }
    }
}

TEST_F(Agreements, RtfAndBackslashPathsLoadTheSameFile)
{
    Write(QStringLiteral("legal/eula.html"), TallDocument("eula"));
    // A backslash path ending in .rtf resolves to the .html file under the folder, written with
    // '/'.
    Configure(QStringLiteral("EULA"), QStringLiteral("legal\\eula.rtf"));
    EXPECT_TRUE(EULADialog::NeedsAgreementsSigned(QStringLiteral("alice")));
    Open(QStringLiteral("alice"));
    WaitForDocument();
    EXPECT_EQ(View()->url(), QUrl::fromLocalFile(PathOf(QStringLiteral("legal/eula.html"))));
    EXPECT_EQ(m_dialog->CurrentAgreement().filePath, QStringLiteral("legal/eula.html"));
    ReadAndAgree();
    EXPECT_TRUE(m_dialog->AreAgreementsSigned());
    // Looking the acceptance up again under the converted path finds it, so the agreement is no
    // longer due.
    EXPECT_FALSE(EULADialog::NeedsAgreementsSigned(QStringLiteral("alice")))
        << "accepted under the path with '/', which is what is looked up";
}

TEST_F(Agreements, MissingFilesStopTheLauncher)
{
    Write(QStringLiteral("a.html"), TallDocument("a"));
    // The second path is missing. The resulting message shows it with '/' instead of the backslash
    // it was configured with.
    Configure(QStringLiteral("A|B"), QStringLiteral("a.html|sub\\missing.html"));
    Accept(QStringLiteral("alice"), QStringLiteral("a.html")); // files are looked at until one is due
    bool needed = false;
    EXPECT_EQ(
        RunInEventLoop([&] { needed = EULADialog::NeedsAgreementsSigned(QStringLiteral("alice")); }), 0);
    EXPECT_TRUE(needed);
    ASSERT_EQ(m_prompter.Boxes().size(), 1u);
    EXPECT_EQ(m_prompter.Boxes()[0].title, QStringLiteral("Launcher"));
    EXPECT_EQ(m_prompter.Boxes()[0].text,
        QStringLiteral("Cannot continue because sub/missing.html cannot be located."));
    EXPECT_EQ(m_prompter.Boxes()[0].icon, QMessageBox::Critical);
    // The check runs with no dialog open, so the critical box has no parent.
    EXPECT_EQ(m_prompter.Boxes()[0].parent, nullptr);

    // One that vanishes after the check, before it is shown.
    Write(QStringLiteral("b.html"), TallDocument("b"));
    Configure(QStringLiteral("A|B"), QStringLiteral("a.html|b.html"));
    // Another account has accepted nothing, so A is shown first; b.html is removed only after the
    // dialog has been opened.
    Open(QStringLiteral("bob"));
    QSignalSpy signed_(m_dialog.get(), &EULADialog::AgreementsSigned);
    ASSERT_TRUE(QFile::remove(PathOf(QStringLiteral("b.html"))));
    // Agreeing to A moves on to B, whose file is now gone. That produces the second box, parented
    // to the dialog and naming the path with native separators.
    EXPECT_EQ(RunInEventLoop([&] { ReadAndAgree(); }), 0);
    ASSERT_EQ(m_prompter.Boxes().size(), 2u);
    EXPECT_EQ(m_prompter.Boxes()[1].title, QStringLiteral("EULA"));
    EXPECT_EQ(m_prompter.Boxes()[1].text,
        QStringLiteral("File [%1] does not exist!")
            .arg(QDir::toNativeSeparators(PathOf(QStringLiteral("b.html")))));
    EXPECT_EQ(m_prompter.Boxes()[1].parent, m_dialog.get());
    // The dialog never signals and is not signed, even though A was agreed to.
    EXPECT_TRUE(signed_.isEmpty()) << "a missing file is no acceptance";
    EXPECT_FALSE(m_dialog->AreAgreementsSigned());
}

TEST_F(Agreements, PathsLeadingOutsideTheFolderCountAsMissing)
{
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    const QString outsideFile = outside.path() + QStringLiteral("/outside.html");
    {
        QFile file(outsideFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(TallDocument("outside"));
    }
    // This writes a real file next to the folder, so "../outside.html" exists and is still
    // refused.
    Write(QStringLiteral("../outside.html"), TallDocument("beside"));
    ASSERT_TRUE(QFile::link(outsideFile, PathOf(QStringLiteral("link.html"))));
    ASSERT_TRUE(QFile::link(outside.path(), PathOf(QStringLiteral("linkdir"))));
    // Five ways out of the folder: a relative climb, an absolute path, a symlink to a file, a path
    // through a symlinked folder, and a backslash climb.
    for (const QString& path : {QStringLiteral("../outside.html"), outsideFile, QStringLiteral("link.html"),
             QStringLiteral("linkdir/outside.html"), QStringLiteral("..\\outside.html")}) {
        SCOPED_TRACE(path.toStdString());
        Configure(QStringLiteral("Outside"), path);
        // The box count is taken before each round, so every round must add exactly one box.
        const size_t boxes = m_prompter.Boxes().size();
        EXPECT_EQ(
            RunInEventLoop([&] { EXPECT_TRUE(EULADialog::NeedsAgreementsSigned(QStringLiteral("alice"))); }),
            0);
        ASSERT_EQ(m_prompter.Boxes().size(), boxes + 1);
        EXPECT_TRUE(m_prompter.Boxes().back().text.startsWith(QStringLiteral("Cannot continue because ")));

        // Shown anyway: refused, nothing loaded.
        EXPECT_EQ(RunInEventLoop([&] { Open(QStringLiteral("alice")); }), 0);
        EXPECT_EQ(m_prompter.Boxes().back().title, QStringLiteral("EULA"));
        EXPECT_EQ(View()->url(), QUrl(QStringLiteral("about:blank")));
        EXPECT_FALSE(Button("btnAgree")->isEnabled() && m_dialog->AreAgreementsSigned());
    }
}

TEST_F(Agreements, AgreeWaitsForTheLoadedDocumentToBeReadToItsEnd)
{
    Write(QStringLiteral("short.html"), "<html><body><p>Short.</p></body></html>");
    ThreeAgreements();
    Open(QStringLiteral("alice"));
    m_dialog->UseTime();
    // Before any load, even a document with nothing to scroll would not enable Agree.
    EXPECT_FALSE(Button("btnAgree")->isEnabled()) << "nothing loaded yet: an empty page is no agreement";

    WaitForDocument();
    WaitForTick();
    EXPECT_FALSE(Button("btnAgree")->isEnabled()) << "at the top of a tall document";
    QWebFrame* frame = View()->page()->mainFrame();
    ASSERT_GT(frame->scrollBarMaximum(Qt::Vertical), 0);
    // One pixel short of the maximum leaves Agree disabled.
    frame->setScrollBarValue(Qt::Vertical, frame->scrollBarMaximum(Qt::Vertical) - 1);
    WaitForTick();
    EXPECT_FALSE(Button("btnAgree")->isEnabled()) << "one pixel short";
    frame->setScrollBarValue(Qt::Vertical, frame->scrollBarMaximum(Qt::Vertical));
    WaitForTick();
    EXPECT_TRUE(Button("btnAgree")->isEnabled());
    // Once enabled, scrolling back up does not disable Agree again.
    frame->setScrollBarValue(Qt::Vertical, 0);
    WaitForTick();
    EXPECT_TRUE(Button("btnAgree")->isEnabled()) << "never disabled again";

    // A document shorter than the view has no scroll range, so one tick is enough to enable Agree.
    Configure(QStringLiteral("Short"), QStringLiteral("short.html"));
    Open(QStringLiteral("alice"));
    WaitForDocument();
    WaitForTick();
    EXPECT_TRUE(Button("btnAgree")->isEnabled()) << "nothing to scroll";
}

TEST_F(Agreements, QuitRecordsNothingAndEndsTheLauncher)
{
    ThreeAgreements();
    Open(QStringLiteral("alice"));
    QSignalSpy signed_(m_dialog.get(), &EULADialog::AgreementsSigned);
    // Quit ends the launcher's loop. No acceptance is stored, and no account name is saved in the
    // settings.
    EXPECT_EQ(RunInEventLoop([&] { Button("btnQuit")->click(); }), 0);
    EXPECT_TRUE(signed_.isEmpty());
    EXPECT_FALSE(
        UserSettings::GetAgreementAckTime(QStringLiteral("alice"), QStringLiteral("a.html")).isValid());
    EXPECT_TRUE(UserSettings::GetUserNames().isEmpty());
}

TEST_F(Agreements, ScriptsDoNotRunAndLinksReachOnlyTheOpener)
{
    // Four links with different schemes, plus a script that would change the marker if it ran.
    Write(QStringLiteral("links.html"),
        "<html><body><p id='marker'>before</p>"
        "<script>document.getElementById('marker').textContent='after'</script>"
        "<a id='web' href='http://legal.nimra.example/terms'>web</a><br>"
        "<a id='mail' href='mailto:legal@nimra.example'>mail</a><br>"
        "<a id='file' href='file:///etc/passwd'>file</a><br>"
        "<a id='js' href='javascript:void(0)'>js</a></body></html>");
    Configure(QStringLiteral("Links"), QStringLiteral("links.html"));
    Open(QStringLiteral("alice"));
    WaitForDocument();
    QWebFrame* frame = View()->page()->mainFrame();
    EXPECT_EQ(frame->findFirstElement(QStringLiteral("#marker")).toPlainText(), QStringLiteral("before"));
    for (const char* id : {"web", "mail", "file", "js"}) {
        const QWebElement link = frame->findFirstElement(QStringLiteral("#") + QLatin1String(id));
        ASSERT_FALSE(link.isNull()) << id;
        // Clicks the middle of each link in view coordinates. Only the http and mailto links reach
        // the opener; the file and javascript links lead nowhere.
        QTest::mouseClick(View(), Qt::LeftButton, Qt::NoModifier, link.geometry().center());
    }
    EXPECT_EQ(m_opened.Opened(),
        (QList<QUrl>{QUrl(QStringLiteral("http://legal.nimra.example/terms")),
            QUrl(QStringLiteral("mailto:legal@nimra.example"))}));
    EXPECT_EQ(View()->url(), QUrl::fromLocalFile(PathOf(QStringLiteral("links.html"))))
        << "no link was followed";
}

TEST_F(Agreements, PrintingGoesThroughThePrintDialog)
{
    ThreeAgreements();
    Open(QStringLiteral("alice"));
    WaitForDocument();
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    const QString pdf = out.path() + QStringLiteral("/agreement.pdf");

    // The first print dialog is rejected, so no file may appear in the output folder.
    m_prompter.HandleNextDialog([](QDialog&) { return int(QDialog::Rejected); });
    Button("btnPrint")->click();
    EXPECT_TRUE(QDir(out.path()).entryList(QDir::Files).isEmpty()) << "a rejected dialog prints nothing";

    // The second dialog is accepted with its printer switched to PDF output into the temporary
    // folder.
    m_prompter.HandleNextDialog([&](QDialog& dialog) {
        auto* print = qobject_cast<QPrintDialog*>(&dialog);
        EXPECT_NE(print, nullptr);
        if (print == nullptr)
            return int(QDialog::Rejected);
        print->printer()->setOutputFormat(QPrinter::PdfFormat);
        print->printer()->setOutputFileName(pdf);
        return int(QDialog::Accepted);
    });
    Button("btnPrint")->click();
    QFile file(pdf);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // A file that begins with "%PDF" shows the agreement was actually printed.
    EXPECT_TRUE(file.read(4).startsWith("%PDF"));
    // Both clicks opened a dialog, so printing always goes through the print dialog.
    EXPECT_EQ(m_prompter.DialogTitles().size(), 2);
}

} // namespace
