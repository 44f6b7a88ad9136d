#pragma once
// Records the messages the launcher emits (type and text) for its lifetime,
// in place of the installed message handler, or in front of it with
// Forward::Yes (the launcher log then still gets every message).

#include <QString>
#include <QStringList>
#include <QtGlobal>

class MessageRecorder {
public:
    enum class Forward {
        No,
        Yes
    };
    explicit MessageRecorder(Forward forward = Forward::No);
    ~MessageRecorder();
    MessageRecorder(const MessageRecorder&) = delete;
    MessageRecorder& operator=(const MessageRecorder&) = delete;

    // Texts of the recorded messages of one type, in order.
    QStringList Texts(QtMsgType type) const;
    bool Contains(QtMsgType type, const QString& text) const { return Texts(type).contains(text); }
    // Waits (processing events) until a message of `type` starts with
    // `start`; false when none did within `timeoutMs`.
    bool WaitForStart(QtMsgType type, const QString& start, int timeoutMs = 10000) const;

private:
    QtMessageHandler m_previous;
};
