#pragma once
// For its lifetime, the calling thread's file accesses are checked as an
// ordinary user's: root's overrides of file permissions (CAP_DAC_OVERRIDE,
// CAP_DAC_READ_SEARCH, CAP_FOWNER) are lowered from its effective set and
// raised again at the end. So a folder without write permission makes a
// step fail with a real EACCES, whether the tests run as root or not. Other
// threads keep their rights (capabilities are per thread). And whose the
// entries below a folder are, for the tests of runs as root on a player's
// folders.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <sys/types.h>

// The entries below `folder`, the folder itself included ("."), that are not
// `owner`'s, as names relative to it; one gone meanwhile is passed over.
QStringList EntriesNotOwnedBy(const QString& folder, uid_t owner);

class UserFileRights {
public:
    UserFileRights();
    ~UserFileRights();
    UserFileRights(const UserFileRights&) = delete;
    UserFileRights& operator=(const UserFileRights&) = delete;

    // Whether the rights were lowered (or there were none to lower).
    bool Ok() const { return m_ok; }

private:
    bool m_ok = false;
    bool m_lowered = false;
    std::uint32_t m_effective[2] = {0, 0};
};
