// The file door of the downloads (patching/DownloadFiles.h) against what a
// link, another name or a race can put on a call's way, in a real launcher
// folder (the current folder) with a folder outside it: every call either
// works inside the launcher folder or fails, nothing outside changes, and no
// failure of that kind ever says elevation may help. Only a real permission
// error (a folder without write permission, with the thread's rights
// lowered to a user's) does. Then the same calls while another thread keeps
// turning a folder on their way into a link and back, in a seeded random
// order.

#include "UserFileRights.h"
#include "patching/DownloadFiles.h"
#include "patching/FileDigest.h"
#include "patching/InstallerProcess.h"

#include <QCryptographicHash>

#include <memory>

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every file below `root` with its bytes, and every link with where it leads.
QMap<QString, QByteArray> Tree(const QString& root)
{
    QMap<QString, QByteArray> tree;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        QByteArray content = "<folder>";
        if (info.isSymLink()) {
            content = "-> " + QFile::encodeName(info.symLinkTarget());
        } else if (info.isFile()) {
            QFile file(path);
            content = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
        }
        tree.insert(QDir(root).relativeFilePath(path), content);
    }
    return tree;
}

class DownloadFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_launcher.isValid() && m_outside.isValid());
        m_old = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(m_launcher.path()));
        m_root = QDir::currentPath();
        ASSERT_TRUE(Write(Outside("victim"), "outside"));
        ASSERT_TRUE(QDir().mkpath(Outside("elsewhere")));
    }
    void TearDown() override { QDir::setCurrent(m_old); }

    QString Local(const QString& name) const { return m_root + QLatin1Char('/') + name; }
    QString Outside(const QString& name) const { return m_outside.path() + QLatin1Char('/') + name; }
    static bool Write(const QString& path, const QByteArray& bytes)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    }
    // Empties the launcher folder.
    void Clear()
    {
        for (const QString& name :
            QDir(m_root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
            const QString path = Local(name);
            if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink())
                QDir(path).removeRecursively();
            else
                QFile::remove(path);
        }
    }

    QTemporaryDir m_launcher;
    QTemporaryDir m_outside;
    QString m_old;
    QString m_root;
};

// One call of the door on "sub/name" (or on "sub"): true when it worked.
struct Call {
    const char* name;
    std::function<bool(const QString& root, DownloadFileError*)> run;
    bool writesName = true; // writes "new" into "sub/name" when it works
};

// Writes "new" to "sub/name.tmp" and places it over "sub/name", through
// the descriptor still held or by the identity of the file let go.
std::function<bool(const QString& root, DownloadFileError*)> PlaceWritten(bool held)
{
    return [held](const QString& root, DownloadFileError* error) {
        QFile file;
        const QString temporary = root + QStringLiteral("/sub/name.tmp");
        const QString target = root + QStringLiteral("/sub/name");
        if (!OpenDownloadFile(file, temporary, DownloadFileMode::Fresh, error) || file.write("new", 3) != 3)
            return false;
        if (held)
            return PlaceDownloadFile(file.handle(), temporary, target, 0644, error);
        const DownloadFileIdentity identity = IdentityOf(file.handle());
        file.close();
        return PlaceDownloadFile(identity, temporary, target, 0644, error);
    };
}

std::vector<Call> Calls()
{
    const auto open = [](DownloadFileMode mode) {
        return [mode](const QString& root, DownloadFileError* error) {
            QFile file;
            return OpenDownloadFile(file, root + QStringLiteral("/sub/name"), mode, error) &&
                (mode == DownloadFileMode::Read || file.write("new", 3) == 3);
        };
    };
    return {
        {"open fresh", open(DownloadFileMode::Fresh)},
        {"open to read", open(DownloadFileMode::Read), false},
        {"open to read and write", open(DownloadFileMode::ReadWrite)},
        {"open to append", open(DownloadFileMode::Append)},
        {"write a fresh file",
            [](const QString& root, DownloadFileError* error) {
                return WriteFreshFile(root + QStringLiteral("/sub/name"), "new", 3, error);
            }},
        {"replace a file",
            [](const QString& root, DownloadFileError* error) {
                return ReplaceDownloadFile(root + QStringLiteral("/sub/name"), "new", error);
            }},
        {"make folders",
            [](const QString& root, DownloadFileError* error) {
                return MakeDownloadFolders(root + QStringLiteral("/sub/name/deeper"), error);
            },
            false},
        {"is a folder",
            [](const QString& root, DownloadFileError* error) {
                return IsDownloadFolder(root + QStringLiteral("/sub"), error);
            },
            false},
        {"a file's size",
            [](const QString& root, DownloadFileError* error) {
                return RegularFileSize(root + QStringLiteral("/sub/name"), error) >= 0;
            },
            false},
        {"place a file written and held", PlaceWritten(true)},
        {"place a file written and let go", PlaceWritten(false)},
    };
}

