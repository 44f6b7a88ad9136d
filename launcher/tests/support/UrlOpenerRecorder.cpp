/*
 * Installs a recording handler while alive and restores the previous handler when destroyed.
 */
#include "UrlOpenerRecorder.h"

UrlOpenerRecorder::UrlOpenerRecorder()
{
    m_previous = UrlOpener::SetHandler([this](const QUrl& url) {
        m_opened << url;
        return opens;
    });
}

UrlOpenerRecorder::~UrlOpenerRecorder()
{
    UrlOpener::SetHandler(std::move(m_previous));
}
