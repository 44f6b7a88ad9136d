/*
 * Holds the process-wide list of progress records in a singleton created on first use, and turns
 * change notices into its signal.
 */
#include "core/DownloadInfoProvider.h"

#include "core/DownloadMetaData.h"

DownloadInfoProvider* DownloadInfoProvider::Instance()
{
    static DownloadInfoProvider* provider = new DownloadInfoProvider;
    return provider;
}

bool DownloadInfoProvider::InfoExists(qint32 index)
{
    return index >= 0 && index < Instance()->m_infos.size();
}

DownloadMetaData* DownloadInfoProvider::GetInfo(qint32 index)
{
    return InfoExists(index) ? Instance()->m_infos.at(index) : nullptr;
}

qint32 DownloadInfoProvider::AddInfo(DownloadMetaData* record)
{
    QList<DownloadMetaData*>& infos = Instance()->m_infos;
    infos.append(record);
    // indexOf finds the first occurrence: appending a record already registered at 0 returns 0
    // again, though the list now holds it twice.
    const qint32 index = infos.indexOf(record);
    record->SetIndex(index);
    return index;
}

void DownloadInfoProvider::ClearInfos()
{
    Instance()->m_infos.clear();
}

void DownloadInfoProvider::UpdateInfo(qint32 index)
{
    emit Instance()->OnUpdateConnectionProgress(index);
}
