/*
 * A named QObject holding a download's total, 1 when none is given; completing it also calls
 * SetCurrent with GetTotal().
 */
#include "core/DownloadMetaData.h"

DownloadMetaData::DownloadMetaData(const QString& name, QObject* parent) : DownloadMetaData(name, 1, parent)
{
}

DownloadMetaData::DownloadMetaData(const QString& name, qint64 total, QObject* parent)
    : QObject(parent), m_name(name), m_total(total)
{
}

void DownloadMetaData::SetComplete(bool complete)
{
    m_complete = complete;
    SetCurrent(GetTotal());
}
