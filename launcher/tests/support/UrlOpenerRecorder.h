#pragma once
// Takes the desktop's place behind UrlOpener for its lifetime and records
// every address the opener handed on (refused addresses never arrive here).

#include "core/UrlOpener.h"

#include <QList>
#include <QUrl>

class UrlOpenerRecorder {
public:
    UrlOpenerRecorder();
    ~UrlOpenerRecorder();
    UrlOpenerRecorder(const UrlOpenerRecorder&) = delete;
    UrlOpenerRecorder& operator=(const UrlOpenerRecorder&) = delete;

    // What the handler answers (true: "opened").
    bool opens = true;

    const QList<QUrl>& Opened() const { return m_opened; }

private:
    QList<QUrl> m_opened;
    UrlOpener::Handler m_previous;
};
