/*
 * Helpers shared across the launcher: a GUI-thread check, a failed-assertion path that warns the
 * player and ends the launcher, translation of result codes into player-facing text,
 * permission-driven self-elevation, the game data folder, and capped reads of regular files.
 * HResultToUserText checks the exact-code table first, then the code families the HTTP client
 * builds, then Windows-facility codes through Win32ErrorToText. Every elevation step goes through
 * one global set of hooks that SetElevationHooks can replace, with empty members filled from the
 * defaults. ReadRegularFile and ReadOwnRegularFile differ only in how the file is opened; both
 * share ReadOpenedFile for error reporting and reading.
 */
#include "core/LauncherUtils.h"

#include "core/Config.h"
#include "core/LauncherWindow.h"
#include "core/Prompter.h"
#include "corelib/PathFunctions.h"
#include "platform/Elevation.h"
#include "platform/FdIo.h"
#include "platform/Folders.h"
#include "platform/Win32Error.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include <unistd.h>

// Also true when no application object exists yet (or any more), so code run before the
// application is built counts as being on the GUI thread.
bool LauncherOnGuiThread()
{
    const QCoreApplication* application = QCoreApplication::instance();
    return application == nullptr || QThread::currentThread() == application->thread();
}

// Returns the condition itself so callers can write `if (!LauncherAssertCheck(...)) return;`. On
// failure the player only sees the generic "game is down" box, parented to the first top-level
// widget or to none. The real condition and method go to the log as a critical line.
bool LauncherAssertCheck(bool condition, const char* conditionText, const char* method)
{
    if (condition)
        return true;
    const QString text = QObject::tr("The game is currently down.");
    const QString title = QObject::tr("Error");
    QWidget* parent = QApplication::topLevelWidgets().value(0, nullptr);
    Prompter::Critical(parent, title, text, QMessageBox::Ok, QMessageBox::NoButton);
    qCritical() << "ASSERT " << conditionText << " IN: " << method;
    // A quit asked for before the event loop runs has no effect; the timer fires only once the
    // loop runs and quits it three seconds later, so a failure met at start-up still ends the
    // launcher.
    QCoreApplication::quit();
    if (QCoreApplication* app = QCoreApplication::instance())
        QTimer::singleShot(3000, app, SLOT(quit()));
    return false;
}

