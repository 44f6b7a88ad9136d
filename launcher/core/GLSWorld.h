#pragma once
// One world of a data centre, as the data-centre reply lists it, with its
// live status. A plain value record.

#include "core/GLSWorldStatus.h"

#include <QString>
#include <QUrl>

struct GLSWorld {
    QString Name; // without its qualifiers
    QUrl LoginServerUrl;
    QString ChatServerUrl;
    QUrl StatusServerUrl; // where the world's own status document lies
    int Order = 0; // as the reply gives it; 0 when missing or not a number
    QString Qualifiers; // the text between "[" and "]" of the name, or empty
    QString Language; // the world's language code
    GLSWorldStatus m_status;
};
