// The dialog program: the message box and the status window of the
// deliverables that have no Qt of their own (platform/UiHelper.h is its
// client, which documents the modes and the test mode).
//
//     uihelper msgbox --title T --text X --icon error --buttons ok
//         prints the pressed button's name on standard output
//     uihelper status --text X
//         shows the text until SIGTERM
//     uihelper crash --title T --message M --report FILE --buttons 80=1,101=1,... --close 0|1
//         the crash dialog; speaks the line protocol of UiHelper.h over
//         standard input and output
//     uihelper generic --title T --message M --buttons "A\nB" --timeout MS --cancel N [--mail 1]
//         prints "<pressed index> <mailed 0|1> <timed out 0|1>"; with --mail
//         it offers "Send E-mail" and asks the caller to mail ("MAIL")
//
// Without a screen (no DISPLAY or WAYLAND_DISPLAY, or the offscreen or
// minimal platform) the program writes the title and text to stderr and
// answers the default at once, so nothing waits on a window no one can see.
// In test mode (ELD_UIHELPER_RECORD names a file and ELD_UIHELPER_SPAWN=1)
// it builds the real window on the offscreen platform, appends what the
// window shows to the record as one JSON line, and presses the button named
// by ELD_UIHELPER_PRESS in code; a status window says "shown" on standard
// output once it is built.
//
// Exit status: 0, or 2 for a bad command line.

#include "platform/UiHelper.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDialog>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace {

// The mode word and the "--name value" pairs of the command line, keyed by the name without its
// dashes.
struct Options {
    std::string mode;
    std::map<std::string, std::string> values;
};

// argv[1] is the mode, and the rest must come in pairs of "--name value". An odd count, or a name
// without "--", fails. For "msgbox --title T --buttons yesno" the mode is "msgbox" and the values
// are title=T and buttons=yesno. A name given twice keeps its last value.
[[nodiscard]] bool ParseOptions(int argc, char** argv, Options& options)
{
    if (argc < 2)
        return false;
    options.mode = argv[1];
    for (int i = 2; i < argc; i += 2) {
        if (i + 1 >= argc || std::strncmp(argv[i], "--", 2) != 0)
            return false;
        // argv[i] + 2 drops the two dashes, so "--title" is stored as "title".
        options.values[argv[i] + 2] = argv[i + 1];
    }
    return true;
}

// Returns the option's value, or the fallback when the option was not given. A value that was
// given but is empty comes back empty and is not replaced by the fallback.
std::string Value(const Options& options, const char* name, const char* fallback = "")
{
    const auto it = options.values.find(name);
    return it == options.values.end() ? fallback : it->second;
}

// An environment variable set to the empty string counts as unset here.
bool IsSet(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

// Test mode needs both a record file and ELD_UIHELPER_SPAWN equal to exactly "1", so "true" or
// "01" do not count.
bool InTestMode()
{
    const char* spawn = std::getenv("ELD_UIHELPER_SPAWN");
    return IsSet("ELD_UIHELPER_RECORD") && spawn && std::strcmp(spawn, "1") == 0;
}

// With no DISPLAY and no WAYLAND_DISPLAY there is no screen. Otherwise a QT_QPA_PLATFORM that
// starts with "offscreen" or "minimal" also means none, because only the prefix is compared.
bool HasScreen()
{
    if (!IsSet("DISPLAY") && !IsSet("WAYLAND_DISPLAY"))
        return false;
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    return !platform ||
        (std::strncmp(platform, "offscreen", 9) != 0 && std::strncmp(platform, "minimal", 7) != 0);
}

// Each call opens the record anew in append mode, writes one compact JSON object and a newline,
// and closes it. The record read after the program ends therefore holds one line per event, in the
// order they happened. If the file cannot be opened, the event is dropped without a word.
void Record(const QJsonObject& line)
{
    FILE* f = std::fopen(std::getenv("ELD_UIHELPER_RECORD"), "ab");
    if (!f)
        return;
    const QByteArray text = QJsonDocument(line).toJson(QJsonDocument::Compact) + "\n";
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), f);
    std::fclose(f);
}

struct ButtonName {
    QMessageBox::StandardButton button;
    const char* name;
};
// The order here is the order in which ButtonNamesOf lists a box's buttons, and the order in which
// test mode looks for the button to press.
constexpr ButtonName kButtons[] = {
    {QMessageBox::Ok, "ok"},
    {QMessageBox::Cancel, "cancel"},
    {QMessageBox::Yes, "yes"},
    {QMessageBox::No, "no"},
    {QMessageBox::Retry, "retry"},
};

struct ButtonSet {
    const char* name;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton first;
};
// Each --buttons name, the buttons it shows, and the button that is the default and is answered
// when none was pressed.
const ButtonSet kButtonSets[] = {
    {"ok", QMessageBox::Ok, QMessageBox::Ok},
    {"okcancel", QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok},
    {"yesno", QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes},
    {"yesnocancel", QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes},
    {"retrycancel", QMessageBox::Retry | QMessageBox::Cancel, QMessageBox::Retry},
};

