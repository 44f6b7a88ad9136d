#pragma once
// The process's command line as one string, in place of the system call that
// hands a Windows program its command line, and the quoting rule that writes
// argument lists for the programs that read a command line back.
//
// The grammar those readers use: arguments are split at blanks (0x20 only;
// a tab is an ordinary character), a double quote switches quoting on or off
// and is dropped, and there are no escapes. So every argument is written in
// double quotes, which carries blanks, tabs and any other character but two
// kinds: an argument holding '"' (the grammar has no way to write it) and an
// empty argument (the grammar drops it). Those cannot be carried, and every
// function here reports them as a failure instead of writing a line that
// would read back as something else.
//
// Narrow text is UTF-8; wide text is UTF-16 in char16_t.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Appends '"' + argument + '"' to line. False, line unchanged, when the
// argument is empty or holds '"'.
[[nodiscard]] bool AppendQuotedArgument(std::string& line, std::string_view argument);
[[nodiscard]] bool AppendQuotedArgument(std::u16string& line, std::u16string_view argument);

// The arguments, each quoted, separated by one blank. False, line empty, when
// one of them cannot be carried.
[[nodiscard]] bool JoinQuotedArguments(const std::vector<std::string>& arguments, std::string& line);
[[nodiscard]] bool JoinQuotedArguments(const std::vector<std::u16string>& arguments, std::u16string& line);

// Strict UTF-8 to UTF-16 (platform/Utf.h rules). False, wide cleared, for
// any invalid sequence or an embedded 0 byte.
[[nodiscard]] bool WidenUtf8(std::string_view text, std::u16string& wide);

// The running process's own arguments as the kernel keeps them
// (/proc/self/cmdline), the program first. Empty when they cannot be read.
std::vector<std::string> OwnArguments();

// Whether a switch name holds one of the words that mark a secret
// ("password", "passwd", "secret", "token", "ticket", any letter case).
bool NamesSecret(std::string_view name) noexcept;

// Where an argument list holds secrets, one entry per argument. The program
// itself (the first argument) and a plain argument that merely holds one of
// the words ("tokens.txt") hold none.
enum class ArgumentSecret {
    None,
    Switch, // a "-"-switch whose name marks a secret ("-password"); the argument after it is its Value
    Value, // the value of the switch before it, a secret as a whole
    Assignment, // name=value or name:value whose name marks a secret ("ticket=abc"); the value is secret
};
std::vector<ArgumentSecret> FindSecrets(const std::vector<std::string_view>& arguments);

// The arguments without their secrets: a "-"-switch whose name marks a secret
// goes with the argument after it ("-password hunter2"), and a name=value or
// name:value argument whose name marks a secret goes whole ("ticket=abc").
std::vector<std::string> WithoutSecrets(const std::vector<std::string>& arguments);

// What a log line or report shows in place of a secret.
inline constexpr const char* kBlankedSecret = "********";

// The arguments with every secret replaced by kBlankedSecret: the argument
// after a secret switch ("-password ********") and the value of a secret
// assignment ("ticket=********"). The count and order of the arguments stay.
std::vector<std::string> BlankSecrets(const std::vector<std::string>& arguments);

// Overwrites the secrets (as BlankSecrets finds them) in this process's own
// argument memory with '*', one for each byte, so that /proc/<pid>/cmdline,
// ps, a memory dump of the process and every later copy of the arguments
// show no secret. Call before anything has copied the arguments. False when
// the argument memory could not be found (nothing changed then).
[[nodiscard]] bool BlankOwnSecrets();

// Secrets handed to a started program beside its command line, so that
// /proc/<pid>/cmdline never shows them: the command holds kHandedOverSecret
// where each secret's value was (the value after a secret switch, a secret
// assignment's value), and the values, in order and each ended by a 0 byte,
// wait in a sealed memory file that the child finds open at the descriptor
// the variable kHandedSecretsVariable names (set for that child only).
inline constexpr const char* kHandedOverSecret = "<handed-over>";
inline constexpr const char* kHandedSecretsVariable = "ELD_HANDED_SECRETS_FD";
// The descriptor the starter puts the file at in the child.
inline constexpr int kHandedSecretsDescriptor = 3;
// At most this many bytes are handed over or taken.
inline constexpr size_t kMaxHandedSecretsBytes = 64 * 1024;

// The sealed memory file holding the values (none empty or holding a 0 byte,
// at most kMaxHandedSecretsBytes together), open close-on-exec and never at
// descriptors 0 to kHandedSecretsDescriptor. -1 with errno set on failure
// (EINVAL for values that cannot be carried).
[[nodiscard]] int SealHandedSecrets(const std::vector<std::string>& values);

// Starts args[0] with args as its argv, never through a shell, and does not
// wait for it: the child keeps only descriptors 0, 1 and 2 (none of the
// caller's locks), runs in a session of its own (ending the caller or its
// terminal does not end it) and inherits this process's environment. With a
// secrets file (SealHandedSecrets; -1: none) the child also gets it at
// kHandedSecretsDescriptor, named by kHandedSecretsVariable, so its secrets
// stay off every command line; without one that variable is removed from
// the child's environment. 0 or an errno value.
[[nodiscard]] int StartDetached(const std::vector<std::string>& args, int secrets = -1);

enum class HandOver {
    Absent, // no kHandedSecretsVariable: nothing was handed over
    Taken, // values holds what was handed over
    Refused, // why says what was wrong; values is empty
};
// Takes what the starter handed over: removes kHandedSecretsVariable, reads
// the sealed file at the descriptor it names (bounded by
// kMaxHandedSecretsBytes) and closes it. A variable that is no descriptor
// number above 2, a descriptor that is not a sealed file, a file too big, or
// content that is not 0-ended non-empty UTF-8 values is refused (a descriptor
// of another kind is left open).
[[nodiscard]] HandOver TakeHandedSecrets(std::vector<std::string>& values, std::string& why);

enum class Secrets {
    Keep,
    LeaveOut, // as WithoutSecrets
};

// The process's own command line rebuilt from OwnArguments with the quoting
// rule above. False, line empty, when an argument cannot be carried or the
// arguments cannot be read.
[[nodiscard]] bool OwnCommandLine(std::string& line, Secrets secrets = Secrets::Keep);
// The same as UTF-16. Also false when an argument is not valid UTF-8.
[[nodiscard]] bool OwnCommandLineW(std::u16string& line, Secrets secrets = Secrets::Keep);

} // namespace platform