namespace {

// Eight columns of lowercase hex padded with spaces, not zeros: 0x80041001 gives "80041001", while
// 7 gives "       7".
QString HexCode(quint32 code)
{
    return QStringLiteral("%1").arg(code, 8, 16, QLatin1Char(' '));
}

// Pairs a code with the untranslated source text; QT_TRANSLATE_NOOP only marks the text for
// extraction, and QObject::tr translates it when it is looked up.
struct UserText {
    quint32 code;
    const char* text;
};

// Searched in order for an exact match, and the first match is returned. These entries win over
// the family rules in HResultToUserText, so 0x80043001 shows its own text rather than a
// transfer-error text.
const UserText kUserTexts[] = {
    {0x00041101u, QT_TRANSLATE_NOOP("QObject", "An asynchronous call is pending completion.")},
    {0x00041102u,
        QT_TRANSLATE_NOOP("QObject",
            "A graceful disconnection attempt failed to complete and the connection has been terminated.")},
    {0x00041103u,
        QT_TRANSLATE_NOOP("QObject",
            "The disconnection attempt is unnecessary as the component is not currently connected.")},
    {0x00042101u, QT_TRANSLATE_NOOP("QObject", "An asynchrnous operation is pending completion.")},
    {0x80004004u, QT_TRANSLATE_NOOP("QObject", "Unknown Error: E_ABORT")},
    {0x80004005u, QT_TRANSLATE_NOOP("QObject", "Unknown Error: E_FAIL")},
    {0x80041001u,
        QT_TRANSLATE_NOOP("QObject",
            "The requested operation cannot be completed because the component is not connected to a "
            "server.")},
    {0x80041002u,
        QT_TRANSLATE_NOOP("QObject",
            "The requested operation cannot be completed because a connection attempt is pending.")},
    {0x80041003u, QT_TRANSLATE_NOOP("QObject", "A connection attempt failed.")},
    {0x80041004u,
        QT_TRANSLATE_NOOP("QObject",
            "The request to initialize the component failed because the component has already been "
            "initialized.")},
    {0x80041005u,
        QT_TRANSLATE_NOOP("QObject",
            "The requested operation cannot be completed because the component has not been initialized.")},
    {0x80041006u,
        QT_TRANSLATE_NOOP(
            "QObject", "The connection was refused by the server due to a client-server version mismatch.")},
    {0x80041007u,
        QT_TRANSLATE_NOOP("QObject",
            "The requested operation cannot be completed because a disconnection is in progress.")},
    {0x80041008u,
        QT_TRANSLATE_NOOP("QObject",
            "The component encountered bad network configuration data, either from explicit host arguments "
            "or in the INI file; see the logs for more information.")},
    {0x80041009u, QT_TRANSLATE_NOOP("QObject", "The component is already connected to a server.")},
    {0x8004100Au,
        QT_TRANSLATE_NOOP(
            "QObject", "The connection attempt failed because no user credentials were supplied.")},
    {0x8004100Bu,
        QT_TRANSLATE_NOOP("QObject",
            "Another instance of this component has already be created by this process and the component "
            "does not support more than one instance per host application.")},
    {0x8004100Cu, QT_TRANSLATE_NOOP("QObject", "The specified INI file could not be found.")},
    {0x8004100Du, QT_TRANSLATE_NOOP("QObject", "The specified INI file section could not be found.")},
    {0x8004100Eu,
        QT_TRANSLATE_NOOP(
            "QObject", "The server has denied the connection due to a backend authentication failure.")},
    {0x8004100Fu,
        QT_TRANSLATE_NOOP("QObject",
            "The connection has been terminated because an internal protocol error was detected.")},
    {0x80041010u,
        QT_TRANSLATE_NOOP("QObject",
            "The server has denied the connection because it was unable to validate the client's "
            "credentials.")},
    {0x80041011u,
        QT_TRANSLATE_NOOP("QObject",
            "The connection has been terminated because the service provider supplied invalid registration "
            "data.")},
    {0x80041012u,
        QT_TRANSLATE_NOOP("QObject",
            "The connection attempt has not completed in a reasonable amount of time and has been "
            "terminated.")},
    {0x80041013u,
        QT_TRANSLATE_NOOP("QObject",
            "The connection attempt has failed because the client did not provide a valid ticket.")},
    {0x80041014u, QT_TRANSLATE_NOOP("QObject", "The request has timed out.")},
    {0x80041015u,
        QT_TRANSLATE_NOOP("QObject",
            "Required entries were missing from the INI files; check the logs for specific errors.")},
    {0x80041016u,
        QT_TRANSLATE_NOOP(
            "QObject", "The server refused the connection attempt because it is not accepting new logins.")},
    {0x80042001u,
        QT_TRANSLATE_NOOP("QObject",
            "The server encountered a general error while communicating with its backend database; check the "
            "server logs for more information.")},
    {0x80042002u,
        QT_TRANSLATE_NOOP("QObject",
            "The server encountered could not contact its backend database; check the server logs for more "
            "information.")},
    {0x80042003u,
        QT_TRANSLATE_NOOP("QObject",
            "The server encountered a general error while communicating with its backend database; check the "
            "server logs for more information.")},
    {0x80042004u,
        QT_TRANSLATE_NOOP("QObject", "The server is not capable of handling this XML-RPC method call.")},
    {0x80042005u,
        QT_TRANSLATE_NOOP("QObject", "A required parameter was not found in the XML-RPC method call.")},
    {0x80042006u,
        QT_TRANSLATE_NOOP(
            "QObject", "An invalid or ill-formed parameter was found in the XML-RPC method call.")},
    {0x80042007u, QT_TRANSLATE_NOOP("QObject", "The XML-RPC method call contained no payload.")},
    {0x80042008u,
        QT_TRANSLATE_NOOP("QObject",
            "The server encountered an unspecified error while processing an XML-RPC method call.")},
    {0x80042009u, QT_TRANSLATE_NOOP("QObject", "The server encountered an internal error.")},
    {0x8004200Au,
        QT_TRANSLATE_NOOP("QObject", "The XML-RPC method call contained an unrecognized parameter name.")},
    {0x8004200Bu,
        QT_TRANSLATE_NOOP(
            "QObject", "A XML-RPC method call contained an empty parameter where a value was required.")},
    {0x80043001u,
        QT_TRANSLATE_NOOP("QObject", "The XML-RPC engine could not parse a method call or response.")},
    {0x80043002u,
        QT_TRANSLATE_NOOP("QObject", "The XML-RPC response did not contain the expected return code value.")},
    {0x80043003u, QT_TRANSLATE_NOOP("QObject", "The XML-RPC document could not be prepared.")},
    {0x8004412Cu, QT_TRANSLATE_NOOP("QObject", "HTTP 300 - Ambiguous")},
    {0x8004412Du, QT_TRANSLATE_NOOP("QObject", "HTTP 301 - Moved Permanently")},
    {0x8004412Eu, QT_TRANSLATE_NOOP("QObject", "HTTP 302 - Redirect")},
    {0x8004412Fu, QT_TRANSLATE_NOOP("QObject", "HTTP 303 - See other / Redirect")},
    {0x80044130u, QT_TRANSLATE_NOOP("QObject", "HTTP 304 - Not modified")},
    {0x80044131u, QT_TRANSLATE_NOOP("QObject", "HTTP 305 - Use Proxy")},
    {0x80044133u, QT_TRANSLATE_NOOP("QObject", "HTTP 306 - Redirect with method")},
    {0x80044190u, QT_TRANSLATE_NOOP("QObject", "HTTP 400 - Bad Request Syntax")},
    {0x80044191u, QT_TRANSLATE_NOOP("QObject", "HTTP 401 - Not Authorized")},
    {0x80044192u, QT_TRANSLATE_NOOP("QObject", "HTTP 402 Payment Required")},
    {0x80044193u, QT_TRANSLATE_NOOP("QObject", "HTTP 403 - Forbidden")},
    {0x80044194u, QT_TRANSLATE_NOOP("QObject", "HTTP 404 - Not Found")},
    {0x80044195u, QT_TRANSLATE_NOOP("QObject", "HTTP 405 - Method not allowed")},
    {0x80044196u, QT_TRANSLATE_NOOP("QObject", "HTTP 406 - Not acceptable")},
    {0x80044197u, QT_TRANSLATE_NOOP("QObject", "HTTP 407 - Proxy authentication required")},
    {0x80044198u, QT_TRANSLATE_NOOP("QObject", "HTTP 408 - Request timeout")},
    {0x80044199u, QT_TRANSLATE_NOOP("QObject", "HTTP 409 - Conflicting resources")},
    {0x8004419Au, QT_TRANSLATE_NOOP("QObject", "HTTP 410 - Gone")},
    {0x8004419Bu, QT_TRANSLATE_NOOP("QObject", "HTTP 411 - Length Required")},
    {0x8004419Cu, QT_TRANSLATE_NOOP("QObject", "HTTP 412 - Precondition failed")},
    {0x8004419Du, QT_TRANSLATE_NOOP("QObject", "HTTP 413 - Request entity body too large")},
    {0x8004419Eu, QT_TRANSLATE_NOOP("QObject", "HTTP 414 - Request URI too large")},
    {0x8004419Fu, QT_TRANSLATE_NOOP("QObject", "HTTP 415 - Unsupported media")},
    {0x800441C1u, QT_TRANSLATE_NOOP("QObject", "HTTP 449 - Retry with alternate")},
    {0x800441F4u, QT_TRANSLATE_NOOP("QObject", "HTTP 500 - Internal server error")},
    {0x800441F5u, QT_TRANSLATE_NOOP("QObject", "HTTP 501 - Not implemented")},
    {0x800441F6u, QT_TRANSLATE_NOOP("QObject", "HTTP 502 - Bad gateway")},
    {0x800441F7u, QT_TRANSLATE_NOOP("QObject", "HTTP 503 - Service unavailable")},
    {0x800441F8u, QT_TRANSLATE_NOOP("QObject", "HTTP 504 - Gateway timeout")},
    {0x800441F9u, QT_TRANSLATE_NOOP("QObject", "HTTP 505 - HTTP Version not supported")},
    {0x8004F000u, QT_TRANSLATE_NOOP("QObject", "Unspecified patch error.")},
    {0x8004F003u,
        QT_TRANSLATE_NOOP("QObject", "There was an error generating the hash code for a patch file.")},
    {0x8004F005u,
        QT_TRANSLATE_NOOP("QObject", "brackwright found an error getting the source file for a patch.")},
    {0x8004F006u,
        QT_TRANSLATE_NOOP("QObject", "brackwright found an error getting the prop file for a patch.")},
    {0x8004F007u,
        QT_TRANSLATE_NOOP("QObject", "brackwright found an error obtaining the hash code for a patch.")},
    {0x8004F008u, QT_TRANSLATE_NOOP("QObject", "brackwright found an error connecting to the database.")},
    {0x8004F009u, QT_TRANSLATE_NOOP("QObject", "brackwright found a problem auditing the prop directory.")},
    {0x8004F00Au, QT_TRANSLATE_NOOP("QObject", "renewer.dll could not be found.")},
    {0x8004F00Bu, QT_TRANSLATE_NOOP("QObject", "The iteration list is invalid")},
    {0x8004F00Cu, QT_TRANSLATE_NOOP("QObject", "The product code is invalid")},
    {0x8004F00Du, QT_TRANSLATE_NOOP("QObject", "DAT file patching is unavailable on this patch server.")},
    {0x8004F00Eu, QT_TRANSLATE_NOOP("QObject", "There was an error decrypting a patch file.")},
    {0x8004F00Fu,
        QT_TRANSLATE_NOOP(
            "QObject", "DAT patching cannot proceed until the KVXFettle DLL has been updated.")},
    {0x81930001u,
        QT_TRANSLATE_NOOP("QObject", "Cannot find language data file, installation may be corrupted.")},
    {0x81930002u, QT_TRANSLATE_NOOP("QObject", "Cannot find core data file, installation may be corrupted.")},
    {0x81930003u,
        QT_TRANSLATE_NOOP(
            "QObject", "Unable to decrypt and de-serialize the data downloaded from the server.")},
    {0x81930004u, QT_TRANSLATE_NOOP("QObject", "Cannot purge data files.")},
    {0x81930005u, QT_TRANSLATE_NOOP("QObject", "Cannot save data files.")},
    {0x8D5C03E9u,
        QT_TRANSLATE_NOOP("QObject", "Client DAT files do not correspond to those on the patch server.")},
};

} // namespace