struct IconName {
    QMessageBox::Icon icon;
    const char* name;
};
constexpr IconName kIcons[] = {
    {QMessageBox::NoIcon, "none"},
    {QMessageBox::Information, "information"},
    {QMessageBox::Warning, "warning"},
    {QMessageBox::Critical, "error"},
    {QMessageBox::Question, "question"},
};

// An unknown --buttons name falls back to the first set, a single OK.
const ButtonSet& FindButtonSet(const std::string& name)
{
    for (const ButtonSet& set : kButtonSets) {
        if (name == set.name)
            return set;
    }
    return kButtonSets[0];
}

// Returns the empty string for a button not in kButtons, such as NoButton.
const char* ButtonNameOf(QMessageBox::StandardButton button)
{
    for (const ButtonName& entry : kButtons) {
        if (entry.button == button)
            return entry.name;
    }
    return "";
}

// The buttons a box really has, by name, in the order of kButtons.
QString ButtonNamesOf(const QMessageBox& box)
{
    QStringList names;
    // For the yesnocancel set this yields "cancel,yes,no", following kButtons rather than the
    // order on screen.
    for (const ButtonName& entry : kButtons) {
        if (box.button(entry.button))
            names << QString::fromLatin1(entry.name);
    }
    return names.join(QLatin1Char(','));
}

int RunMessageBox(const Options& options)
{
    const ButtonSet& set = FindButtonSet(Value(options, "buttons", "ok"));
    const std::string title = Value(options, "title");
    const std::string text = Value(options, "text");
    // Without a screen, and outside test mode, the box is never built: the title and text go to
    // stderr and the default button's name is the answer. This returns before any widget is made,
    // which matters because main makes no QApplication on this path.
    if (!InTestMode() && !HasScreen()) {
        std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
        std::printf("%s\n", ButtonNameOf(set.first));
        return 0;
    }
    QMessageBox box;
    box.setWindowTitle(QString::fromStdString(title));
    box.setText(QString::fromStdString(text));
    const std::string iconName = Value(options, "icon", "none");
    // An unknown icon name matches no entry and leaves the box with its default icon.
    for (const IconName& entry : kIcons) {
        if (iconName == entry.name)
            box.setIcon(entry.icon);
    }
    box.setStandardButtons(set.buttons);
    box.setDefaultButton(set.first);

    QMessageBox::StandardButton pressed = QMessageBox::NoButton;
    if (InTestMode()) {
        // Uses show rather than exec, so the test flow does not block. processEvents lets the box
        // lay itself out before its state is read.
        box.show();
        QCoreApplication::processEvents();
        const char* wanted = std::getenv("ELD_UIHELPER_PRESS");
        for (const ButtonName& entry : kButtons) {
            QAbstractButton* button = box.button(entry.button);
            // Clicking a button of a shown box makes it the clicked button. A PRESS name the box
            // has no button for clicks nothing, and the answer becomes the default.
            if (button && wanted && std::strcmp(wanted, entry.name) == 0)
                button->click();
        }
        pressed = box.standardButton(box.clickedButton());
        QString icon;
        for (const IconName& entry : kIcons) {
            if (box.icon() == entry.icon)
                icon = QString::fromLatin1(entry.name);
        }
        // "visible" counts a pressed box as shown, because clicking a button hides the box again
        // before this is read.
        Record(QJsonObject{
            {"mode", "msgbox"},
            {"by", "uihelper"},
            {"title", box.windowTitle()},
            {"text", box.text()},
            {"icon", icon},
            {"buttons", ButtonNamesOf(box)},
            {"visible", box.isVisible() || pressed != QMessageBox::NoButton},
            {"answer",
                QString::fromLatin1(ButtonNameOf(pressed == QMessageBox::NoButton ? set.first : pressed))},
        });
    } else {
        box.exec();
        pressed = box.standardButton(box.clickedButton());
    }
    // When no standard button ended the box, the default's name is printed, so the caller always
    // reads one name.
    std::printf("%s\n", ButtonNameOf(pressed == QMessageBox::NoButton ? set.first : pressed));
    return 0;
}