// What stands on the way before a call: at the folder "sub", at "sub/name".
struct Plant {
    const char* name;
    std::function<bool(const QString& root, const QString& outside)> plant;
    bool refusedOnTheWay; // "sub" is no folder: every call but none is refused
};

std::vector<Plant> Plants()
{
    const auto link = [](const QString& to, const QString& at) { return QFile::link(to, at); };
    return {
        {"sub: a link to a folder outside",
            [=](const QString& root, const QString& outside) {
                return link(outside + QStringLiteral("/elsewhere"), root + QStringLiteral("/sub"));
            },
            true},
        {"sub: a dangling link",
            [=](const QString& root, const QString& outside) {
                return link(outside + QStringLiteral("/nowhere"), root + QStringLiteral("/sub"));
            },
            true},
        {"sub: a file",
            [](const QString& root, const QString&) {
                QFile file(root + QStringLiteral("/sub"));
                return file.open(QIODevice::WriteOnly);
            },
            true},
        {"name: a link to a file outside",
            [=](const QString& root, const QString& outside) {
                return QDir().mkpath(root + QStringLiteral("/sub")) &&
                    link(outside + QStringLiteral("/victim"), root + QStringLiteral("/sub/name"));
            },
            false},
        {"name: a dangling link",
            [=](const QString& root, const QString& outside) {
                return QDir().mkpath(root + QStringLiteral("/sub")) &&
                    link(outside + QStringLiteral("/made-here"), root + QStringLiteral("/sub/name"));
            },
            false},
        {"name: a second name of a file outside",
            [](const QString& root, const QString& outside) {
                return QDir().mkpath(root + QStringLiteral("/sub")) &&
                    ::link(QFile::encodeName(outside + QStringLiteral("/victim")).constData(),
                        QFile::encodeName(root + QStringLiteral("/sub/name")).constData()) == 0;
            },
            false},
        {"name: a FIFO",
            [](const QString& root, const QString&) {
                return QDir().mkpath(root + QStringLiteral("/sub")) &&
                    ::mkfifo(QFile::encodeName(root + QStringLiteral("/sub/name")).constData(), 0600) == 0;
            },
            false},
        {"temporary name: a link to a file outside",
            [=](const QString& root, const QString& outside) {
                return QDir().mkpath(root + QStringLiteral("/sub")) &&
                    link(outside + QStringLiteral("/victim"), root + QStringLiteral("/sub/name.tmp"));
            },
            false},
    };
}

TEST_F(DownloadFiles, NothingALinkOrAnotherNamePutsOnTheWayIsFollowedOrAReasonToElevate)
{
    const QMap<QString, QByteArray> outside = Tree(m_outside.path());
    for (const Plant& plant : Plants()) {
        for (const Call& call : Calls()) {
            SCOPED_TRACE(std::string(plant.name) + ", " + call.name);
            Clear();
            ASSERT_TRUE(plant.plant(m_root, m_outside.path()));
            DownloadFileError error;
            const bool worked = call.run(m_root, &error);
            EXPECT_EQ(Tree(m_outside.path()), outside) << "something outside changed";
            EXPECT_FALSE(error.ElevationMayHelp()) << error.text.toStdString() << " (" << error.code << ")";
            if (plant.refusedOnTheWay) {
                EXPECT_FALSE(worked);
                EXPECT_TRUE(error.refused) << error.text.toStdString();
            }
            // What was written stands inside the launcher folder as a file of
            // its own, never reached through a link.
            if (worked && call.writesName) {
                const QFileInfo written(Local(QStringLiteral("sub/name")));
                EXPECT_TRUE(written.isFile() && !written.isSymLink());
                QFile file(written.filePath());
                EXPECT_TRUE(file.open(QIODevice::ReadOnly) && file.readAll().endsWith("new"));
            }
        }
    }
}

// A real permission error: a folder the launcher may not write in.
TEST_F(DownloadFiles, APermissionErrorIsTheOneFailureElevationMayHelp)
{
    ASSERT_TRUE(QDir().mkpath(Local(QStringLiteral("sub"))));
    ASSERT_EQ(::chmod(QFile::encodeName(Local(QStringLiteral("sub"))).constData(), 0555), 0);
    for (const char* name : {"open fresh", "write a fresh file", "replace a file", "make folders",
             "place a file written and held"}) {
        SCOPED_TRACE(name);
        for (const Call& call : Calls()) {
            if (std::string(call.name) != name)
                continue;
            DownloadFileError error;
            bool worked = true;
            {
                const UserFileRights user;
                ASSERT_TRUE(user.Ok());
                worked = call.run(m_root, &error);
            }
            EXPECT_FALSE(worked);
            EXPECT_EQ(error.code, EACCES);
            EXPECT_TRUE(error.ElevationMayHelp());
        }
    }
    ASSERT_EQ(::chmod(QFile::encodeName(Local(QStringLiteral("sub"))).constData(), 0755), 0);
}