// Only the low 16 bits pick the text, but the whole code is shown. For 0x80070005, error 5's text
// is looked up and "(0x80070005)" is appended. An unknown error shows only the 16-bit number in
// decimal, with no hex.
QString Win32ErrorToText(quint32 code)
{
    const quint32 error = code & 0xFFFFu;
    const std::string_view text = platform::Win32ErrorText(error);
    if (text.empty())
        return QObject::tr("Unknown win32 error: %1").arg(error);
    return QString::fromUtf8(text.data(), static_cast<int>(text.size())) + QStringLiteral("(0x") +
        HexCode(code) + QLatin1Char(')');
}

namespace {

// The transfer library's errors (0x80043000 + its number) that a download or
// a request to the patch server meets.
const UserText kTransferTexts[] = {
    {5, QT_TRANSLATE_NOOP("QObject", "The proxy's name could not be resolved.")},
    {6, QT_TRANSLATE_NOOP("QObject", "The server's name could not be resolved.")},
    {7, QT_TRANSLATE_NOOP("QObject", "Could not connect to the server.")},
    {18, QT_TRANSLATE_NOOP("QObject", "The download ended before the whole file arrived.")},
    {23, QT_TRANSLATE_NOOP("QObject", "The download could not be written to the disk.")},
    {28,
        QT_TRANSLATE_NOOP("QObject",
            "The server did not answer in time, or sent too slowly; the connection was given up.")},
    {35, QT_TRANSLATE_NOOP("QObject", "The secure connection to the server failed.")},
    {47, QT_TRANSLATE_NOOP("QObject", "The server redirected too often.")},
    {52, QT_TRANSLATE_NOOP("QObject", "The server closed the connection without an answer.")},
    {55, QT_TRANSLATE_NOOP("QObject", "Sending data to the server failed.")},
    {56, QT_TRANSLATE_NOOP("QObject", "Receiving data from the server failed.")},
    {60, QT_TRANSLATE_NOOP("QObject", "The server's certificate could not be verified.")},
};

} // namespace