int RunStatus(const Options& options, int stopFd)
{
    const std::string text = Value(options, "text");
    // Without a screen, the text goes to stderr and read then blocks on the signalfd until a
    // SIGTERM is queued.
    if (!InTestMode() && !HasScreen()) {
        std::fprintf(stderr, "%s\n", text.c_str());
        // Still "shown" until the caller ends it, as the window would be.
        signalfd_siginfo info;
        [[maybe_unused]] const ssize_t n = read(stopFd, &info, sizeof info);
        return 0;
    }
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("Renewer"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* label = new QLabel(QString::fromStdString(text), &dialog);
    layout->addWidget(label);
    // The signalfd becomes readable when SIGTERM arrives, and the notifier turns that into an
    // event of the dialog's loop.
    QSocketNotifier stop(stopFd, QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, &dialog, [&dialog, stopFd] {
        signalfd_siginfo info;
        // Reading the queued signal empties the signalfd. Left unread, the signalfd would stay
        // readable and the notifier would keep firing.
        [[maybe_unused]] const ssize_t n = read(stopFd, &info, sizeof info);
        dialog.done(0);
    });
    dialog.show();
    // Lets the window be built and mapped before its visibility is recorded and "shown" is sent.
    QCoreApplication::processEvents();
    if (InTestMode()) {
        Record(QJsonObject{
            {"mode", "status"},
            {"by", "uihelper"},
            {"event", "open"},
            {"text", label->text()},
            {"visible", dialog.isVisible()},
        });
        // The flush matters because standard output to a pipe is buffered. Without it the caller
        // could wait for "shown" forever.
        std::printf("shown\n");
        std::fflush(stdout);
    }
    // If SIGTERM already ended the dialog during processEvents, exec is skipped, so the program
    // does not wait for a second signal.
    if (dialog.isVisible())
        dialog.exec();
    if (InTestMode())
        Record(QJsonObject{{"mode", "status"}, {"by", "uihelper"}, {"event", "close"}});
    return 0;
}

// ---- the crash dialog -------------------------------------------------------

std::vector<std::string> SplitList(const std::string& text, char separator)
{
    // Splits at every separator and keeps empty items; the empty text gives no items.
    // "80=1,,101=0" gives "80=1", "" and "101=0". "a," gives "a" and "", because start may equal
    // the length once more after a trailing separator.
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos)
            end = text.size();
        items.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

void SendLine(const std::string& line)
{
    // Each protocol line is flushed at once, because the caller waits for it on a pipe.
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Blocks for the caller's next line on standard input; false at its end.
[[nodiscard]] bool ReadCallerLine(std::string& line)
{
    // Reads one byte at a time up to the newline, which is dropped. A last line with no newline is
    // left in line but still reported as false, as is a read error.
    line.clear();
    for (int c; (c = std::fgetc(stdin)) != EOF;) {
        if (c == '\n')
            return true;
        line += static_cast<char>(c);
    }
    return false;
}

// Sends a MAIL request and reads the caller's "MAILED 0|1 <text>": whether
// the mail was handed over, and the text to show.
[[nodiscard]] bool AskCallerToMail(const std::string& request, std::string& text)
{
    SendLine(request);
    std::string answer;
    // The answer must start with "MAILED ". For "MAILED 1 Handed over", the digit is at index 7
    // and the text starts at index 9.
    const bool got = ReadCallerLine(answer) && answer.rfind("MAILED ", 0) == 0;
    // "MAILED 1" with no text is a success shown as "no answer". Any other line, or the end of
    // input, is a failure shown with that same text.
    text = got && answer.size() > 9 ? platform::UnescapeProtocolLine(answer.substr(9)) : "no answer";
    // got is checked first, so compare only runs on an answer that has at least the seven
    // characters of "MAILED ".
    return got && answer.compare(7, 1, "1") == 0;
}

// The instructions shown above the description box in the mail dialog.
const char* const kMailPrompt =
    "In the following box, please describe what you were doing when the game crashed. Examples are \"My "
    "character was performing such-and-such maneuver\" or \"I had just been killed by an orc.\" Please be as "
    "specific as possible. If you don't remember what you were doing when it crashed, that's okay; just "
    "leave "
    "this box blank. Press the \"Send E-mail\" button when you are ready to send the e-mail to Corvane.";

// A dialog that only its buttons end: Escape and the window's Close do nothing.
class ButtonsOnlyDialog : public QDialog {
public:
    using QDialog::QDialog;
    // Escape calls reject, which does nothing here. done still ends the dialog, so only the button
    // handlers can end it.
    void reject() override { }

protected:
    // Ignoring the close event keeps the window open even when its title bar offers a close
    // button.
    void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

class CrashDialog {
public:
    // Builds a warning icon beside the message, a read-only box holding the whole report file, and
    // a row of buttons from --buttons. --close only decides whether the title bar shows a close
    // button; the window ignores a close either way.
    explicit CrashDialog(const Options& options) : m_dialog(nullptr)
    {
        const bool closeEnabled = Value(options, "close", "1") == "1";
        Qt::WindowFlags flags = Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint |
            Qt::WindowMinimizeButtonHint | Qt::CustomizeWindowHint | Qt::WindowSystemMenuHint;
        if (closeEnabled)
            flags |= Qt::WindowCloseButtonHint;
        m_dialog.setWindowFlags(flags);
        m_dialog.setWindowTitle(QString::fromStdString(Value(options, "title")));
        m_title = Value(options, "title");
        m_closeEnabled = closeEnabled;
        m_showProgress = Value(options, "progress", "1") == "1";
        auto* layout = new QVBoxLayout(&m_dialog);
        auto* top = new QHBoxLayout;
        auto* icon = new QLabel(&m_dialog);
        icon->setPixmap(m_dialog.style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
        top->addWidget(icon, 0, Qt::AlignTop);
        m_message = new QLabel(QString::fromStdString(Value(options, "message")), &m_dialog);
        top->addWidget(m_message, 1);
        layout->addLayout(top);
        // A report file that cannot be opened leaves the box empty instead of failing.
        FILE* f = std::fopen(Value(options, "report").c_str(), "rb");
        std::string report;
        if (f) {
            char buffer[4096];
            for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
                report.append(buffer, n);
            std::fclose(f);
        }
        m_report = QString::fromStdString(report);
        m_box = new QPlainTextEdit(m_report, &m_dialog);
        m_box->setReadOnly(true);
        m_box->setMinimumSize(640, 320);
        layout->addWidget(m_box, 1);
        auto* row = new QHBoxLayout;
        // Each item is "id=1" or "id=0", and atoi reads the id up to the "=", so "101=0" gives id
        // 101, shown but disabled. An item without "=0" at its end, such as "80", is enabled. An
        // id that CrashButtonText has no text for is skipped.
        for (const std::string& item : SplitList(Value(options, "buttons"), ',')) {
            const int id = std::atoi(item.c_str());
            const char* text = platform::CrashButtonText(id);
            if (!*text)
                continue;
            auto* button = new QPushButton(QString::fromUtf8(text), &m_dialog);
            // The button is not auto-default, so a focused button does not become the one Enter
            // presses.
            button->setAutoDefault(false);
            button->setEnabled(item.size() < 2 || item.substr(item.size() - 2) != "=0");
            QObject::connect(button, &QPushButton::clicked, [this, id] { Pressed(id); });
            m_buttons.emplace_back(id, button);
            row->addWidget(button);
        }
        layout->addLayout(row);
    }

    // Shows the dialog. In test mode it also records what the dialog shows and plays the scripted
    // answers. exec then runs until a handler calls done. The caller gets the answer from the
    // RESULT line that End sends, so Run itself always returns 0.
    int Run()
    {
        m_dialog.show();
        QCoreApplication::processEvents();
        if (InTestMode()) {
            QJsonArray buttons;
            for (const auto& [id, button] : m_buttons) {
                buttons.append(
                    QJsonObject{{"id", id}, {"text", button->text()}, {"enabled", button->isEnabled()}});
            }
            Record(QJsonObject{{"mode", "crash"}, {"by", "uihelper"}, {"event", "open"},
                {"title", m_dialog.windowTitle()}, {"message", m_message->text()},
                {"report", m_box->toPlainText()}, {"buttons", buttons}, {"close", m_closeEnabled},
                {"topmost", bool(m_dialog.windowFlags() & Qt::WindowStaysOnTopHint)}});
            const char* press = std::getenv("ELD_UIHELPER_PRESS");
            m_script = SplitList(press ? press : "", ',');
            // Queued with a zero timeout, so the first answer is played from inside exec's loop
            // once the dialog is running.
            QTimer::singleShot(0, [this] { PlayNext(); });
        }
        m_dialog.exec();
        return 0;
    }

private:
    // A linear search over the buttons made. Returns nullptr for an id that was not given or had
    // no text.
    QPushButton* Button(int id) const
    {
        for (const auto& [buttonId, button] : m_buttons) {
            if (buttonId == id)
                return button;
        }
        return nullptr;
    }

    // The modifier keys held now; in test mode the scripted ones.
    Qt::KeyboardModifiers Modifiers() const
    {
        return InTestMode() ? m_testModifiers : QGuiApplication::queryKeyboardModifiers();
    }

    // Tells the caller the result and which modifiers were held, then ends the dialog. With Shift
    // held and result 101, the line is "RESULT 101 1 0 0": Shift, Control and Alt, in that order.
    void End(int result)
    {
        const Qt::KeyboardModifiers held = Modifiers();
        SendLine("RESULT " + std::to_string(result) + " " + ((held & Qt::ShiftModifier) ? "1" : "0") + " " +
            ((held & Qt::ControlModifier) ? "1" : "0") + " " + ((held & Qt::AltModifier) ? "1" : "0"));
        m_dialog.done(result);
    }

    // In test mode the message is recorded as the given event instead of being shown, so no modal
    // box waits for a press.
    void Inform(QMessageBox::Icon icon, const QString& title, const QString& text, const char* event)
    {
        if (InTestMode()) {
            Record(QJsonObject{
                {"mode", "crash"}, {"by", "uihelper"}, {"event", event}, {"title", title}, {"text", text}});
            return;
        }
        QMessageBox box(icon, title, text, QMessageBox::Ok, &m_dialog);
        box.exec();
    }

    // Copy, Mail and SaveDump keep the dialog open. Every other id, the quit id included, ends it
    // through End.
    void Pressed(int id)
    {
        switch (id) {
        case platform::kCrashQuit: End(platform::kCrashSendMail); break;
        case platform::kCrashCopy: Copy(); break;
        case platform::kCrashSendMail: Mail(); break;
        case platform::kCrashSaveDump: SaveDump(); break;
        default: End(id); break;
        }
    }

    // Copies the report as it was read at start. Both outcomes are recorded as the event "copy".
    void Copy()
    {
        QClipboard* clipboard = QGuiApplication::clipboard();
        const QString text = m_report;
        if (clipboard) {
            clipboard->setText(text);
            Inform(QMessageBox::Information, QStringLiteral("Clipboard Copy Complete"),
                QStringLiteral("Report was copied to the clipboard"), "copy");
        } else {
            Inform(QMessageBox::Warning, QStringLiteral("Clipboard Copy Failed"),
                QStringLiteral("Could not write to clipboard"), "copy");
        }
    }

    void Mail()
    {
        // A modal child whose Send and Cancel buttons end it with kCrashSendMail or kCrashIgnore.
        // Only Send goes on to ask the caller.
        QDialog mail(&m_dialog);
        mail.setWindowTitle(QStringLiteral("Send E-mail Crash Report"));
        auto* layout = new QVBoxLayout(&mail);
        auto* top = new QHBoxLayout;
        auto* icon = new QLabel(&mail);
        icon->setPixmap(mail.style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(32, 32));
        top->addWidget(icon, 0, Qt::AlignTop);
        auto* prompt = new QLabel(QString::fromUtf8(kMailPrompt), &mail);
        prompt->setWordWrap(true);
        top->addWidget(prompt, 1);
        layout->addLayout(top);
        auto* description = new QPlainTextEdit(&mail);
        layout->addWidget(description);
        auto* row = new QHBoxLayout;
        auto* send = new QPushButton(QStringLiteral("Send E-mail"), &mail);
        auto* cancel = new QPushButton(QStringLiteral("Cancel"), &mail);
        row->addWidget(send);
        row->addWidget(cancel);
        layout->addLayout(row);
        QObject::connect(
            send, &QPushButton::clicked, &mail, [&mail] { mail.done(platform::kCrashSendMail); });
        QObject::connect(
            cancel, &QPushButton::clicked, &mail, [&mail] { mail.done(platform::kCrashIgnore); });
        int result = 0;
        // In test mode the dialog is shown without exec and Send is clicked in code. done sets the
        // result, which is then read back, so the scripted text is always sent.
        if (InTestMode()) {
            mail.show();
            description->setPlainText(m_mailText);
            send->click();
            result = mail.result();
        } else {
            result = mail.exec();
        }
        if (result != platform::kCrashSendMail)
            return;
        std::string text;
        // The description is cut to its first 4095 UTF-16 characters and escaped, so it fits on
        // one protocol line.
        const bool sent = AskCallerToMail(
            "MAIL " + platform::EscapeProtocolLine(description->toPlainText().left(4095).toStdString()),
            text);
        if (sent) {
            Inform(QMessageBox::Information, QStringLiteral("E-mail Successfully Sent"),
                QString::fromStdString(text), "mailed");
            // After a mail is handed over, the Send E-mail button is disabled, so a report is
            // mailed at most once, and focus moves to Copy.
            if (QPushButton* button = Button(platform::kCrashSendMail))
                button->setEnabled(false);
            if (QPushButton* copy = Button(platform::kCrashCopy))
                copy->setFocus();
        } else {
            Inform(QMessageBox::Warning, QStringLiteral("Couldn't Send E-mail Report"),
                QString::fromStdString(text), "mailed");
        }
    }

    // Chooses a path and a dump kind, asks the caller for the dump with a DUMP line, and follows
    // the caller's PROGRESS lines until DONE.
    void SaveDump()
    {
        std::string path;
        bool full = true;
        if (InTestMode()) {
            path = m_dumpPath;
            full = m_dumpFull;
        } else {
            // The default file name comes from the title up to " (pid ". For "/opt/game.bin (pid
            // 42)", completeBaseName gives "game", so the dialog suggests game.mdmp in the current
            // folder. A title without " (pid " is used whole.
            QString program = QString::fromStdString(m_title.substr(0, m_title.find(" (pid ")));
            program = QFileInfo(program).completeBaseName() + QStringLiteral(".mdmp");
            QFileDialog files(&m_dialog, QString(), QDir::current().filePath(program));
            files.setAcceptMode(QFileDialog::AcceptSave);
            files.setFileMode(QFileDialog::AnyFile);
            const QString fullFilter = QStringLiteral("Full Memory Dump (large) (*.mdmp)");
            files.setNameFilters({fullFilter, QStringLiteral("Mini Memory Dump (*.mdmp)")});
            files.selectNameFilter(fullFilter);
            // Setting DontConfirmOverwrite to false keeps the question before an existing file is
            // replaced.
            files.setOption(QFileDialog::DontConfirmOverwrite, false);
            files.setOption(QFileDialog::ReadOnly, false);
            if (files.exec() != QDialog::Accepted || files.selectedFiles().isEmpty())
                return;
            const QString chosen = files.selectedFiles().first();
            // A chosen path in a folder that does not exist ends the save without asking the
            // caller.
            if (!QFileInfo(chosen).dir().exists())
                return;
            path = chosen.toStdString();
            // The filter the user leaves selected decides the kind: a full dump for the full
            // filter, a mini dump otherwise.
            full = files.selectedNameFilter() == fullFilter;
        }
        if (!m_showProgress) {
            DumpWithoutProgress(full, path);
            return;
        }
        QDialog progress(&m_dialog);
        progress.setWindowTitle(QStringLiteral("Dump creation progress"));
        auto* layout = new QVBoxLayout(&progress);
        auto* log = new QPlainTextEdit(&progress);
        log->setReadOnly(true);
        layout->addWidget(log);
        auto* row = new QHBoxLayout;
        auto* ok = new QPushButton(QStringLiteral("&OK"), &progress);
        auto* cancel = new QPushButton(QStringLiteral("&Cancel"), &progress);
        ok->setEnabled(false);
        row->addWidget(ok);
        row->addWidget(cancel);
        layout->addLayout(row);
        bool running = true;
        bool cancelSent = false;
        // Sends CANCEL at most once, and only while the caller is still dumping. Cancel, Escape
        // and the window's close all go through it.
        auto cancelDump = [&] {
            if (running && !cancelSent) {
                cancelSent = true;
                SendLine("CANCEL");
            }
        };
        QObject::connect(cancel, &QPushButton::clicked, &progress, [&] {
            cancelDump();
            progress.hide();
        });
        QObject::connect(ok, &QPushButton::clicked, &progress, [&] { progress.hide(); });
        QObject::connect(&progress, &QDialog::rejected, &progress, [&] { cancelDump(); });
        // Shown, not exec'd. This method reads the caller's lines itself and lets the dialog's
        // events run between them.
        progress.show();
        SendLine(std::string("DUMP ") + (full ? "full " : "mini ") + platform::EscapeProtocolLine(path));
        size_t lines = 0;
        std::string line;
        std::string outcome;
        // Blocks on each line. Lines that are neither PROGRESS nor DONE are skipped, and the end
        // of input stops the loop with an empty outcome.
        while (ReadCallerLine(line)) {
            if (line.rfind("PROGRESS ", 0) == 0) {
                log->appendPlainText(
                    QString::fromStdString(platform::UnescapeProtocolLine(line.substr(9))).trimmed());
                ++lines;
                // Test mode clicks Cancel after the m_cancelAfter-th progress line; 0 never
                // cancels.
                if (InTestMode() && m_cancelAfter != 0 && lines == m_cancelAfter)
                    cancel->click();
            } else if (line.rfind("DONE ", 0) == 0) {
                outcome = platform::UnescapeProtocolLine(line.substr(5));
                log->appendPlainText(QString::fromStdString(outcome).trimmed());
                break;
            }
            // Pending clicks such as Cancel are handled between lines; while ReadCallerLine waits,
            // the window gets no events.
            QCoreApplication::processEvents();
        }
        // Once the dump has ended, Cancel can no longer send anything, and OK becomes the way to
        // close the log.
        running = false;
        cancel->setEnabled(false);
        ok->setEnabled(true);
        if (InTestMode()) {
            Record(QJsonObject{{"mode", "crash"}, {"by", "uihelper"}, {"event", "dump-done"},
                {"title", progress.windowTitle()}, {"outcome", QString::fromStdString(outcome)},
                {"lines", static_cast<int>(lines)}, {"cancelSent", cancelSent},
                {"okEnabled", ok->isEnabled()}, {"cancelEnabled", cancel->isEnabled()}});
            return;
        }
        // If Cancel or a close already hid the log, nothing waits here. Otherwise the log stays
        // until OK or a close, and a close now sends nothing because running is false.
        if (progress.isVisible())
            progress.exec();
    }

    // No progress dialog: the caller prints the lines and the outcome; the
    // crash dialog waits for the end of the dump.
    void DumpWithoutProgress(bool full, const std::string& path)
    {
        // Uses the same protocol as SaveDump, but progress lines are only counted, never shown.
        SendLine(std::string("DUMP ") + (full ? "full " : "mini ") + platform::EscapeProtocolLine(path));
        std::string line;
        std::string outcome;
        size_t lines = 0;
        while (ReadCallerLine(line)) {
            if (line.rfind("PROGRESS ", 0) == 0) {
                ++lines;
            } else if (line.rfind("DONE ", 0) == 0) {
                outcome = platform::UnescapeProtocolLine(line.substr(5));
                break;
            }
        }
        if (InTestMode()) {
            Record(QJsonObject{{"mode", "crash"}, {"by", "uihelper"}, {"event", "dump-done"},
                {"progressDialog", false}, {"outcome", QString::fromStdString(outcome)},
                {"lines", static_cast<int>(lines)}});
        }
    }

    // Test mode: the next scripted answer, pressed in code.
    void PlayNext()
    {
        // An exhausted script ends the dialog with 0 and sends no RESULT line, so a test that
        // gives too few answers does not hang.
        if (m_next >= m_script.size()) {
            Record(QJsonObject{{"mode", "crash"}, {"by", "uihelper"}, {"event", "no-answer"}});
            m_dialog.done(0);
            return;
        }
        const std::string answer = m_script[m_next++];
        const platform::CrashScriptAnswer scripted = platform::ParseCrashScriptAnswer(answer);
        const int id = scripted.button;
        // The answer's modifiers, mail text and dump settings are stored before the click, because
        // the handlers it triggers read them from these fields.
        m_testModifiers = Qt::NoModifier;
        if (scripted.shift)
            m_testModifiers |= Qt::ShiftModifier;
        if (scripted.ctrl)
            m_testModifiers |= Qt::ControlModifier;
        if (scripted.alt)
            m_testModifiers |= Qt::AltModifier;
        m_mailText = QString::fromStdString(scripted.text);
        m_dumpFull = scripted.full;
        m_dumpPath = scripted.path;
        m_cancelAfter = scripted.cancelAfter;
        QPushButton* button = Button(id);
        // A button that is absent or disabled is refused, as a user could not press it, and the
        // dialog ends.
        const bool enabled = button && button->isEnabled();
        Record(QJsonObject{{"mode", "crash"}, {"by", "uihelper"}, {"event", enabled ? "press" : "refused"},
            {"answer", QString::fromStdString(answer)}});
        if (!enabled) {
            m_dialog.done(0);
            return;
        }
        button->click();
        // Only answers that leave the dialog open, such as Copy, Mail or a save, lead on to the
        // next answer. End hides the dialog and stops the chain.
        if (m_dialog.isVisible())
            QTimer::singleShot(0, [this] { PlayNext(); });
    }

    // m_dialog is a member, so every widget parented to it is destroyed with the CrashDialog.
    ButtonsOnlyDialog m_dialog;
    QLabel* m_message = nullptr;
    QPlainTextEdit* m_box = nullptr;
    QString m_report;
    std::string m_title;
    bool m_closeEnabled = true;
    // The buttons made, in --buttons order, with their ids. Test mode reports and presses them
    // through this list.
    std::vector<std::pair<int, QPushButton*>> m_buttons;
    std::vector<std::string> m_script;
    // Index into m_script of the next answer to play.
    size_t m_next = 0;
    Qt::KeyboardModifiers m_testModifiers = Qt::NoModifier;
    QString m_mailText;
    std::string m_dumpPath;
    bool m_dumpFull = true;
    bool m_showProgress = true;
    // The progress line after which test mode clicks Cancel; 0 means never.
    size_t m_cancelAfter = 0;
};

int RunCrash(const Options& options)
{
    CrashDialog dialog(options);
    return dialog.Run();
}

// ---- the generic dialog -----------------------------------------------------

int RunGeneric(const Options& options)
{
    // Buttons come one per line in --buttons, and only the first ten are shown. --cancel names the
    // button that Escape or a close clicks; the default -1, or any index out of range, makes them
    // do nothing.
    const std::vector<std::string> texts = SplitList(Value(options, "buttons"), '\n');
    const int cancelIndex = std::atoi(Value(options, "cancel", "-1").c_str());
    const int timeoutMs = std::atoi(Value(options, "timeout", "0").c_str());
    int pressed = -1;
    bool timedOut = false;

    // onCancel replaces the usual rejection, so Escape or a close acts as the --cancel button and
    // does nothing else.
    class GenericDialog : public QDialog {
    public:
        std::function<void()> onCancel;
        void reject() override
        {
            if (onCancel)
                onCancel();
        }
    } dialog;
    dialog.setWindowFlags(dialog.windowFlags() | Qt::WindowStaysOnTopHint);
    dialog.setWindowTitle(QString::fromStdString(Value(options, "title")));
    auto* layout = new QVBoxLayout(&dialog);
    auto* top = new QHBoxLayout;
    auto* icon = new QLabel(&dialog);
    icon->setPixmap(dialog.style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
    top->addWidget(icon, 0, Qt::AlignTop);
    auto* message = new QPlainTextEdit(QString::fromStdString(Value(options, "message")), &dialog);
    message->setReadOnly(true);
    top->addWidget(message, 1);
    layout->addLayout(top);
    auto* row = new QHBoxLayout;
    std::vector<QPushButton*> buttons;
    bool mailed = false;
    QPushButton* mail = nullptr;
    if (Value(options, "mail") == "1") {
        mail = new QPushButton(QStringLiteral("Send E-mail"), &dialog);
        row->addWidget(mail);
    }
    for (size_t i = 0; i < texts.size() && i < 10; ++i) {
        auto* button = new QPushButton(QString::fromStdString(texts[i]), &dialog);
        const int index = static_cast<int>(i);
        // Button i stores its index and ends the dialog; pressing the third button sets pressed to
        // 2.
        QObject::connect(button, &QPushButton::clicked, &dialog, [&, index] {
            pressed = index;
            dialog.done(101 + index);
        });
        row->addWidget(button);
        buttons.push_back(button);
    }
    // The default button is Send E-mail when it is offered, and the first button otherwise.
    if (mail)
        mail->setDefault(true);
    else if (!buttons.empty())
        buttons.front()->setDefault(true);
    layout->addLayout(row);
    if (mail) {
        // The caller hands the mail over and says how it went.
        QObject::connect(mail, &QPushButton::clicked, &dialog, [&] {
            std::string answered;
            // Unlike the crash dialog's mail, this request is the bare word "MAIL" with no
            // description.
            const bool sent = AskCallerToMail("MAIL", answered);
            const QString text = QString::fromStdString(answered);
            const QString title = sent ? QStringLiteral("E-mail Successfully Sent")
                                       : QStringLiteral("Couldn't Send E-mail Report");
            if (InTestMode()) {
                Record(QJsonObject{{"mode", "generic"}, {"by", "uihelper"}, {"event", "mailed"},
                    {"answer", QStringLiteral("mail")}, {"title", title}, {"text", text}});
            } else {
                QMessageBox box(sent ? QMessageBox::Information : QMessageBox::Warning, title, text,
                    QMessageBox::Ok, &dialog);
                box.exec();
            }
            // A handed-over mail disables Send E-mail, so it is sent at most once, and the dialog
            // stays open for a button press.
            if (sent) {
                mailed = true;
                mail->setEnabled(false);
                if (!buttons.empty())
                    buttons.front()->setFocus();
            }
        });
    }
    dialog.onCancel = [&] {
        if (cancelIndex >= 0 && cancelIndex < static_cast<int>(buttons.size()))
            buttons[static_cast<size_t>(cancelIndex)]->click();
    };
    // When the timer runs out, timedOut is set and the dialog ends with pressed still -1. This
    // prints "-1 0 1" when no mail went out.
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &dialog, [&] {
        timedOut = true;
        dialog.done(0);
    });
    // A timeout of 0 or less, or text that atoi reads as 0, leaves the dialog open with no time
    // limit.
    if (timeoutMs > 0)
        timer.start(timeoutMs);
    if (InTestMode()) {
        dialog.show();
        QCoreApplication::processEvents();
        const char* press = std::getenv("ELD_UIHELPER_PRESS");
        const std::vector<std::string> script = SplitList(press ? press : "", ',');
        size_t next = 0;
        // "mail" presses Send E-mail (recorded as its own answer); the next
        // answer ends the dialog.
        while (next < script.size() && script[next] == "mail" && mail && mail->isEnabled()) {
            mail->click();
            ++next;
        }
        const std::string answer = next < script.size() ? script[next] : std::string();
        // "timeout" fires the timer at once, but only when a timeout was given. An answer of
        // digits only clicks that button if it exists. Anything else presses nothing, and pressed
        // stays -1.
        if (answer == "timeout" && timeoutMs > 0) {
            timer.stop();
            Q_EMIT timer.timeout({});
        } else if (!answer.empty() && answer.find_first_not_of("0123456789") == std::string::npos) {
            const size_t index = std::strtoul(answer.c_str(), nullptr, 10);
            if (index < buttons.size())
                buttons[index]->click();
        }
        QJsonArray list;
        for (QPushButton* button : buttons)
            list.append(button->text());
        // "default" follows the choice made above: Send E-mail if offered, else the first button's
        // text, else empty.
        Record(QJsonObject{{"mode", "generic"}, {"by", "uihelper"}, {"title", dialog.windowTitle()},
            {"message", message->toPlainText()}, {"buttons", list}, {"timeout", timeoutMs},
            {"answer", QString::fromStdString(answer)}, {"pressed", pressed}, {"timedOut", timedOut},
            {"mail", mail != nullptr}, {"mailed", mailed},
            {"default",
                mail                  ? mail->text()
                    : buttons.empty() ? QString()
                                      : buttons.front()->text()}});
    } else {
        dialog.exec();
    }
    // The caller's answer; mailing and then pressing the second button prints "1 1 0".
    std::printf("%d %d %d\n", pressed, mailed ? 1 : 0, timedOut ? 1 : 0);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // The dialog never outlives its caller: the caller's end ends it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent id of 1 is taken to mean the caller ended before the prctl above, so the death
    // signal will never come. The program then exits without showing anything.
    if (getppid() == 1)
        return 0;
    Options options;
    const bool parsed = ParseOptions(argc, argv, options);
    const bool knownMode = options.mode == "msgbox" || options.mode == "status" || options.mode == "crash" ||
        options.mode == "generic";
    if (!parsed || !knownMode) {
        std::fprintf(stderr,
            "usage: uihelper msgbox --title T --text X --icon I --buttons B\n"
            "       uihelper status --text X\n"
            "       uihelper crash --title T --message M --report FILE --buttons ID=0|1,... --close 0|1\n"
            "       uihelper generic --title T --message M --buttons LIST --timeout MS --cancel N\n");
        // A bad command line or an unknown mode gives 2, with the usage on stderr.
        return 2;
    }
    // A status window ends on SIGTERM, read as an event of its loop: block
    // the signal before Qt starts any thread, and read it from a signalfd.
    int stopFd = -1;
    if (options.mode == "status") {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        // Threads created later inherit this mask. SIGTERM, including the one the caller's death
        // sends, therefore never kills the process and is always read from the signalfd.
        sigprocmask(SIG_BLOCK, &set, nullptr);
        stopFd = signalfd(-1, &set, SFD_CLOEXEC);
        // Without the signalfd nothing could end the window, so the program exits with 2.
        if (stopFd < 0)
            return 2;
    }
    // Set before QApplication reads it, and with overwrite on, so any QT_QPA_PLATFORM from outside
    // is replaced.
    if (InTestMode())
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Without a screen and outside test mode, no QApplication is made. The crash dialog writes its
    // title and exits with no RESULT line, and the generic one answers "-1 0 0". The message box
    // and status window take their own paths for this case.
    if (!InTestMode() && !HasScreen()) {
        if (options.mode == "crash") {
            // No one to see it: no answer, and the caller reports elsewhere.
            std::fprintf(stderr, "%s\n", Value(options, "title").c_str());
            return 0;
        }
        if (options.mode == "generic") {
            std::fprintf(
                stderr, "%s: %s\n", Value(options, "title").c_str(), Value(options, "message").c_str());
            std::printf("-1 0 0\n");
            return 0;
        }
        return options.mode == "msgbox" ? RunMessageBox(options) : RunStatus(options, stopFd);
    }
    // QApplication exists only on the paths that build windows.
    QApplication app(argc, argv);
    if (options.mode == "crash")
        return RunCrash(options);
    if (options.mode == "generic")
        return RunGeneric(options);
    // Any mode that gets here and is not one of the other three is "status", because the
    // known-mode check lets only four through.
    return options.mode == "msgbox" ? RunMessageBox(options) : RunStatus(options, stopFd);
}
