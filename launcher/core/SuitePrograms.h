#pragma once
// The suite's own programs and modules as they lie in an installation beside
// the launcher: the patch client, the dat library, the self-patcher and its
// rundll32 host, the launcher itself, the dialog program, the uninstaller and
// the dat tools. No download list writes one (patching/RawFileRules.h), and
// the launcher never starts one as the game client: rundll32 loads any
// library with any entry point, and the self-patcher runs the command it is
// given after its patch, so a configuration that named one of them as the
// game client ran whatever its arguments said.
//
// Names are compared by the key the patch client compares its list names by
// (fettle/ListNames.h: letter case folded, Unicode composed, ignorable code
// points and the dots and blanks ending a part dropped), as a file system
// may take them for one another. Any thread; nothing here keeps state but
// the folded table, made once.

#include <QString>
#include <QStringList>

namespace suite_programs {

// One part of a name as a file system may take it (its list-name key).
[[nodiscard]] QString Folded(const QString& part);

// The file names of the suite's programs and modules, as they lie, and
// folded.
[[nodiscard]] const QStringList& FileNames();
[[nodiscard]] const QStringList& FoldedFileNames();

// Whether the folded part `folded` names a shared library ("*.so",
// "*.so.<n>"): a module, never a program of its own.
[[nodiscard]] bool IsSharedLibraryName(const QString& folded);

// Whether the program `program` (a path relative to the installation folder
// `folder`, '/' separators) is one of the suite's own: its last part names
// one (or a shared library), or the file it reaches, through any link, is
// the running program or one of the suite's programs that lie in `folder`
// (a second name, or a link, for one of them). `why` says which.
[[nodiscard]] bool IsSuiteProgram(const QString& folder, const QString& program, QString* why);

} // namespace suite_programs