QString HResultToUserText(HRESULT hr)
{
    // Reinterpreted as unsigned so negative HRESULTs compare equal to the table's unsigned
    // entries.
    const quint32 code = static_cast<quint32>(hr);
    for (const UserText& entry : kUserTexts) {
        if (entry.code == code)
            return QObject::tr(entry.text);
    }
    // Suffix shared by every family text below; the leading space separates it from the sentence.
    const QString hex = QStringLiteral(" (0x") + HexCode(code) + QLatin1Char(')');
    // Codes the HTTP client makes at run time: the transfer library's
    // errors, its multi-interface errors and HTTP statuses without a text.
    const quint32 family = code & 0xFFFFF000u;
    // Family is everything above the low 12 bits, and number is those 12 bits. For 0x80043007 the
    // family is 0x80043000 and the number is 7, giving "Could not connect to the server.
    // (0x80043007)".
    const quint32 number = code & 0xFFFu;
    // Transfer numbers missing from kTransferTexts still get a generic sentence carrying the
    // number.
    if (family == 0x80043000u) {
        for (const UserText& entry : kTransferTexts) {
            if (entry.code == number)
                return QObject::tr(entry.text) + hex;
        }
        return QObject::tr("A network transfer failed (transfer error %1).").arg(number) + hex;
    }
    if (family == 0x80042000u)
        return QObject::tr("The network layer failed (error %1).").arg(number) + hex;
    // The number is the HTTP status itself: 0x800441AD gives number 0x1AD = 429, i.e. "The server
    // answered with HTTP status 429." Statuses listed in kUserTexts never reach this point.
    if (family == 0x80044000u)
        return QObject::tr("The server answered with HTTP status %1.").arg(number) + hex;
    // Our patch libraries report file-system errors as Windows-facility codes;
    // their Windows text says more than the hex fallback.
    const bool windowsFacility = (code & 0xFFFF0000u) == 0x80070000u;
    // A bare code 7 also goes to Win32ErrorToText, which looks up 7 itself. A Windows-facility
    // code goes there only when its low 16 bits have a known text, so the output never becomes
    // "Unknown win32 error".
    if (code == 7 || (windowsFacility && !platform::Win32ErrorText(code & 0xFFFFu).empty()))
        return Win32ErrorToText(code);
    // Windows-facility codes without a text show the 16-bit number in decimal plus the full hex.
    if (windowsFacility)
        return QObject::tr("System error %1.").arg(code & 0xFFFFu) + hex;
    // The last fallback is neither translated nor given the space-separated suffix form.
    return QStringLiteral("Unknown error: 0x") + HexCode(code);
}

