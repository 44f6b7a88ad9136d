#include "core/LaunchCredentials.h"

#include <platform/CommandLine.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {
QString g_commandLinePassword;
QString g_environmentPassword;
} // namespace

namespace {

// The values handed over beside the command line (the self-patcher hands on
// what the patch client handed it: platform::TakeHandedSecrets), each in
// place of its hand-over word, by the argument's index; empty when nothing
// was handed over or the values do not match the words one to one.
std::vector<std::string> HandedOverValues(int argc, char** argv)
{
    std::vector<std::string> values;
    std::string why;
    if (platform::TakeHandedSecrets(values, why) != platform::HandOver::Taken)
        return {};
    const std::vector<std::string_view> arguments(argv, argv + argc);
    const std::vector<platform::ArgumentSecret> kinds = platform::FindSecrets(arguments);
    std::vector<std::string> byIndex(static_cast<size_t>(argc));
    size_t next = 0;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (kinds[i] == platform::ArgumentSecret::Value && arguments[i] == platform::kHandedOverSecret) {
            if (next == values.size())
                return {};
            byIndex[i] = values[next++];
        }
    }
    if (next != values.size())
        return {};
    return byIndex;
}

} // namespace

void LaunchCredentials::Capture(int argc, char** argv)
{
    g_commandLinePassword = QString();
    const std::vector<std::string> handed = HandedOverValues(argc, argv);
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-password") != 0)
            continue;
        char* value = argv[i + 1];
        // The hand-over word is never a password: without its value, none.
        const bool word = std::strcmp(value, platform::kHandedOverSecret) == 0;
        const std::string* handedValue =
            word && !handed.empty() && !handed[static_cast<size_t>(i) + 1].empty()
            ? &handed[static_cast<size_t>(i) + 1]
            : nullptr;
        if (g_commandLinePassword.isNull() && (!word || handedValue))
            g_commandLinePassword =
                handedValue ? QString::fromStdString(*handedValue) : QString::fromLocal8Bit(value);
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
