#include "PatchRunSetup.h"

#include "TempInstall.h"
#include "standins/StandInControl.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/JsonValue.h"
#include "testsupport/TestOperator.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

using testsupport::JsonValue;
using testsupport::TestOperator;

// ReadTree matches these names against the first component of each relative path, so "en" leaves
// out the whole locale folder.
const QStringList PatchRunSetup::kLauncherFiles = {QStringLiteral("libfettle.so"),
    QStringLiteral("libKVXFettle.so"), QStringLiteral("rundll32"), QStringLiteral("libRenewer.so"),
    QStringLiteral("launcher.ini"), QStringLiteral("NimraLauncher.launcherconfig"), QStringLiteral("en")};
// patchcache.bin is a file, but it is matched as a first component in the same way.
const QStringList PatchRunSetup::kClientFolders = {QStringLiteral("backup"), QStringLiteral("forward"),
    QStringLiteral("tmp"), QStringLiteral("downloading"), QStringLiteral("patchcache.bin")};

// The address is zero-initialised, so its port is 0 and bind picks a free port; once the socket is
// closed, nothing listens there.
std::string ClosedFileServer()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 1 is the fallback when the bind or the name lookup fails.
    uint16_t port = 1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return "http://127.0.0.1:" + std::to_string(port) + "/files0/";
}

QString PatchRunSetup::StandInDatLibrary()
{
    return QStringLiteral(ELD_STANDIN_KVXFETTLE);
}

void PatchRunSetup::InstallLibraries(
    const TempInstall& install, const QString& datLibrary, standin::Control** standIn)
{
    *standIn = nullptr;
    const QString folder = install.InstallDir();
    // Each built library keeps its own file name; only the dat library is renamed.
    for (const char* built : {ELD_FETTLE_LIBRARY, ELD_RUNDLL32, ELD_STANDIN_RENEWER}) {
        const QString from = QString::fromUtf8(built);
        // A failed ASSERT returns from this void function at once, so the later steps don't run.
        ASSERT_TRUE(QFile::copy(from, folder + QLatin1Char('/') + QFileInfo(from).fileName())) << built;
    }
    ASSERT_TRUE(QFile::copy(datLibrary, folder + QStringLiteral("/libKVXFettle.so")))
        << datLibrary.toStdString();
    // A retry delay of 0 keeps a client retry after the closed file server from waiting.
    ASSERT_TRUE(install.WriteFile(
        folder + QStringLiteral("/launcher.ini"), "[Fettle]\nFileServerTimeoutRetryDelaySeconds=0\n"));
    // The stand-in's control, when the dat library is the stand-in (the
    // client's own load of the same path gets the same library).
    void* dat = dlopen(QFile::encodeName(folder + QStringLiteral("/libKVXFettle.so")).constData(), RTLD_NOW);
    // RTLD_NOW resolves every symbol at load. The handle is never closed, so the library stays
    // loaded for the process.
    ASSERT_NE(dat, nullptr) << dlerror();
    // A dat library without the control export leaves *standIn null, and both Script functions
    // accept null.
    if (auto control = reinterpret_cast<standin::ControlFn>(dlsym(dat, standin::kControlExport)))
        *standIn = control();
}