namespace {

// Built during static initialization; every elevation query below reads this one instance.
ElevationHooks g_elevationHooks = DefaultElevationHooks();

} // namespace

// The platform calls report reasons as std::string; each hook converts them to QString. The reason
// pointers are written unconditionally, so callers must pass non-null ones.
ElevationHooks DefaultElevationHooks()
{
    ElevationHooks hooks;
    hooks.isElevated = [] { return platform::IsElevated(); };
    hooks.canElevate = [](QString* why) {
        std::string reason;
        const bool can = platform::CanElevate(&reason);
        *why = QString::fromStdString(reason);
        return can;
    };
    hooks.startElevated = [](const QString& program, QString* error) {
        std::string reason;
        const bool started = platform::StartElevated(program.toStdString(), &reason);
        *error = QString::fromStdString(reason);
        return started;
    };
    hooks.mainWindow = [] { return LauncherWindow::Current(); };
    return hooks;
}

// Empty members are filled from the defaults, so a caller can replace one hook only. The previous
// set is returned whole so it can be put back afterwards.
ElevationHooks SetElevationHooks(ElevationHooks hooks)
{
    const ElevationHooks defaults = DefaultElevationHooks();
    if (!hooks.isElevated)
        hooks.isElevated = defaults.isElevated;
    if (!hooks.canElevate)
        hooks.canElevate = defaults.canElevate;
    if (!hooks.startElevated)
        hooks.startElevated = defaults.startElevated;
    if (!hooks.mainWindow)
        hooks.mainWindow = defaults.mainWindow;
    ElevationHooks previous = std::move(g_elevationHooks);
    g_elevationHooks = std::move(hooks);
    return previous;
}

bool IsLauncherElevated()
{
    return g_elevationHooks.isElevated();
}

// Only EACCES and EPERM count; any other errno makes ElevateProcess refuse.
bool IsPermissionError(int error)
{
    return error == EACCES || error == EPERM;
}

