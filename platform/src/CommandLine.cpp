/*
 * Builds command lines for this process on Linux and keeps secrets out of them. OwnArguments reads
 * the arguments from /proc/self/cmdline, and FindSecrets marks the ones whose names look secret.
 * WithoutSecrets drops those arguments, BlankSecrets masks them in a copy, and BlankOwnSecrets
 * overwrites them in the process's own argument memory. Joined lines quote every argument and
 * refuse any argument that is empty or holds a double quote, in UTF-8 or, after WidenUtf8, in
 * UTF-16. Secrets can also reach a child through a sealed memory file: SealHandedSecrets makes it,
 * StartDetached passes it at a fixed descriptor named in an environment variable, and
 * TakeHandedSecrets in the child checks and reads it once.
 */
#include "platform/CommandLine.h"

#include "platform/Utf.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// StartDetached copies the child's environment from this list of the process's variables.
extern char** environ;

namespace platform {

namespace {

// Each word is matched as a lowercase substring of the part before the first '=' or ':', so
// "--DbPassword=x" and "--tokens" both count.
constexpr const char* kSecretWords[] = {"password", "passwd", "secret", "token", "ticket"};

// There is no escaping: an argument that is empty or holds a quote is refused rather than quoted
// wrongly, and line is left as it was.
template <typename CharT>
[[nodiscard]] bool AppendQuoted(std::basic_string<CharT>& line, std::basic_string_view<CharT> argument)
{
    if (argument.empty() || argument.find(CharT('"')) != std::basic_string_view<CharT>::npos)
        return false;
    line += CharT('"');
    line += argument;
    line += CharT('"');
    return true;
}

// On any refused argument the whole line is cleared, so a caller never sees a partial line.
template <typename CharT>
[[nodiscard]] bool JoinQuoted(
    const std::vector<std::basic_string<CharT>>& arguments, std::basic_string<CharT>& line)
{
    line.clear();
    for (const std::basic_string<CharT>& argument : arguments) {
        if (!line.empty())
            line += CharT(' ');
        if (!AppendQuoted<CharT>(line, argument)) {
            line.clear();
            return false;
        }
    }
    return true;
}

} // namespace

[[nodiscard]] bool WidenUtf8(std::string_view text, std::u16string& wide)
{
    wide.clear();
    // The decoder stops at a 0 unit, so decode from a terminated copy.
    const std::string terminated(text);
    const char* s = terminated.c_str();
    const char* end = s + terminated.size();
    while (s < end) {
        const char32_t cp = utf::DecodeUtf8(s);
        // A 0 before the end can only be a NUL inside the text, which cannot survive a terminated
        // string, so it is refused like bad UTF-8.
        if (cp == utf::kInvalid || cp == 0) {
            wide.clear();
            return false;
        }
        char16_t units[2];
        wide.append(units, utf::EncodeUtf16(cp, units));
    }
    return true;
}

namespace {

// The whole text of a file of /proc ("" when it cannot be read).
std::string ReadProcText(const char* path)
{
    std::string text;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    ssize_t n;
    // Reading stops at end of file or at any error other than EINTR; an error halfway returns the
    // bytes read so far.
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

std::vector<ArgumentSecret> SecretsOf(const std::vector<std::string>& arguments)
{
    return FindSecrets(std::vector<std::string_view>(arguments.begin(), arguments.end()));
}

// Secrets::LeaveOut drops secret switches, their values and assignments entirely; any other choice
// returns every argument unchanged.
std::vector<std::string> ArgumentsFor(Secrets secrets)
{
    std::vector<std::string> arguments = OwnArguments();
    return secrets == Secrets::LeaveOut ? WithoutSecrets(arguments) : arguments;
}

} // namespace

[[nodiscard]] bool AppendQuotedArgument(std::string& line, std::string_view argument)
{
    return AppendQuoted<char>(line, argument);
}

[[nodiscard]] bool AppendQuotedArgument(std::u16string& line, std::u16string_view argument)
{
    return AppendQuoted<char16_t>(line, argument);
}

[[nodiscard]] bool JoinQuotedArguments(const std::vector<std::string>& arguments, std::string& line)
{
    return JoinQuoted(arguments, line);
}

[[nodiscard]] bool JoinQuotedArguments(const std::vector<std::u16string>& arguments, std::u16string& line)
{
    return JoinQuoted(arguments, line);
}

std::vector<std::string> OwnArguments()
{
    std::vector<std::string> arguments;
    const std::string text = ReadProcText("/proc/self/cmdline");
    // Every argument ends in a NUL; an empty argument is an empty field.
    size_t start = 0;
    // Stopping at the last NUL means the trailing terminator adds no empty argument: "a\0\0b\0"
    // gives "a", "" and "b".
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        arguments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

bool NamesSecret(std::string_view name) noexcept
{
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    for (const char* word : kSecretWords) {
        if (lower.find(word) != std::string::npos)
            return true;
    }
    return false;
}

std::vector<ArgumentSecret> FindSecrets(const std::vector<std::string_view>& arguments)
{
    std::vector<ArgumentSecret> kinds(arguments.size(), ArgumentSecret::None);
    // Index 0 is the program path and is never marked. A name that matches with no separator and
    // no leading '-' stays None.
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        const size_t separator = argument.find_first_of("=:");
        if (!NamesSecret(argument.substr(0, separator)))
            continue;
        if (separator != std::string_view::npos) {
            kinds[i] = ArgumentSecret::Assignment;
        } else if (!argument.empty() && argument[0] == '-') {
            // "-password hunter2": the value is the next argument.
            kinds[i] = ArgumentSecret::Switch;
            if (i + 1 < arguments.size())
                kinds[++i] = ArgumentSecret::Value;
        }
    }
    return kinds;
}

std::vector<std::string> WithoutSecrets(const std::vector<std::string>& arguments)
{
    const std::vector<ArgumentSecret> kinds = SecretsOf(arguments);
    std::vector<std::string> kept;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (kinds[i] == ArgumentSecret::None)
            kept.push_back(arguments[i]);
    }
    return kept;
}

std::vector<std::string> BlankSecrets(const std::vector<std::string>& arguments)
{
    const std::vector<ArgumentSecret> kinds = SecretsOf(arguments);
    std::vector<std::string> shown = arguments;
    // Switch arguments stay visible; only their following value is replaced. "--token=abc" becomes
    // "--token=" followed by kBlankedSecret.
    for (size_t i = 0; i < shown.size(); ++i) {
        if (kinds[i] == ArgumentSecret::Value)
            shown[i] = kBlankedSecret;
        else if (kinds[i] == ArgumentSecret::Assignment)
            shown[i] = shown[i].substr(0, shown[i].find_first_of("=:") + 1) + kBlankedSecret;
    }
    return shown;
}

bool BlankOwnSecrets()
{
    // The kernel keeps the arguments, NUL-separated, in [arg_start, arg_end)
    // of the process's memory: fields 48 and 49 of /proc/self/stat.
    const std::string stat = ReadProcText("/proc/self/stat");
    // The name in field 2 may hold blanks and parentheses: count from its end.
    const char* field = std::strrchr(stat.c_str(), ')');
    unsigned long long argStart = 0, argEnd = 0;
    // field starts at the ')' ending field 2; each space found at step number comes before field
    // number+1, so steps 47 and 48 read fields 48 and 49.
    for (int number = 2; field && number < 49; ++number) {
        field = std::strchr(field + 1, ' ');
        if (field && number == 47)
            argStart = std::strtoull(field + 1, nullptr, 10);
        else if (field && number == 48)
            argEnd = std::strtoull(field + 1, nullptr, 10);
    }
    // A line that cannot be parsed leaves both values 0, and nothing is written.
    if (argStart == 0 || argEnd <= argStart)
        return false;
    char* const area = reinterpret_cast<char*>(static_cast<uintptr_t>(argStart));
    const size_t size = static_cast<size_t>(argEnd - argStart);
    std::vector<std::string_view> arguments;
    // Each view points into the live argument area itself, so the memset below changes what these
    // views show, though only after every kind has been decided.
    for (size_t at = 0; at < size;) {
        const char* start = area + at;
        const size_t left = size - at;
        const void* end = std::memchr(start, '\0', left);
        const size_t count = end ? static_cast<size_t>(static_cast<const char*>(end) - start) : left;
        arguments.emplace_back(start, count);
        at += count + 1;
    }
    const std::vector<ArgumentSecret> kinds = FindSecrets(arguments);
    for (size_t i = 0; i < arguments.size(); ++i) {
        // Each secret byte becomes '*': the NULs between the arguments stay,
        // so the argument count and every other argument are as they were.
        size_t from = arguments[i].size();
        // For None and Switch, from stays at the argument's size and nothing is overwritten; for
        // "--password=abc", from is 11 and the result is "--password=***".
        if (kinds[i] == ArgumentSecret::Value)
            from = 0;
        else if (kinds[i] == ArgumentSecret::Assignment)
            from = arguments[i].find_first_of("=:") + 1;
        char* text = area + (arguments[i].data() - area);
        std::memset(text + from, '*', arguments[i].size() - from);
    }
    return true;
}

int SealHandedSecrets(const std::vector<std::string>& values)
{
    std::string content;
    for (const std::string& value : values) {
        // Values are stored NUL-terminated, so an empty value or an inner NUL could not be told
        // apart when the values are read back.
        if (value.empty() || value.find('\0') != std::string::npos) {
            errno = EINVAL;
            return -1;
        }
        content += value;
        content += '\0';
    }
    // An empty list is refused too, because TakeHandedSecrets refuses a file of 0 bytes.
    if (content.empty() || content.size() > kMaxHandedSecretsBytes) {
        errno = EINVAL;
        return -1;
    }
    int fd = memfd_create("handed-secrets", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return -1;
    if (fd <= kHandedSecretsDescriptor) {
        // The starter moves the file to kHandedSecretsDescriptor in the
        // child: a file already there would keep its close-on-exec flag.
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, kHandedSecretsDescriptor + 1);
        const int err = errno;
        close(fd);
        errno = err;
        if (moved < 0)
            return -1;
        fd = moved;
    }
    size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            close(fd);
            errno = err;
            return -1;
        }
        written += static_cast<size_t>(n);
    }
    // Once sealed, the content cannot change size or bytes, and F_SEAL_SEAL stops any further seal
    // changes; the child checks the first three seals.
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Returns 0 or an errno-style code from posix_spawn, never -1. args[0] is used as a path, since
// posix_spawn does not search PATH.
int StartDetached(const std::vector<std::string>& args, int secrets)
{
    if (args.empty())
        return EINVAL;
    const std::string name = std::string(kHandedSecretsVariable) + "=";
    std::string named;
    std::vector<char*> environment;
    // Any inherited hand-over variable is left out, so the child only sees one when secrets are
    // handed in this call.
    for (char** variable = environ; *variable; ++variable) {
        if (std::strncmp(*variable, name.c_str(), name.size()) != 0)
            environment.push_back(*variable);
    }
    if (secrets >= 0) {
        named = name + std::to_string(kHandedSecretsDescriptor);
        environment.push_back(named.data());
    }
    environment.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return ENOMEM;
    if (secrets >= 0) {
        // secrets is above the fixed descriptor and close-on-exec: only the
        // copy made here reaches the child.
        posix_spawn_file_actions_adddup2(&actions, secrets, kHandedSecretsDescriptor);
        posix_spawn_file_actions_addclosefrom_np(&actions, kHandedSecretsDescriptor + 1);
    } else {
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return ENOMEM;
    }
    // The child starts its own session, apart from this process's terminal and process group.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int err =
        posix_spawn(&pid, args[0].c_str(), &actions, &attributes, argv.data(), environment.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return err;
}

HandOver TakeHandedSecrets(std::vector<std::string>& values, std::string& why)
{
    values.clear();
    const char* variable = std::getenv(kHandedSecretsVariable);
    if (!variable)
        return HandOver::Absent;
    const std::string text = variable;
    // The variable is removed at once, so children of this process do not inherit a stale
    // descriptor number.
    unsetenv(kHandedSecretsVariable);
    const auto refused = [&](const std::string& reason) {
        values.clear();
        why = reason;
        return HandOver::Refused;
    };
    int fd = 0;
    for (const char c : text) {
        // The bound is checked before each multiply, so fd cannot overflow int; any sign or other
        // character is refused.
        if (c < '0' || c > '9' || fd > 100000000)
            return refused("<" + text + "> is not a descriptor number");
        fd = fd * 10 + (c - '0');
    }
    // Empty text leaves fd at 0, so it is refused here together with the standard streams 0 to 2.
    if (text.empty() || fd <= 2)
        return refused("the descriptor number <" + text + "> is no hand-over descriptor");
    struct stat info;
    if (fstat(fd, &info) != 0)
        return refused("descriptor " + text + " is not open");
    const int sealsNeeded = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW;
    const int seals = fcntl(fd, F_GET_SEALS);
    if (!S_ISREG(info.st_mode) || seals < 0 || (seals & sealsNeeded) != sealsNeeded)
        return refused("descriptor " + text + " is not a sealed file");
    const auto closed = [fd](HandOver result) {
        close(fd);
        return result;
    };
    // Only from here on is the descriptor closed when refusing, and closed when the values are
    // taken.
    if (info.st_size <= 0 || static_cast<uint64_t>(info.st_size) > kMaxHandedSecretsBytes)
        return closed(refused("the file holds " + std::to_string(info.st_size) + " bytes, not 1 to " +
            std::to_string(kMaxHandedSecretsBytes)));
    std::string content(static_cast<size_t>(info.st_size), '\0');
    size_t got = 0;
    while (got < content.size()) {
        // pread reads from explicit offsets, so the file's own position does not matter.
        const ssize_t n = pread(fd, content.data() + got, content.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return closed(refused("the file could not be read"));
        got += static_cast<size_t>(n);
    }
    // A final NUL guarantees find below always succeeds: "ab\0c\0" gives "ab" and "c".
    if (content.back() != '\0')
        return closed(refused("the last value is not ended"));
    std::u16string wide;
    for (size_t at = 0; at < content.size();) {
        const size_t end = content.find('\0', at);
        if (end == at)
            return closed(refused("a value is empty"));
        const std::string_view value(content.data() + at, end - at);
        // The UTF-16 form is thrown away; the call only checks that each value is valid UTF-8
        // without NULs.
        if (!WidenUtf8(value, wide))
            return closed(refused("a value is not UTF-8"));
        values.emplace_back(value);
        at = end + 1;
    }
    return closed(HandOver::Taken);
}

[[nodiscard]] bool OwnCommandLine(std::string& line, Secrets secrets)
{
    const std::vector<std::string> arguments = ArgumentsFor(secrets);
    // A process whose arguments could not be read, or whose every argument was dropped, gives an
    // empty line and false.
    if (arguments.empty()) {
        line.clear();
        return false;
    }
    return JoinQuotedArguments(arguments, line);
}

[[nodiscard]] bool OwnCommandLineW(std::u16string& line, Secrets secrets)
{
    line.clear();
    const std::vector<std::string> arguments = ArgumentsFor(secrets);
    if (arguments.empty())
        return false;
    std::vector<std::u16string> wide(arguments.size());
    for (size_t i = 0; i < arguments.size(); ++i) {
        // One argument that is not valid UTF-8 fails the whole line, which stays empty.
        if (!WidenUtf8(arguments[i], wide[i]))
            return false;
    }
    return JoinQuotedArguments(wide, line);
}

} // namespace platform
