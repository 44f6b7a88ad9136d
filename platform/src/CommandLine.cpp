#include "platform/CommandLine.h"

#include "platform/Utf.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr const char* kSecretWords[] = {"password", "passwd", "secret", "token", "ticket"};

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
    const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return arguments;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    // Every argument ends in a NUL; an empty argument is an empty field.
    size_t start = 0;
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

std::vector<std::string> WithoutSecrets(const std::vector<std::string>& arguments)
{
    std::vector<std::string> kept;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const size_t separator = argument.find_first_of("=:");
        const bool isSwitch = !argument.empty() && argument[0] == '-';
        // The program itself, and a plain argument that merely holds a word
        // ("tokens.txt"), are no secrets.
        if (i == 0 || !NamesSecret(std::string_view(argument).substr(0, separator)) ||
            (separator == std::string::npos && !isSwitch)) {
            kept.push_back(argument);
            continue;
        }
        // "-password hunter2": the value is the next argument and goes too.
        if (separator == std::string::npos)
            ++i;
    }
    return kept;
}

[[nodiscard]] bool OwnCommandLine(std::string& line, Secrets secrets)
{
    const std::vector<std::string> arguments = ArgumentsFor(secrets);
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
        if (!WidenUtf8(arguments[i], wide[i]))
            return false;
    }
    return JoinQuotedArguments(wide, line);
}

} // namespace platform
