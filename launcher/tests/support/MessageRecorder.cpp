/*
 * Records every Qt message in one process-wide list, guarded by a mutex, while a recorder lives,
 * and can pass each one on to the handler it displaced. The constructor installs Record and
 * empties the list, so a recorder sees only the messages of its own lifetime. The destructor stops
 * forwarding before it puts the earlier handler back. Texts copies the matching entries under the
 * lock, and WaitForStart polls Texts.
 */
#include "MessageRecorder.h"

#include "GameServicesFixture.h"

#include <mutex>
#include <utility>
#include <vector>

namespace {

std::mutex g_mutex;
std::vector<std::pair<QtMsgType, QString>> g_messages;
QtMessageHandler g_forward = nullptr; // the handler that also gets each message

void Record(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // The forward target is copied under the lock and called after the lock is released, so a
    // forwarded handler that itself logs can re-enter Record without locking the non-recursive
    // g_mutex twice.
    QtMessageHandler forward = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_messages.emplace_back(type, text);
        forward = g_forward;
    }
    if (forward != nullptr)
        forward(type, context, text);
}

} // namespace

MessageRecorder::MessageRecorder(Forward forward)
{
    m_previous = qInstallMessageHandler(Record);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_messages.clear();
    // With Forward::No a message goes nowhere else; m_previous is kept either way so the
    // destructor can restore it.
    g_forward = forward == Forward::Yes ? m_previous : nullptr;
}

MessageRecorder::~MessageRecorder()
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_forward = nullptr;
    }
    qInstallMessageHandler(m_previous);
}

QStringList MessageRecorder::Texts(QtMsgType type) const
{
    // The list is never trimmed while a recorder lives; each call copies the matching texts, so
    // callers get a snapshot.
    std::lock_guard<std::mutex> lock(g_mutex);
    QStringList texts;
    for (const auto& [messageType, text] : g_messages) {
        if (messageType == type)
            texts << text;
    }
    return texts;
}

bool MessageRecorder::WaitForStart(QtMsgType type, const QString& start, int timeoutMs) const
{
    // Texts is read again on every poll, so a message recorded during the wait counts.
    return WaitUntil(
        [&] {
            for (const QString& text : Texts(type))
                if (text.startsWith(start))
                    return true;
            return false;
        },
        timeoutMs);
}
