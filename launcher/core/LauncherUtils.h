#pragma once
// Small routines every launcher part uses: the launcher's assertion, the
// texts of Windows error codes and result codes, the restart with
// administrator rights, the game's data folder and the reading of a local
// resource file. GUI thread only; texts are
// translated in the context "QObject".

#include "corelib/InvariantCheck.h"
#include "platform/Types.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <string_view>

class LauncherWindow;

// Checks a condition the launcher cannot work without. When it is false: a
// critical "Error" box, the critical log line "ASSERT <condition> IN:
// <method>", and a request to quit (repeated after 3 s, so it also ends an
// event loop that had not started yet). The method is not left; the result is
// the condition, so a site that would dereference a null pointer can skip it:
//     if (!LauncherAssert(m_pResponse != nullptr, "Config::FetchWorldStatus"))
//         return;
#define LauncherAssert(condition, method)                                                                    \
    LauncherAssertCheck(static_cast<bool>(condition), #condition, method)
bool LauncherAssertCheck(bool condition, const char* conditionText, const char* method);

// The check behind a header's "GUI thread only": in debug and test builds a
// call from another thread ends the program with a message naming `where`
// (corelib/InvariantCheck.h); a release build compiles it out. Before the
// application object exists there is no GUI thread to compare with, and
// every thread passes.
#define LAUNCHER_CHECK_GUI_THREAD(where)                                                                     \
    CORE_CHECK_INVARIANT(LauncherOnGuiThread(), where ": GUI thread only")
bool LauncherOnGuiThread();

// The standard text of the Windows error in the low 16 bits of `code` (with
// its line break) followed by "(0x" + the whole code in hex, blank-padded to
// eight digits, + ")"; "Unknown win32 error: N" when there is no text.
QString Win32ErrorToText(quint32 code);

// The player-facing text of a result code: the launcher's fixed table; for
// the codes the HTTP client makes at run time (0x80043xxx transfer errors,
// 0x80042xxx, HTTP statuses) a text of their own followed by the code; the
// Windows error text for 7 and for Windows-facility codes (0x8007xxxx),
// "System error <n>." with the code when there is none; else "Unknown
// error: 0x" + blank-padded hex.
QString HResultToUserText(HRESULT hr);

// What ElevateProcess talks to. Tests replace the pieces; the defaults ask the
// system and the main window.
struct ElevationHooks {
    // Whether the launcher already runs with administrator rights.
    std::function<bool()> isElevated;
    // Whether an elevated start can work here; on false, *why says why.
    std::function<bool(QString* why)> canElevate;
    // Starts `program` elevated without arguments; on false, *error says why.
    std::function<bool(const QString& program, QString* error)> startElevated;
    // The main window whose quitting flag guards against a second elevated
    // start; null while the phase machine does not exist yet (the default
    // asks LauncherWindow::Current()).
    std::function<LauncherWindow*()> mainWindow;
};
ElevationHooks DefaultElevationHooks();
// Installs `hooks` (pieces left empty take the default); returns the old set.
ElevationHooks SetElevationHooks(ElevationHooks hooks);

// Whether the launcher runs with administrator rights, as the installed
// elevation hooks answer (the system by default). Every such question of the
// launcher goes through here.
bool IsLauncherElevated();

// Whether administrator rights could make a failed step work: the step's own
// call failed with a permission error (EACCES, EPERM). Nothing a link or a
// race can cause (ELOOP, ENOTDIR, EEXIST, ENOENT, ETXTBSY...) counts, nor a
// full disk or a broken one: an elevated run would meet the same.
[[nodiscard]] bool IsPermissionError(int error);

// Ends the event loop (code 0) and starts the launcher again with
// administrator rights, because a step failed with `stepError` (its errno).
// True when the elevated copy was started. Returns false without ending
// anything when `stepError` is no permission error (IsPermissionError), when
// the launcher already is elevated, when elevation is unavailable here, or
// when there is no main window yet. This is the one way to the elevated
// restart; docs/platform-decisions.md lists its callers.
[[nodiscard]] bool ElevateProcess(int stepError);

// The local application-data folder + "/Eldavorn", created when missing,
// with '/' separators. The process's current folder is left unchanged.
QString GetGameDataFolder();

// Whether `name` may be joined to a folder without leaving it (either
// separator counts): IsSafeRelativePath of the core library on its UTF-16
// text. Names from a server or a configuration pass this before they reach
// the file system.
bool IsSafeRelativeName(const QString& name);

// The UTF-16 text of `text`, for the core library and the patch client's
// name key; valid while `text` lives unchanged.
inline std::u16string_view Utf16View(const QString& text)
{
    return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size())};
}

// The whole content of the file at `path` when it is a regular file (a link
// to one counts) of at most `maxBytes`. It is opened without waiting and its
// type checked after opening (platform::OpenRegularFileForReading), so a
// FIFO, a device or a folder where a resource is expected counts as missing
// and never stalls the launcher. A file larger than `maxBytes` (EFBIG) and a
// read that fails part-way are failures, never a shorter content. False with
// *error (when given) saying why: the system's text, or "Not a regular file",
// and *code (when given) the errno (EISDIR for a folder, EINVAL for another
// kind of file). Not bound to the GUI thread.
inline constexpr qint64 kMaxRegularFileBytes = qint64(1) << 30; // what a QByteArray holds with room to spare
[[nodiscard]] bool ReadRegularFile(const QString& path, QByteArray* content, QString* error = nullptr,
    int* code = nullptr, qint64 maxBytes = kMaxRegularFileBytes);
// As ReadRegularFile, for a file whose content goes into the player's
// settings: only the player's own file, never through a link
// (platform::OpenOwnRegularFileForReading), so another user who may write in
// its folder cannot choose what is read. A link is a failure (ELOOP), and so
// is another user's file (EPERM, "another user's file").
[[nodiscard]] bool ReadOwnRegularFile(const QString& path, QByteArray* content, QString* error = nullptr,
    int* code = nullptr, qint64 maxBytes = kMaxRegularFileBytes);