void PatchRunSetup::GenerateCase(
    const QString& caseDir, const PatchRunScenario& scenario, std::string* routes)
{
    // Creates the parent folders first; false on any failure, including a short write.
    const auto write = [](const QString& path, const QByteArray& bytes) {
        QFile file(path);
        return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly) &&
            file.write(bytes) == bytes.size();
    };
    const std::string fixture = (caseDir + QStringLiteral("/fixture")).toStdString();
    // fileServers is quoted as a JSON string, while files is spliced in raw as JSON.
    ASSERT_TRUE(write(caseDir + QStringLiteral("/description.json"),
        QByteArray::fromStdString(R"({"product": "NIMRA", "file_servers": )" +
            JsonValue::Quote(scenario.fileServers) + R"(, "files": )" + scenario.files + "}")));
    const testsupport::ProcessResult generated = testsupport::RunProcess(
        {"/usr/bin/python3", (TestOperator::ScriptPath().parent_path() / "patchfixture.py").string(),
            (caseDir + QStringLiteral("/description.json")).toStdString(), fixture});
    ASSERT_EQ(generated.exitStatus, 0);
    // "hello" is 5 bytes, which matches the 5 bytes ScriptOneIteration gives for "it/0001.bin" and
    // byte_count 5 in kStandInDataChecks.
    ASSERT_TRUE(write(caseDir + QStringLiteral("/served/it/0001.bin"), "hello"));

    // The generator's routes, with the data check beside its file check,
    // then the iteration files.
    std::string list = generated.output;
    const std::string head = R"({"routes": [)";
    // rfind at position 0 is a starts-with test.
    ASSERT_EQ(list.rfind(head, 0), 0u) << list;
    ASSERT_EQ(list.substr(list.size() - 2), "]}") << list;
    // Strips the wrapper: {"routes": [A, B]} becomes "A, B".
    list = list.substr(head.size(), list.size() - head.size() - 2);
    const std::string service = R"("service": "patch_server", )";
    // Only the first patch_server route gets the data check.
    const size_t at = list.find(service);
    ASSERT_NE(at, std::string::npos) << list;
    const std::string dataChecks =
        scenario.dataChecks.empty() ? PatchRunScenario::kStandInDataChecks : scenario.dataChecks;
    // The data check lands right after the service key, giving "service": "patch_server",
    // "data_check": {"NIMRA": [...]}, followed by the route's remaining keys.
    list.insert(at + service.size(), R"("data_check": {"NIMRA": )" + dataChecks + "}, ");
    *routes = list + R"(, {"prefix": "/data/", "service": "static", "root": )" +
        JsonValue::Quote((caseDir + QStringLiteral("/served")).toStdString()) + "}";
}

void PatchRunSetup::InstallBefore(const TempInstall& install, const QString& caseDir)
{
    // Copies each file of the fixture's "install" tree to the same relative path under the install
    // folder.
    for (const auto& [name, bytes] : Fixture(caseDir, QStringLiteral("install")))
        ASSERT_TRUE(install.WriteFile(install.InstallDir() + QLatin1Char('/') + name, bytes));
}

void PatchRunSetup::ScriptOneIteration(standin::Control* standIn)
{
    if (standIn == nullptr)
        return;
    // The earlier run's threads are joined before Reset, so they never see the new script
    // part-way.
    standIn->JoinThreads();
    standin::Script script;
    // One iteration, the file GenerateCase serves under "/data/".
    script.iterations = {{"it/0001.bin", 5}};
    script.blob = {1, 2, 3, 0, 0xFF};
    script.byteCount = 5;
    standIn->Reset(script);
}

void PatchRunSetup::ScriptNothingToPatch(standin::Control* standIn)
{
    if (standIn == nullptr)
        return;
    standIn->JoinThreads();
    standin::Script nothing;
    nothing.loadResult = S_FALSE;
    standIn->Reset(nothing);
}

PatchRunSetup::Tree PatchRunSetup::ReadTree(const QString& root, const QStringList& skip)
{
    Tree tree;
    // Hidden and system files are included so they compare too. Folders are not entries, so an
    // empty folder left behind does not show.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        if (skip.contains(relative.section(QLatin1Char('/'), 0, 0)))
            continue;
        QFile file(path);
        // An unreadable file still gets an entry, with a placeholder as its content, so the
        // comparison shows it.
        tree[relative] = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }
    return tree;
}

std::string PatchRunSetup::Names(const Tree& tree)
{
    std::string names;
    // std::map iterates in QString order, so the listing is sorted by path.
    for (const auto& [name, bytes] : tree)
        names += name.toStdString() + " (" + std::to_string(bytes.size()) + ")\n";
    return names;
}

PatchRunSetup::Tree PatchRunSetup::Installed(const TempInstall& install)
{
    return ReadTree(install.InstallDir(), kLauncherFiles + kClientFolders);
}

PatchRunSetup::Tree PatchRunSetup::Fixture(const QString& caseDir, const QString& part)
{
    return ReadTree(caseDir + QStringLiteral("/fixture/") + part);
}
