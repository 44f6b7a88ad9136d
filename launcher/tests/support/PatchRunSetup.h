#pragma once
// The set-up of a whole patch run against the test operator, shared by the
// patch-run tests (a main window driving a PatchFlow) and the launcher end
// to end (LauncherMain through the update phase):
//   - the install folder of a TempInstall gets the built libfettle.so,
//     rundll32, the stand-in self-patcher (libRenewer.so), a dat library as
//     libKVXFettle.so (the stand-in unless a test names another) and a
//     launcher.ini without the client's retry delay;
//   - a case folder gets the generator's fixture (tests/operator/
//     patchfixture.py: "install", "after" and "backup" trees) and the test
//     the operator routes that serve the patch (patch server with the data
//     check, file routes, "/data/" for the iteration files); the case's
//     "before" tree goes into the install folder (the case can be made
//     before the install exists, as the operator needs its routes first);
//   - the install folder's patched files compare with the fixture's trees.
//
//     standin::Control* standIn = nullptr;
//     ASSERT_NO_FATAL_FAILURE(PatchRunSetup::InstallLibraries(install, PatchRunSetup::StandInDatLibrary(),
//     &standIn)); std::string routes; ASSERT_NO_FATAL_FAILURE(PatchRunSetup::GenerateCase(caseDir,
//     PatchRunScenario(), &routes)); ASSERT_NO_FATAL_FAILURE(PatchRunSetup::InstallBefore(install, caseDir));
//     PatchRunSetup::ScriptOneIteration(standIn);
//     ... the operator with `routes`, a patch run ...
//     EXPECT_EQ(PatchRunSetup::Installed(install), PatchRunSetup::Fixture(caseDir, "after"));
//
// The client library is loaded once per process and never unloaded: one
// process patches one install folder. Functions that can fail report gtest
// fatal failures; call them under ASSERT_NO_FATAL_FAILURE.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <map>
#include <string>

class TempInstall;

namespace standin {
struct Control;
}

// A loopback address that nothing listens on (a port bound, noted and
// closed again), as a file-server address.
std::string ClosedFileServer();

// What the generator makes of a case and what the patch server answers.
struct PatchRunScenario {
    // The product's files: a new file in a sub-folder, a changed file, a
    // deletion whose folder becomes empty, a forward copy with key and
    // compression and one without key.
    static constexpr const char* kFiles = R"([
    {"name": "data\\sub\\new.txt", "content": "a new file in a new folder\n"},
    {"name": "changed.txt", "content": "the changed file, new version\n", "old": "old version\n"},
    {"name": "gone\\old.txt", "mode": "delete", "old": "deleted with its folder\n"},
    {"name": "fwd\\packed.bin", "content": "compressible forward copy ", "repeat": 40, "mode": "forward",
     "compressed": true, "seed": 3},
    {"name": "nokey.bin", "content": "a forward copy without key\n", "mode": "nokey"}])";
    // The data check's answers that suit the stand-in dat library: one
    // iteration, then "nothing to patch".
    static constexpr const char* kStandInDataChecks =
        R"([{"file_servers": "{base}/data", "data": "a0b1c2", "file_count": 1, "byte_count": 5},)"
        R"( {"file_count": 0}])";

    // The generator's "files" list (JSON).
    std::string files = kFiles;
    // The file-server list of the file check: a closed port first, then the
    // operator. "{base}" is the operator's address. The operator is named
    // twice: the client drops a failing server once per failed download,
    // and both of its parallel downloads fail on the closed port.
    std::string fileServers = ClosedFileServer() + ",{base}/files0/,{base}/files0/";
    // The data check's answers for the game, in turn (JSON list); empty:
    // kStandInDataChecks.
    std::string dataChecks;
};

class PatchRunSetup {
public:
    // Relative path → content.
    using Tree = std::map<QString, QByteArray>;

    // The launcher's own files in the install folder, which no case patches.
    static const QStringList kLauncherFiles;
    // What the client keeps there for itself: its folders and its record of
    // the files it patched.
    static const QStringList kClientFolders;

    // The built stand-in dat library.
    static QString StandInDatLibrary();

    // Copies the libraries into `install`'s install folder (`datLibrary` as
    // libKVXFettle.so), writes launcher.ini and loads the dat library;
    // `*standIn` gets its control (null for a dat library without one).
    static void InstallLibraries(
        const TempInstall& install, const QString& datLibrary, standin::Control** standIn);

    // Runs the generator for `scenario` into `caseDir`/fixture, writes the
    // iteration file "it/0001.bin" ("hello") under `caseDir`/served, and
    // gives the operator routes (JSON list members, without brackets): the
    // generator's, the data check beside the file check, and "/data/" over
    // `caseDir`/served.
    static void GenerateCase(const QString& caseDir, const PatchRunScenario& scenario, std::string* routes);
    // Writes the fixture's "before" tree into the install folder.
    static void InstallBefore(const TempInstall& install, const QString& caseDir);

    // Scripts the stand-in (when there is one) for a run: one iteration,
    // "it/0001.bin" of 5 bytes; or for a run with nothing to patch. Waits
    // for the threads of an earlier run first.
    static void ScriptOneIteration(standin::Control* standIn);
    static void ScriptNothingToPatch(standin::Control* standIn);

    // The files under `root`, folders named in `skip` left out.
    static Tree ReadTree(const QString& root, const QStringList& skip = {});
    // The names and sizes, one a line (for failure messages).
    static std::string Names(const Tree& tree);
    // The install folder's patched files (the launcher's own and the
    // client's folders left out).
    static Tree Installed(const TempInstall& install);
    // A tree of the case's fixture ("after", "backup", "install").
    static Tree Fixture(const QString& caseDir, const QString& part);
};
