/*
 * Holds one progress record's values and announces changes through DownloadInfoProvider under the
 * index that the provider assigned.
 */
#include "patching/DownloadMetaData.h"

#include "patching/DownloadInfoProvider.h"

DownloadMetaData::DownloadMetaData(const QString& name, QObject* parent) : DownloadMetaData(name, 1, parent)
{
}

DownloadMetaData::DownloadMetaData(const QString& name, qint64 total, QObject* parent)
    : QObject(parent), m_name(name), m_total(total), m_statusText(tr(""))
{
}

void DownloadMetaData::SetComplete(bool complete)
{
    m_complete = complete;
    // Current becomes total whether the flag is set or cleared, so clearing it still leaves a full
    // count.
    SetCurrent(GetTotal());
}

void DownloadMetaData::NotifyChanged()
{
    DownloadInfoProvider::UpdateInfo(m_index);
}

FilePatchDownloadMetaData::FilePatchDownloadMetaData(const QString& name, QObject* parent)
    : DownloadMetaData(name, parent)
{
}
