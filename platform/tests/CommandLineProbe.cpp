// Prints the rebuilt command line of its own process, three ways, one per
// line: narrow with every argument, narrow without secrets, and the UTF-16
// form without secrets written back as UTF-8. "FAILED" marks a form that
// could not be built. A fourth line shows its arguments, separated by '|', as
// the kernel keeps them once BlankOwnSecrets has run ("FAILED" when it
// failed).
#include "platform/CommandLine.h"
#include "platform/Utf.h"

#include <cstdio>
#include <string>

int main()
{
    std::string all;
    std::string withoutSecrets;
    std::u16string wide;
    const bool allOk = platform::OwnCommandLine(all);
    const bool narrowOk = platform::OwnCommandLine(withoutSecrets, platform::Secrets::LeaveOut);
    const bool wideOk = platform::OwnCommandLineW(wide, platform::Secrets::LeaveOut);
    std::string wideAsUtf8;
    const char16_t* s = wide.c_str();
    while (*s != 0) {
        char units[4];
        wideAsUtf8.append(units, utf::EncodeUtf8(utf::DecodeUtf16(s), units));
    }
    std::printf("%s\n%s\n%s\n", allOk ? all.c_str() : "FAILED", narrowOk ? withoutSecrets.c_str() : "FAILED",
        wideOk ? wideAsUtf8.c_str() : "FAILED");
    std::string blanked;
    if (platform::BlankOwnSecrets()) {
        for (const std::string& argument : platform::OwnArguments())
            blanked += (blanked.empty() ? "" : "|") + argument;
    } else {
        blanked = "FAILED";
    }
    std::printf("%s\n", blanked.c_str());
    return 0;
}
