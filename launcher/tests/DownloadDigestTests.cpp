// The launcher's file digests (libcrypto through FileDigest): known answers,
// the same digest whichever way the bytes are fed, the read-block edges of
// FileSha256Hex against an independent implementation, and what cannot be
// read: a missing name, a folder or a FIFO (which must never hold the
// launcher) has no digest and is no program.

#include "DownloadTestSupport.h"
#include "core/DownloadRules.h"
#include "patching/FileDigest.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 kBlock = FileDigest::kReadBlock;

TEST(FileDigest, KnownAnswersAndOnlyTheKindsAskedFor)
{
    const struct {
        QByteArray input;
        QByteArray md5;
        QByteArray sha256;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e",
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72",
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        FileDigest both(FileDigest::kMd5 | FileDigest::kSha256);
        both.Add(c.input.constData(), c.input.size());
        EXPECT_EQ(both.Md5Hex(), c.md5);
        EXPECT_EQ(both.Sha256Hex(), c.sha256);
        // Asking again repeats the result; bytes after the end change nothing.
        both.Add("x", 1);
        EXPECT_EQ(both.Sha256Hex(), c.sha256);

        FileDigest md5Only(FileDigest::kMd5);
        md5Only.Add(c.input.constData(), c.input.size());
        EXPECT_EQ(md5Only.Md5Hex(), c.md5);
        EXPECT_TRUE(md5Only.Sha256Hex().isEmpty());
        FileDigest none(0);
        none.Add(c.input.constData(), c.input.size());
        EXPECT_TRUE(none.Md5Hex().isEmpty());
        EXPECT_TRUE(none.Sha256Hex().isEmpty());
    }
}

TEST(FileDigest, FilesAtTheReadBlockEdgesAgreeWithAnIndependentHash)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (qint64 size : {qint64(0), qint64(1), kBlock - 1, kBlock, kBlock + 1, 3 * kBlock + 17}) {
        SCOPED_TRACE(size);
        const QByteArray content = Pattern(size, static_cast<int>(size % 97));
        const QString path = dir.filePath(QStringLiteral("f%1").arg(size));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(content), size);
        file.close();
        const QByteArray expected = QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
        EXPECT_EQ(FileDigest::FileSha256Hex(path), expected);

        // Fed from the descriptor in two pieces at an offset, or byte runs
        // from memory: the same digests.
        const int fd = open(QFile::encodeName(path).constData(), O_RDONLY);
        ASSERT_GE(fd, 0);
        const qint64 split = size / 3;
        FileDigest pieces(FileDigest::kMd5 | FileDigest::kSha256);
        EXPECT_TRUE(pieces.AddFromFile(fd, 0, split));
        EXPECT_TRUE(pieces.AddFromFile(fd, split, size - split));
        EXPECT_EQ(pieces.Sha256Hex(), expected);
        EXPECT_EQ(pieces.Md5Hex(), QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex());
        FileDigest toEnd(FileDigest::kSha256);
        EXPECT_TRUE(toEnd.AddFromFile(fd, split, -1));
        EXPECT_EQ(toEnd.Sha256Hex(),
            QCryptographicHash::hash(content.mid(static_cast<int>(split)), QCryptographicHash::Sha256)
                .toHex());
        // Asking for one byte past the end fails.
        FileDigest past(FileDigest::kSha256);
        EXPECT_FALSE(past.AddFromFile(fd, split, size - split + 1));
        close(fd);
    }
}

TEST(FileDigest, WhatCannotBeReadHasNoDigest)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    EXPECT_TRUE(FileDigest::FileSha256Hex(dir.filePath("missing")).isEmpty());
    EXPECT_TRUE(FileDigest::FileSha256Hex(dir.path()).isEmpty()) << "a folder";
    const QString fifo = dir.filePath("fifo");
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_TRUE(FileDigest::FileSha256Hex(fifo).isEmpty()) << "a FIFO, read without waiting for a writer";
    FileDigest closed(FileDigest::kSha256);
    EXPECT_FALSE(closed.AddFromFile(-1, 0, 10));
}

// Whether a file is a program is read from its first bytes, and only from a
// regular file: anything else (a FIFO no writer opens among them) answers
// "no" at once.
TEST(DownloadRules, OnlyARegularFileThatStartsWithTheElfHeaderIsAProgram)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray elf("\x7f"
                         "ELF",
        4);
    auto write = [&dir](const char* name, const QByteArray& bytes) {
        QFile file(dir.filePath(name));
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    ASSERT_TRUE(write("program", elf + "\2\1\1 rest"));
    ASSERT_TRUE(write("header-only", elf));
    ASSERT_TRUE(write("short", elf.left(3)));
    ASSERT_TRUE(write("empty", QByteArray()));
    ASSERT_TRUE(write("text", "#!/bin/sh\n"));
    ASSERT_EQ(mkfifo(QFile::encodeName(dir.filePath("fifo")).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(dir.filePath("program"), dir.filePath("link-to-program")));
    const struct {
        const char* name;
        bool program;
    } cases[] = {
        {"program", true},
        {"header-only", true},
        {"link-to-program", true},
        {"short", false},
        {"empty", false},
        {"text", false},
        {"fifo", false},
        {"missing", false},
        {".", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(download_rules::IsElfFile(dir.filePath(c.name)), c.program) << c.name;
}

} // namespace
