// libFuzzer target: the self-patcher's command-line reader (docs/fuzzing.md).
#include "CommandLineHarness.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Runs once per process, before the first input, so logging is sent to /dev/null rather than
    // set per run.
    static const bool logSet = [] {
        RenewerSetLogPath("/dev/null");
        return true;
    }();
    (void)logSet;
    // A false result aborts, which libFuzzer reports as a crash with the input that caused it.
    if (!RenewerParseOne(data, size))
        std::abort();
    return 0;
}
