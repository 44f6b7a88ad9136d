#pragma once

// Whether this test program is built with AddressSanitizer. That build is
// there for memory faults and runs test code several times slower, so long
// loops run a part of their rounds in it; the normal build runs them all.
namespace testsupport {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif

// `all` in the normal build, `sanitized` under AddressSanitizer.
constexpr int RoundsForBuild(int all, int sanitized)
{
    return kAddressSanitized ? sanitized : all;
}

} // namespace testsupport
