// The dialog program: the message box and the status window of the
// deliverables that have no Qt of their own (platform/UiHelper.h is its
// client, which documents the modes and the test mode).
//
//     uihelper msgbox --title T --text X --icon error --buttons ok
//         prints the pressed button's name on standard output
//     uihelper status --text X
//         shows the text until SIGTERM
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

#include <QApplication>
#include <QDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QVBoxLayout>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

struct Options {
    std::string mode;
    std::map<std::string, std::string> values;
};

bool ParseOptions(int argc, char** argv, Options& options)
{
    if (argc < 2)
        return false;
    options.mode = argv[1];
    for (int i = 2; i < argc; i += 2) {
        if (i + 1 >= argc || std::strncmp(argv[i], "--", 2) != 0)
            return false;
        options.values[argv[i] + 2] = argv[i + 1];
    }
    return true;
}

std::string Value(const Options& options, const char* name, const char* fallback = "")
{
    const auto it = options.values.find(name);
    return it == options.values.end() ? fallback : it->second;
}

bool IsSet(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

bool InTestMode()
{
    const char* spawn = std::getenv("ELD_UIHELPER_SPAWN");
    return IsSet("ELD_UIHELPER_RECORD") && spawn && std::strcmp(spawn, "1") == 0;
}

bool HasScreen()
{
    if (!IsSet("DISPLAY") && !IsSet("WAYLAND_DISPLAY"))
        return false;
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    return !platform ||
        (std::strncmp(platform, "offscreen", 9) != 0 && std::strncmp(platform, "minimal", 7) != 0);
}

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

const ButtonSet& FindButtonSet(const std::string& name)
{
    for (const ButtonSet& set : kButtonSets) {
        if (name == set.name)
            return set;
    }
    return kButtonSets[0];
}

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
    if (!InTestMode() && !HasScreen()) {
        std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
        std::printf("%s\n", ButtonNameOf(set.first));
        return 0;
    }
    QMessageBox box;
    box.setWindowTitle(QString::fromStdString(title));
    box.setText(QString::fromStdString(text));
    const std::string iconName = Value(options, "icon", "none");
    for (const IconName& entry : kIcons) {
        if (iconName == entry.name)
            box.setIcon(entry.icon);
    }
    box.setStandardButtons(set.buttons);
    box.setDefaultButton(set.first);

    QMessageBox::StandardButton pressed = QMessageBox::NoButton;
    if (InTestMode()) {
        box.show();
        QCoreApplication::processEvents();
        const char* wanted = std::getenv("ELD_UIHELPER_PRESS");
        for (const ButtonName& entry : kButtons) {
            QAbstractButton* button = box.button(entry.button);
            if (button && wanted && std::strcmp(wanted, entry.name) == 0)
                button->click();
        }
        pressed = box.standardButton(box.clickedButton());
        QString icon;
        for (const IconName& entry : kIcons) {
            if (box.icon() == entry.icon)
                icon = QString::fromLatin1(entry.name);
        }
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
    std::printf("%s\n", ButtonNameOf(pressed == QMessageBox::NoButton ? set.first : pressed));
    return 0;
}

int RunStatus(const Options& options, int stopFd)
{
    const std::string text = Value(options, "text");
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
    QSocketNotifier stop(stopFd, QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, &dialog, [&dialog, stopFd] {
        signalfd_siginfo info;
        [[maybe_unused]] const ssize_t n = read(stopFd, &info, sizeof info);
        dialog.done(0);
    });
    dialog.show();
    QCoreApplication::processEvents();
    if (InTestMode()) {
        Record(QJsonObject{
            {"mode", "status"},
            {"by", "uihelper"},
            {"event", "open"},
            {"text", label->text()},
            {"visible", dialog.isVisible()},
        });
        std::printf("shown\n");
        std::fflush(stdout);
    }
    if (dialog.isVisible())
        dialog.exec();
    if (InTestMode())
        Record(QJsonObject{{"mode", "status"}, {"by", "uihelper"}, {"event", "close"}});
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // The dialog never outlives its caller: the caller's end ends it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1)
        return 0;
    Options options;
    if (!ParseOptions(argc, argv, options) || (options.mode != "msgbox" && options.mode != "status")) {
        std::fprintf(stderr,
            "usage: uihelper msgbox --title T --text X --icon I --buttons B\n"
            "       uihelper status --text X\n");
        return 2;
    }
    // A status window ends on SIGTERM, read as an event of its loop: block
    // the signal before Qt starts any thread, and read it from a signalfd.
    int stopFd = -1;
    if (options.mode == "status") {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        stopFd = signalfd(-1, &set, SFD_CLOEXEC);
        if (stopFd < 0)
            return 2;
    }
    if (InTestMode())
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!InTestMode() && !HasScreen())
        return options.mode == "msgbox" ? RunMessageBox(options) : RunStatus(options, stopFd);
    QApplication app(argc, argv);
    return options.mode == "msgbox" ? RunMessageBox(options) : RunStatus(options, stopFd);
}
