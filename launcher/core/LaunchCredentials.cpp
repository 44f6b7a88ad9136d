#include "core/LaunchCredentials.h"

#include <cstdlib>
#include <cstring>

namespace {
QString g_commandLinePassword;
QString g_environmentPassword;
} // namespace

void LaunchCredentials::Capture(int argc, char** argv)
{
    g_commandLinePassword = QString();
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-password") != 0)
            continue;
        char* value = argv[i + 1];
        if (g_commandLinePassword.isNull())
            g_commandLinePassword = QString::fromLocal8Bit(value);
        std::memset(value, 0, std::strlen(value));
        ++i;
    }
    g_environmentPassword = TakeEnvironmentPassword();
}

QString LaunchCredentials::CommandLinePassword()
{
    return g_commandLinePassword;
}

QString LaunchCredentials::EnvironmentPassword()
{
    return g_environmentPassword;
}

QString LaunchCredentials::TakeEnvironmentPassword()
{
    char* value = std::getenv(kPasswordVariable);
    if (value == nullptr)
        return QString();
    const QString password = QString::fromLocal8Bit(value);
    // The bytes live in the block /proc/<pid>/environ shows for the whole
    // life of the process; unsetenv alone would leave them there.
    std::memset(value, 0, std::strlen(value));
    unsetenv(kPasswordVariable);
    return password;
}
