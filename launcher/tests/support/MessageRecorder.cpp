#include "MessageRecorder.h"

#include <mutex>
#include <utility>
#include <vector>

namespace {

std::mutex g_mutex;
std::vector<std::pair<QtMsgType, QString>> g_messages;

void Record(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_messages.emplace_back(type, text);
}

} // namespace

MessageRecorder::MessageRecorder()
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_messages.clear();
    }
    m_previous = qInstallMessageHandler(Record);
}

MessageRecorder::~MessageRecorder()
{
    qInstallMessageHandler(m_previous);
}

QStringList MessageRecorder::Texts(QtMsgType type) const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    QStringList texts;
    for (const auto& [messageType, text] : g_messages) {
        if (messageType == type)
            texts << text;
    }
    return texts;
}
