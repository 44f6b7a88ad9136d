/*
 * Lowers the calling thread's three file-permission overrides through raw capget and capset calls
 * on construction, and puts the saved effective sets back on destruction. The helper below lists
 * the entries under a folder, the folder included, whose owner differs from a given uid.
 */
#include "UserFileRights.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int kOverrides[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};

bool Get(__user_cap_data_struct (&data)[2])
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
}

bool Set(__user_cap_data_struct (&data)[2])
{
    // pid 0: the calling thread alone.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
}

} // namespace

UserFileRights::UserFileRights()
{
    __user_cap_data_struct data[2] = {};
    if (!Get(data))
        return;
    m_effective[0] = data[0].effective;
    m_effective[1] = data[1].effective;
    for (const int capability : kOverrides)
        data[capability / 32].effective &= ~(1u << (capability % 32));
    // When none of the three was effective, m_ok is true without any capset call; m_lowered stays
    // true only if capset succeeded, so the destructor restores only a change that really
    // happened.
    m_lowered = data[0].effective != m_effective[0] || data[1].effective != m_effective[1];
    m_ok = !m_lowered || Set(data);
    m_lowered = m_lowered && m_ok;
}

UserFileRights::~UserFileRights()
{
    if (!m_lowered)
        return;
    __user_cap_data_struct data[2] = {};
    if (!Get(data))
        return;
    data[0].effective = m_effective[0];
    data[1].effective = m_effective[1];
    (void)Set(data);
}

QStringList EntriesNotOwnedBy(const QString& folder, uid_t owner)
{
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    QStringList paths{folder};
    while (it.hasNext())
        paths << it.next();
    QStringList others;
    for (const QString& path : paths) {
        struct stat st { };
        // lstat checks a symbolic link's own owner rather than its target's; an entry whose lstat
        // fails, such as one removed meanwhile, is skipped.
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && st.st_uid != owner)
            others << QDir(folder).relativeFilePath(path);
    }
    return others;
}