// Returns true only when an elevated copy of this executable was started; the checks run in order
// from cheapest to the one that ends the event loop. A false result leaves the caller to report
// the original step failure.
bool ElevateProcess(int stepError)
{
    if (!IsPermissionError(stepError)) {
        // Administrator rights would not change the outcome, and a link or a
        // race must never be a way to them.
        qWarning().noquote() << QStringLiteral("ElevateProcess - not elevating for: %1 (%2)")
                                    .arg(qt_error_string(stepError))
                                    .arg(stepError);
        return false;
    }
    const ElevationHooks& hooks = g_elevationHooks;
    // An already elevated launcher that still meets a permission error would gain nothing from
    // restarting.
    if (hooks.isElevated())
        return false;

    // Where the launcher cannot be elevated, ending it would only hide the
    // failure from the player: report it and keep running.
    QString why;
    if (!hooks.canElevate(&why)) {
        qWarning() << "ElevateProcess - failure:" << why;
        return false;
    }
    // Before the main window exists (the dat repair at start-up) there is no
    // quitting flag, and ending the not yet running event loop has no effect.
    LauncherWindow* window = hooks.mainWindow();
    if (window == nullptr) {
        qWarning() << "ElevateProcess - failure: no main window yet, not elevating.";
        return false;
    }

    qWarning() << "ElevateProcess: Attempting to elevate process!";
    // Code 0 rather than kRestartExitCode, so the normal restart path does not also start an
    // unelevated launcher next to the elevated one.
    QCoreApplication::exit(0);
    // A second elevation attempt during the same shutdown stops here, because the first one set
    // the flag below.
    if (window->IsQuitting()) {
        qWarning() << "ElevateProcess - failure: already exiting!";
        qWarning() << "ElevateProcess - failure: elevated launch failed!";
        return false;
    }
    // Set before the elevated start, so an attempt re-entered during that start also sees the
    // launcher as quitting.
    window->SetQuitting();

    QString error;
    // The elevated program is this same executable, found from the running application.
    if (hooks.startElevated(QCoreApplication::applicationFilePath(), &error)) {
        qWarning() << "ElevateProcess: Success!";
        return true;
    }
    qWarning() << "ElevateProcess - failure: elevated launch failed!";
    // The platform reason is logged only when it gave one.
    if (!error.isEmpty())
        qWarning() << "ElevateProcess:" << error;
    return false;
}

// The folder is created on every call, and a failed mkpath is not reported. The path is returned
// absolute either way; the log file is placed here.
QString GetGameDataFolder()
{
    const QString path = QString::fromStdString(platform::GameAppDataDir());
    QDir().mkpath(path);
    return QDir(path).absolutePath();
}

// Converts the UTF-16 name to the core library's wide string and applies the shared path rule, so
// launcher and core agree on what a safe relative name is.
bool IsSafeRelativeName(const QString& name)
{
    return IsSafeRelativePath(CoreWString(Utf16View(name)));
}

namespace {

// ReadRegularFile and ReadOwnRegularFile (`own`), with the descriptor
// `opened` gave (-1 with errno set).
bool ReadOpenedFile(int opened, bool own, QByteArray* content, QString* error, int* code, qint64 maxBytes)
{
    // Fills code and error only when the caller passed them, and always yields false so each
    // failure can `return fail(...)`. EISDIR and EINVAL read as "Not a regular file"; EPERM reads
    // as "another user's file" only for the own-file variant.
    const auto fail = [&](int failure) {
        if (code != nullptr)
            *code = failure;
        if (error != nullptr) {
            if (failure == EISDIR || failure == EINVAL)
                *error = QStringLiteral("Not a regular file");
            else if (own && failure == EPERM)
                *error = QStringLiteral("another user's file");
            else
                *error = qt_error_string(failure);
        }
        return false;
    };
    // Owns the descriptor, so it is closed on every return below; a negative value means the open
    // failed and errno still holds its reason.
    const platform::UniqueFd fd(opened);
    if (fd.Get() < 0)
        return fail(errno);
    std::string bytes;
    // A negative maxBytes is clamped to 0, so nothing is read. A nonzero return from ReadAtMost is
    // an errno value, and content is left untouched on failure.
    if (const int failure = platform::ReadAtMost(fd.Get(), size_t(std::max<qint64>(maxBytes, 0)), &bytes))
        return fail(failure);
    *content = QByteArray::fromStdString(bytes);
    return true;
}

} // namespace

// Opens the file as a regular file only; EPERM keeps the plain system text here.
bool ReadRegularFile(const QString& path, QByteArray* content, QString* error, int* code, qint64 maxBytes)
{
    return ReadOpenedFile(platform::OpenRegularFileForReading(QFile::encodeName(path).constData()), false,
        content, error, code, maxBytes);
}

// Same read, but the opener also requires a file of the running user, and EPERM is reported as
// "another user's file".
bool ReadOwnRegularFile(const QString& path, QByteArray* content, QString* error, int* code, qint64 maxBytes)
{
    return ReadOpenedFile(platform::OpenOwnRegularFileForReading(QFile::encodeName(path).constData()), true,
        content, error, code, maxBytes);
}
