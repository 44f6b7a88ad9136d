#include "ListNames.h"

#include "corelib/CoreString.h"

#include <platform/Utf.h>

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstdint>

namespace list_names {

namespace {

bool IsSeparator(char16_t c)
{
    return c == u'/' || c == u'\\';
}

// Runs an ICU step that writes into a buffer, growing the buffer once when
// ICU asks for more. False when ICU fails.
template <typename Step> bool Transform(std::u16string_view in, std::u16string& out, Step step)
{
    out.resize(in.size() + 16);
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode error = U_ZERO_ERROR;
        const int32_t length = step(
            in.data(), static_cast<int32_t>(in.size()), out.data(), static_cast<int32_t>(out.size()), &error);
        if (error == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<size_t>(length));
            continue;
        }
        if (U_FAILURE(error))
            return false;
        out.resize(static_cast<size_t>(length));
        return true;
    }
    return false;
}

bool Normalize(const UNormalizer2* form, std::u16string_view in, std::u16string& out)
{
    return form &&
        Transform(in, out, [form](const UChar* s, int32_t n, UChar* d, int32_t cap, UErrorCode* e) {
            return unorm2_normalize(form, s, n, d, cap, e);
        });
}

// The text without its default-ignorable code points (U+200B, U+200D,
// U+FEFF, U+00AD, variation selectors...): file systems that fold names
// skip them (HFS+, and ext4 and f2fs with casefold before Linux 6.13), so
// "a\u200b.txt" is "a.txt" there.
std::u16string WithoutIgnorables(std::u16string_view text)
{
    std::u16string kept;
    kept.reserve(text.size());
    for (int32_t i = 0; i < static_cast<int32_t>(text.size());) {
        const int32_t start = i;
        UChar32 c = 0;
        U16_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
        if (!u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
            kept.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
    return kept;
}

} // namespace

bool ConvertsUnchanged(std::u16string_view name) noexcept
{
    for (size_t i = 0; i < name.size(); ++i) {
        const char16_t unit = name[i];
        if (unit < 0xD800 || unit > 0xDFFF)
            continue;
        if (unit >= 0xDC00 || i + 1 >= name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF)
            return false;
        ++i;
    }
    return true;
}

bool ConvertsUnchanged(std::string_view name) noexcept
{
    // The decoder stops at a 0 byte, which no name holds.
    std::string text(name);
    for (const char* at = text.c_str(); at < text.c_str() + text.size();) {
        if (utf::DecodeUtf8(at) == utf::kInvalid)
            return false;
    }
    return true;
}

std::u16string PartKey(std::u16string_view part)
{
    std::u16string key(part);
    if (ConvertsUnchanged(part)) {
        // Canonical caseless matching: decomposed, folded in full, then
        // composed again (folding can undo a composition's order). The text
        // is upper-cased before it is folded: file systems that ignore case
        // compare upper-cased names (exFAT's and NTFS's tables), and some
        // letters meet only so (the dotless i's upper case is I, whose
        // folding is i, while the dotless i folds to itself). Default-
        // ignorable code points are dropped before it is composed again, so
        // that what they stood between composes as without them.
        UErrorCode error = U_ZERO_ERROR;
        const UNormalizer2* nfd = unorm2_getNFDInstance(&error);
        const UNormalizer2* nfc = U_SUCCESS(error) ? unorm2_getNFCInstance(&error) : nullptr;
        std::u16string decomposed;
        std::u16string upper;
        std::u16string folded;
        std::u16string composed;
        if (U_SUCCESS(error) && Normalize(nfd, part, decomposed) &&
            Transform(decomposed, upper,
                [](const UChar* s, int32_t n, UChar* d, int32_t cap, UErrorCode* e) {
                    return u_strToUpper(d, cap, s, n, "", e);
                }) &&
            Transform(upper, folded,
                [](const UChar* s, int32_t n, UChar* d, int32_t cap, UErrorCode* e) {
                    return u_strFoldCase(d, cap, s, n, U_FOLD_CASE_DEFAULT, e);
                }) &&
            Normalize(nfc, WithoutIgnorables(folded), composed))
            key = std::move(composed);
    }
    while (!key.empty() && (key.back() == u'.' || key.back() == u' '))
        key.pop_back();
    return key;
}

std::u16string PathKey(std::u16string_view path)
{
    std::u16string key;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && !IsSeparator(path[i]))
            continue;
        if (start != 0)
            key += u'/';
        key += PartKey(path.substr(start, i - start));
        start = i + 1;
    }
    return key;
}

std::string PathKey(std::string_view path)
{
    if (!ConvertsUnchanged(path))
        return std::string(path);
    const CoreWString wide = CoreString(path).ToWide(kCodePageUtf8);
    const std::u16string key = PathKey(wide.View());
    return std::string(CoreWString(std::u16string_view(key)).ToNarrow(kCodePageUtf8).Data());
}

bool HasEmptyPartKey(std::u16string_view path)
{
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && !IsSeparator(path[i]))
            continue;
        if (i > start && PartKey(path.substr(start, i - start)).empty())
            return true;
        start = i + 1;
    }
    return false;
}

bool SameName(std::u16string_view a, std::u16string_view b)
{
    return PathKey(a) == PathKey(b);
}

} // namespace list_names
