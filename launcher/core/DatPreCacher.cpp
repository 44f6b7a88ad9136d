/*
 * Checks the machine's physical memory against a fixed 2 GiB threshold.
 */
#include "core/DatPreCacher.h"

#include "platform/SystemInfo.h"

#include <QtDebug>

bool DatPreCacher::HasEnoughMemory()
{
    constexpr quint64 kEnoughMemory = quint64(1) << 31;
    const quint64 total = platform::TotalPhysicalMemory();
    // Dividing by 2^30 logs gigabytes: 4294967296 bytes logs 4.
    qDebug() << "DatPreCacher::HasEnoughMemory - total physical memory (GB):"
             << double(total) / double(quint64(1) << 30);
    return total >= kEnoughMemory;
}
