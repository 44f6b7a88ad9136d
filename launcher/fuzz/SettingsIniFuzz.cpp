// libFuzzer target: the player settings' INI codec over arbitrary bytes. It
// must never crash or read outside its input, and its writing must settle
// (SettingsIniHarness.h): a broken rule aborts.

#include "SettingsIniHarness.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!CheckSettingsIni(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size))).isEmpty())
        std::abort();
    return 0;
}
