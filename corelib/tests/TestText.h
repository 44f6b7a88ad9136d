#pragma once
// UTF-8 and UTF-16 text in tests: std::string literals in, CoreWString out,
// and back for comparisons and messages.

#include "corelib/CoreString.h"

#include <string>

namespace corelib_test {

inline std::string Narrow(const CoreWString& text)
{
    return std::string(text.ToNarrow(kCodePageUtf8).View());
}

inline CoreWString Wide(const std::string& text)
{
    return CoreWString::FromCodePage(text.c_str(), kCodePageUtf8);
}

} // namespace corelib_test