// Another thread keeps exchanging the folder "sub" with a link to a folder
// outside (and back) while the calls run in a seeded random order: whichever
// way each race goes, nothing is made or written outside, and no failure
// says elevation may help. ELD_DOWNLOAD_FILES_ROUNDS sets a longer run.
TEST_F(DownloadFiles, ALinkRacingEveryCallIsNeverFollowedNorAReasonToElevate)
{
    const char* rounds = std::getenv("ELD_DOWNLOAD_FILES_ROUNDS");
    const int kRounds = rounds != nullptr ? std::atoi(rounds) : 3000;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    ASSERT_TRUE(QDir().mkpath(Local(QStringLiteral("sub"))));
    ASSERT_TRUE(QFile::link(Outside(QStringLiteral("elsewhere")), Local(QStringLiteral("sub.turned"))));
    const QByteArray sub = QFile::encodeName(Local(QStringLiteral("sub")));
    const QByteArray turned = QFile::encodeName(Local(QStringLiteral("sub.turned")));
    std::atomic<bool> racing{true};
    std::thread racer([&] {
        while (racing.load(std::memory_order_relaxed))
            (void)::renameat2(AT_FDCWD, sub.constData(), AT_FDCWD, turned.constData(), RENAME_EXCHANGE);
    });
    const std::vector<Call> calls = Calls();
    int worked = 0;
    int refused = 0;
    for (int round = 0; round < kRounds; ++round) {
        const Call& call = calls[random() % calls.size()];
        DownloadFileError error;
        if (call.run(m_root, &error))
            ++worked;
        else if (error.refused)
            ++refused;
        ASSERT_FALSE(error.ElevationMayHelp())
            << call.name << ": " << error.text.toStdString() << " (" << error.code << ")";
    }
    racing = false;
    racer.join();
    EXPECT_TRUE(QDir(Outside(QStringLiteral("elsewhere"))).isEmpty())
        << worked << " worked, " << refused << " refused";
    EXPECT_GT(refused, 0) << "the race was never met";
}

// Another thread keeps exchanging the temporary name with a link to a file
// outside while files written under it are placed, held or let go: the file
// written is what takes the target's name, or the placement is refused and
// the target keeps what it held. The target never becomes the link, nothing
// outside changes, and no failure says elevation may help.
TEST_F(DownloadFiles, ALinkRacingThePlacementNeverTakesTheTargetsName)
{
    const char* rounds = std::getenv("ELD_DOWNLOAD_FILES_ROUNDS");
    const int kRounds = rounds != nullptr ? std::atoi(rounds) : 2000;
    ASSERT_TRUE(QDir().mkpath(Local(QStringLiteral("sub"))));
    const QString temporary = Local(QStringLiteral("sub/name.tmp"));
    const QString target = Local(QStringLiteral("sub/name"));
    ASSERT_TRUE(Write(target, "old"));
    ASSERT_TRUE(QFile::link(Outside(QStringLiteral("victim")), Local(QStringLiteral("sub/swap"))));
    const QByteArray swap = QFile::encodeName(Local(QStringLiteral("sub/swap")));
    const QByteArray at = QFile::encodeName(temporary);
    std::atomic<bool> racing{true};
    std::thread racer([&] {
        while (racing.load(std::memory_order_relaxed))
            (void)::renameat2(AT_FDCWD, swap.constData(), AT_FDCWD, at.constData(), RENAME_EXCHANGE);
    });
    QByteArray expected = "old";
    int placed = 0;
    int refused = 0;
    for (int round = 0; round < kRounds; ++round) {
        const QByteArray bytes = "new " + QByteArray::number(round);
        // Every third round there is no old file to exchange with.
        if (round % 3 == 2) {
            ASSERT_TRUE(QFile::remove(target));
            expected.clear();
        }
        QFile file;
        DownloadFileError error;
        bool done = OpenDownloadFile(file, temporary, DownloadFileMode::Fresh, &error) &&
            file.write(bytes) == bytes.size();
        if (done && round % 2 == 0) {
            done = PlaceDownloadFile(file.handle(), temporary, target, 0644, &error);
        } else if (done) {
            const DownloadFileIdentity identity = IdentityOf(file.handle());
            file.close();
            done = PlaceDownloadFile(identity, temporary, target, 0644, &error);
        }
        ASSERT_FALSE(error.ElevationMayHelp()) << error.text.toStdString() << " (" << error.code << ")";
        if (done) {
            expected = bytes;
            ++placed;
        } else if (error.refused) {
            ++refused;
        }
        const QFileInfo info(target);
        ASSERT_FALSE(info.isSymLink())
            << "round " << round << ": the target became " << info.symLinkTarget().toStdString();
        if (expected.isEmpty()) {
            // Refused with no old file: the target stays missing.
            ASSERT_FALSE(info.exists()) << "round " << round;
            ASSERT_TRUE(Write(target, "old"));
            expected = "old";
        }
        QFile placedFile(target);
        ASSERT_TRUE(placedFile.open(QIODevice::ReadOnly));
        ASSERT_EQ(placedFile.readAll(), expected) << "round " << round;
    }
    racing = false;
    racer.join();
    QFile victim(Outside(QStringLiteral("victim")));
    ASSERT_TRUE(victim.open(QIODevice::ReadOnly));
    EXPECT_EQ(victim.readAll(), "outside");
    EXPECT_GT(placed, 0) << refused << " refused";
    EXPECT_GT(refused, 0) << "the race was never met";
}

} // namespace

