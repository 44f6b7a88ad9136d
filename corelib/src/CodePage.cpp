#include "corelib/CodePage.h"

#include "Utf.h"
#include "corelib/CLog.h"
#include "platform/Win32Error.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <iconv.h>
#include <string>

static_assert(std::endian::native == std::endian::little, "UTF-16LE is read and written as char16_t");

namespace {

constexpr uint32_t kMaxLength = 0xFFFFFFFE; // characters a string can hold

constexpr const char* kSizeQueryFailed =
    "Could not determine number of bytes needed to convert from codepage %hu! GetLastError %d (0x%08x)\n";
constexpr const char* kConversionFromFailed =
    "Failed conversion from codepage %hu! GetLastError %d (0x%08x)\n";
constexpr const char* kConversionToFailed = "Failed conversion to codepage %hu! GetLastError %d (0x%08x)\n";

// Every failed conversion ends here: the value becomes empty and the reason
// goes to the caller's text. The logger reports it from here too.
template <typename S>
[[nodiscard]] bool ConversionFailed(
    S& out, const char* format, uint32_t codePage, uint32_t error, CoreString* errorText)
{
    out.Empty();
    if (errorText)
        errorText->Printf(format, codePage, static_cast<int>(error), error);
    LogPrintf(1, 0, format, codePage, static_cast<int>(error), error);
    return false;
}

bool IsUtf8(uint32_t codePage) noexcept
{
    return codePage == kCodePageAnsi || codePage == kCodePageUtf8;
}

// The iconv name of a code page other than UTF-8.
std::string IconvName(uint32_t codePage)
{
    switch (codePage) {
    case 1200: return "UTF-16LE";
    case 20127: return "ASCII";
    case 28591: return "ISO-8859-1";
    case 54936: return "GB18030";
    case 65000: return "UTF-7";
    default: return "CP" + std::to_string(codePage);
    }
}

uint32_t Win32ErrorFromIconv(int err) noexcept
{
    // EINVAL from iconv is an incomplete sequence at the end of the input.
    if (err == EILSEQ || err == EINVAL)
        return platform::kErrorNoUnicodeTranslation;
    return platform::Win32ErrorFromErrno(err);
}

// One iconv conversion descriptor, closed with the object.
class Converter {
public:
    Converter(uint32_t toCodePage, uint32_t fromCodePage)
        : m_cd(iconv_open(IconvName(toCodePage).c_str(), IconvName(fromCodePage).c_str()))
    {
    }
    ~Converter()
    {
        if (IsValid())
            iconv_close(m_cd);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool IsValid() const noexcept { return m_cd != reinterpret_cast<iconv_t>(-1); }

    // Runs the input through the converter from its initial state, including
    // the closing shift sequence of stateful encodings. With out == nullptr
    // only counts the output bytes. lossy reports conversions iconv calls
    // irreversible. On failure err holds the errno.
    [[nodiscard]] bool Run(const char* in, size_t inBytes, char* out, size_t outBytes, size_t& produced,
        bool& lossy, int& err) noexcept
    {
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        char* inPtr = const_cast<char*>(in);
        size_t inLeft = inBytes;
        char scratch[256];
        produced = 0;
        lossy = false;
        bool flushing = false;
        for (;;) {
            char* outPtr = out ? out + produced : scratch;
            size_t outLeft = out ? outBytes - produced : sizeof scratch;
            const size_t room = outLeft;
            const size_t result = flushing ? iconv(m_cd, nullptr, nullptr, &outPtr, &outLeft)
                                           : iconv(m_cd, &inPtr, &inLeft, &outPtr, &outLeft);
            produced += room - outLeft;
            if (result == static_cast<size_t>(-1)) {
                if (errno == E2BIG && !out)
                    continue;
                err = errno;
                return false;
            }
            if (result > 0)
                lossy = true;
            if (flushing)
                return true;
            flushing = true; // the whole input was taken
        }
    }

private:
    iconv_t m_cd;
};

// The wide side of every iconv conversion: code page 1200, UTF-16LE.
constexpr uint32_t kWide = 1200;

enum class Outcome {
    kDone,
    kInvalidCodePage,
    kUnconvertible, // input invalid in its code page, or a character the target cannot hold
    kMeasureFailed,
    kNoMemory,
    kConvertFailed,
};

// UTF-8 <-> UTF-16 into an exact buffer. Invalid input fails, or with
// replaceInvalid becomes U+FFFD and sets replaced.
template <typename OutT, typename InT>
Outcome TranscodeUtf(const InT* text, BasicCoreString<OutT>& out, bool replaceInvalid, bool& replaced)
{
    constexpr char32_t kReplacement = 0xFFFD;
    replaced = false;
    uint64_t units = 0;
    for (const InT* p = text; *p;) {
        char32_t cp = utf::Decode(p);
        if (cp == utf::kInvalid) {
            if (!replaceInvalid)
                return Outcome::kUnconvertible;
            cp = kReplacement;
            replaced = true;
        }
        units += utf::EncodedLength<OutT>(cp);
    }
    if (units > kMaxLength || !out.Prepare(static_cast<uint32_t>(units)))
        return Outcome::kNoMemory;
    OutT* buffer = out.GetBuffer();
    for (const InT* p = text; *p;) {
        const char32_t cp = utf::Decode(p);
        buffer += utf::Encode(cp == utf::kInvalid ? kReplacement : cp, buffer);
    }
    // Fits: Prepare made room for units characters.
    (void)out.SetLength(static_cast<uint32_t>(units));
    return Outcome::kDone;
}

// Converts inBytes bytes from one code page to another through iconv into an
// exact buffer: once to measure, once to write. err receives the errno of a
// failed step.
template <typename OutT>
Outcome ConvertThroughIconv(uint32_t toCodePage, uint32_t fromCodePage, const char* in, size_t inBytes,
    BasicCoreString<OutT>& out, int& err)
{
    Converter converter(toCodePage, fromCodePage);
    if (!converter.IsValid())
        return Outcome::kInvalidCodePage;
    size_t bytes;
    bool lossy;
    if (!converter.Run(in, inBytes, nullptr, 0, bytes, lossy, err))
        return err == EILSEQ || err == EINVAL ? Outcome::kUnconvertible : Outcome::kMeasureFailed;
    if (lossy)
        return Outcome::kUnconvertible;
    const size_t units = bytes / sizeof(OutT);
    if (units == 0) {
        out.Empty();
        return Outcome::kDone;
    }
    if (units > kMaxLength || !out.Prepare(static_cast<uint32_t>(units)))
        return Outcome::kNoMemory;
    auto* buffer = reinterpret_cast<char*>(out.GetBuffer());
    if (!converter.Run(in, inBytes, buffer, units * sizeof(OutT), bytes, lossy, err))
        return Outcome::kConvertFailed;
    // Fits: Prepare made room for units characters, and iconv wrote no more.
    (void)out.SetLength(static_cast<uint32_t>(bytes / sizeof(OutT)));
    return Outcome::kDone;
}

uint32_t Win32ErrorOf(Outcome outcome, int err) noexcept
{
    switch (outcome) {
    case Outcome::kInvalidCodePage: return platform::kErrorInvalidParameter;
    case Outcome::kUnconvertible: return platform::kErrorNoUnicodeTranslation;
    case Outcome::kNoMemory: return platform::kErrorNotEnoughMemory;
    default: return Win32ErrorFromIconv(err);
    }
}

// The rendering of text a code page cannot hold: units up to 0x7F as bytes,
// every other unit as "<0x%04hX>". Always false.
[[nodiscard]] bool RenderUnconvertible(
    const char16_t* text, CoreString& out, uint32_t codePage, CoreString* errorText)
{
    uint64_t bytes = 0;
    for (const char16_t* p = text; *p; ++p)
        bytes += *p <= 0x7F ? 1 : 8;
    if (bytes > kMaxLength || !out.Prepare(static_cast<uint32_t>(bytes)))
        return ConversionFailed(
            out, kConversionToFailed, codePage, platform::kErrorNotEnoughMemory, errorText);
    char* buffer = out.GetBuffer();
    for (const char16_t* p = text; *p; ++p) {
        if (*p <= 0x7F) {
            *buffer++ = static_cast<char>(*p);
        } else {
            std::snprintf(buffer, 9, "<0x%04hX>", static_cast<unsigned short>(*p));
            buffer += 8;
        }
    }
    // Fits: Prepare made room for bytes characters.
    (void)out.SetLength(static_cast<uint32_t>(bytes));
    return false;
}

// Clears the error text. True, with out made empty, when there is nothing to
// convert.
template <typename CharT, typename S> bool NothingToConvert(const CharT* text, S& out, CoreString* errorText)
{
    if (errorText)
        errorText->Empty();
    if (text && *text)
        return false;
    out.Empty();
    return true;
}

} // namespace

[[nodiscard]] bool CodePageToWide(
    const char* text, CoreWString& out, uint32_t codePage, CoreString* errorText)
{
    if (NothingToConvert(text, out, errorText))
        return true;
    int err = 0;
    bool replaced;
    const Outcome outcome = IsUtf8(codePage)
        ? TranscodeUtf(text, out, false, replaced)
        : ConvertThroughIconv(kWide, codePage, text, std::char_traits<char>::length(text), out, err);
    if (outcome == Outcome::kDone)
        return true;
    // The size query is the step that meets an unknown code page or bad input.
    const bool measuring = outcome == Outcome::kInvalidCodePage || outcome == Outcome::kUnconvertible ||
        outcome == Outcome::kMeasureFailed;
    return ConversionFailed(out, measuring ? kSizeQueryFailed : kConversionFromFailed, codePage,
        Win32ErrorOf(outcome, err), errorText);
}

[[nodiscard]] bool WideToCodePage(
    const char16_t* text, CoreString& out, uint32_t codePage, CoreString* errorText)
{
    if (NothingToConvert(text, out, errorText))
        return true;
    int err = 0;
    bool replaced = false;
    const Outcome outcome = IsUtf8(codePage)
        ? TranscodeUtf(text, out, true, replaced)
        : ConvertThroughIconv(codePage, kWide, reinterpret_cast<const char*>(text),
              std::char_traits<char16_t>::length(text) * sizeof(char16_t), out, err);
    if (outcome == Outcome::kDone)
        return !replaced;
    if (outcome == Outcome::kUnconvertible)
        return RenderUnconvertible(text, out, codePage, errorText);
    return ConversionFailed(out, kConversionToFailed, codePage, Win32ErrorOf(outcome, err), errorText);
}

CoreWString narrowToWideString(const char* text, uint32_t codePage)
{
    CoreWString wide;
    // A text that cannot be converted gives what it could (empty); CodePageToWide reports why.
    (void)CodePageToWide(text, wide, codePage);
    return wide;
}

CoreWString narrowToWideString(const CoreString& text, uint32_t codePage)
{
    return narrowToWideString(text.Data(), codePage);
}
