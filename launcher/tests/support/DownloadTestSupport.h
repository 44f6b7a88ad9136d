#pragma once
// What the multi-part download tests share: a retry scheduler that records
// each requested delay and fires at once, an event loop run until a
// condition holds, and the digests the operator's "generated" service wrote.

#include "patching/FilePartDownload.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

namespace testsupport {
class TestOperator;
}

// Deterministic content of `size` bytes that differs at every offset of a
// part; other seeds give other content.
QByteArray Pattern(qint64 size, int seed = 1);
// Lower-case hexadecimal MD5 of `bytes`.
QString Md5Hex(const QByteArray& bytes);

class RecordingScheduler {
public:
    // The scheduler to install; it records into this object, which must
    // outlive the downloads using it.
    RetryScheduler Get();
    std::vector<int> delays;
};

// A large list's entries: `count` - 1 entries head + i + tail (i from 0),
// then `last`.
QByteArray NumberedEntries(int count, const QByteArray& head, const QByteArray& tail, const QByteArray& last);

// Runs the test application's event loop: `start` first, then until `done`
// holds (checked every few milliseconds) or `timeoutMs` pass. Ending the loop
// emits aboutToQuit, as a quitting launcher does. True when `done` held.
bool RunUntil(const std::function<void()>& start, const std::function<bool()>& done, int timeoutMs = 20000);

// One file of the operator's generated.json (in `folder`).
struct GeneratedFile {
    qint64 size = -1;
    QByteArray md5;
    QByteArray sha256;
};
GeneratedFile ReadGenerated(const QString& folder, const QString& name);

// A small file system mounted for a test (a tmpfs of `bytes` at `folder`,
// made when missing), unmounted (detached) at the end or by Remove. Only
// root (or a process in a mount namespace of its own) can mount one:
// Mounted() says whether it worked.
class SmallFileSystem {
public:
    SmallFileSystem(const QString& folder, qint64 bytes);
    ~SmallFileSystem() { Remove(); }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    void Remove();
    bool Mounted() const { return m_mounted; }

private:
    QString m_folder;
    bool m_mounted = false;
};

// The Range header of each journal request for `path`, in order ("-" for none).
QStringList RangesRequested(testsupport::TestOperator& op, const std::string& path);