namespace {

// The installer a raw download runs: its bytes are copied into a sealed copy,
// the copy is hashed and the copy runs. The stored file stays the player's,
// writable under its name: a write through that name after the hash
// (another program of the player's, or the race an elevated run meets) must
// not change what runs. A script, so that its interpreter reads it again
// through /dev/fd as the run goes on.
TEST_F(DownloadFiles, TheInstallerRunIsTheContentThatWasHashed)
{
    const QString path = Local(QStringLiteral("setup.sh"));
    const QByteArray hashed("#!/bin/sh\necho hashed > ran.txt\n");
    const QByteArray swapped("#!/bin/sh\necho swapped > ran.txt\n");
    {
        QFile write(path);
        ASSERT_TRUE(write.open(QIODevice::WriteOnly));
        ASSERT_EQ(write.write(hashed), hashed.size());
    }
    QFile stored;
    ASSERT_TRUE(OpenDownloadFile(stored, path, DownloadFileMode::Read));
    ASSERT_EQ(::fchmod(stored.handle(), 0755), 0);
    std::unique_ptr<QFile> installer = InstallerProcess::SealedCopyOf(stored.handle());
    ASSERT_NE(installer, nullptr);
    const QByteArray expected = QCryptographicHash::hash(hashed, QCryptographicHash::Sha256).toHex();
    ASSERT_EQ(FileDigest::Sha256HexOf(installer->handle()), expected);
    // After the hash: the same file, new bytes, through its name; and the
    // copy itself takes no write, nor a change of size.
    {
        QFile write(path);
        ASSERT_TRUE(write.open(QIODevice::ReadWrite));
        ASSERT_EQ(write.write(swapped), swapped.size());
    }
    {
        QFile copy(QStringLiteral("/proc/self/fd/%1").arg(installer->handle()));
        if (copy.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
            EXPECT_NE(copy.write(swapped), swapped.size());
            EXPECT_FALSE(copy.resize(0));
            EXPECT_FALSE(copy.resize(4096));
        }
    }
    ASSERT_EQ(FileDigest::Sha256HexOf(installer->handle()), expected);
    InstallerProcess process;
    process.setWorkingDirectory(m_root);
    process.Start(std::move(installer), path, {});
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    QFile ran(Local(QStringLiteral("ran.txt")));
    const QByteArray what =
        ran.open(QIODevice::ReadOnly) ? ran.readAll().trimmed() : QByteArray("(nothing ran)");
    EXPECT_EQ(what, QByteArray("hashed")) << "bytes written after the hash were run";
}

// Only a sealed copy runs: the stored file handed over as it is (runnable,
// hashed through its own descriptor) does not start, and nothing of it runs.
TEST_F(DownloadFiles, AnInstallerNotSealedDoesNotStart)
{
    const QString path = Local(QStringLiteral("setup.sh"));
    {
        QFile write(path);
        ASSERT_TRUE(write.open(QIODevice::WriteOnly));
        ASSERT_GT(write.write("#!/bin/sh\necho ran > ran.txt\n"), 0);
    }
    auto stored = std::make_unique<QFile>();
    ASSERT_TRUE(OpenDownloadFile(*stored, path, DownloadFileMode::Read));
    ASSERT_EQ(::fchmod(stored->handle(), 0755), 0);
    InstallerProcess process;
    process.setWorkingDirectory(m_root);
    QProcess::ProcessError error = QProcess::UnknownError;
    QObject::connect(&process, &QProcess::errorOccurred, [&](QProcess::ProcessError e) { error = e; });
    process.Start(std::move(stored), path, {});
    process.waitForFinished(10000);
    EXPECT_EQ(error, QProcess::FailedToStart);
    EXPECT_FALSE(QFile::exists(Local(QStringLiteral("ran.txt"))));
}

} // namespace
