/*
 * Path helpers for narrow and UTF-16 strings, each pair sharing one template, with both '/' and
 * '\' accepted as separators when paths are split. Folder creation and file probes go through
 * POSIX calls after conversion to UTF-8. The file also reads the executable's path and the working
 * folder, and splits separated or zero-separated strings into lists.
 */
#include "corelib/PathFunctions.h"

#include "corelib/CLog.h"
#include "corelib/StringSearch.h"

#include <cerrno>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace {

template <typename CharT> bool IsSlash(CharT c) noexcept
{
    return c == CharT('/') || c == CharT('\\');
}

template <typename CharT> using View = std::basic_string_view<CharT>;

// Index of the last separator ('\\' or '/'), or npos.
size_t LastSlash(std::string_view path) noexcept
{
    const int32_t i = FindFirstOfA(path, "\\/", true);
    return i < 0 ? std::string_view::npos : static_cast<size_t>(i);
}

size_t LastSlash(std::u16string_view path) noexcept
{
    const int32_t i = FindFirstOfW(path, "\\/", true);
    return i < 0 ? std::u16string_view::npos : static_cast<size_t>(i);
}

template <typename CharT> BasicCoreString<CharT> DirectoryPart(const BasicCoreString<CharT>& path)
{
    const View<CharT> v = path.View();
    const size_t slash = LastSlash(v);
    if (slash == View<CharT>::npos)
        return BasicCoreString<CharT>();
    // The result keeps its trailing separator: "a/b/c.txt" gives "a/b/"; a path without one gives
    // empty text.
    return BasicCoreString<CharT>(v.substr(0, slash + 1));
}

template <typename CharT> void StripDirectory(BasicCoreString<CharT>& path)
{
    const View<CharT> v = path.View();
    const size_t slash = LastSlash(v);
    // A path without a separator is left as it is.
    if (slash != View<CharT>::npos)
        path = BasicCoreString<CharT>(v.substr(slash + 1));
}

template <typename CharT> int32_t FindExtension(const BasicCoreString<CharT>& path) noexcept
{
    const View<CharT> v = path.View();
    // The scan stops at a separator, so a dot in a folder name is not taken: "v1.2/file" gives -1,
    // "a/b.tar.gz" the dot before "gz", ".rc" gives 0.
    for (size_t i = v.size(); i > 0; --i) {
        if (v[i - 1] == CharT('.'))
            return static_cast<int32_t>(i - 1);
        if (IsSlash(v[i - 1]))
            return -1;
    }
    return -1;
}

template <typename CharT> void RemoveExtension(BasicCoreString<CharT>& path)
{
    const int32_t dot = FindExtension(path);
    if (dot >= 0)
        path = BasicCoreString<CharT>(path.View().substr(0, static_cast<size_t>(dot)));
}

template <typename CharT>
void AppendPathT(BasicCoreString<CharT>& directory, const BasicCoreString<CharT>& relative)
{
    const View<CharT> rel = relative.View();
    if (rel.empty())
        return;
    const View<CharT> dir = directory.View();
    // An empty directory, or a relative part starting with two separators, is replaced wholesale
    // by the relative part; a single leading separator is joined as usual.
    if (dir.empty() || (rel.size() >= 2 && IsSlash(rel[0]) && IsSlash(rel[1]))) {
        directory = relative;
        return;
    }
    std::basic_string<CharT> joined(dir);
    const bool dirEnds = IsSlash(joined.back());
    const bool relStarts = IsSlash(rel[0]);
    // Exactly one separator ends up between the parts: "a" + "b" and "a/" + "/b" both give "a/b".
    if (!dirEnds && !relStarts)
        joined.push_back(CharT('/'));
    else if (dirEnds && relStarts)
        joined.pop_back();
    joined.append(rel);
    directory = BasicCoreString<CharT>(View<CharT>(joined));
}

template <typename CharT> bool IsSafeRelative(View<CharT> name) noexcept
{
    // Rejects empty and absolute names.
    if (name.empty() || IsSlash(name[0]))
        return false;
    size_t start = 0;
    // Running to i == size treats the end as one more separator, so the last component is checked
    // too.
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && !IsSlash(name[i])) {
            const uint32_t c = static_cast<std::make_unsigned_t<CharT>>(name[i]);
            // Control characters and DEL make the name unsafe.
            if (c < 0x20 || c == 0x7F)
                return false;
            continue;
        }
        const View<CharT> component = name.substr(start, i - start);
        if (component.empty())
            return false;
        // Rejects "." and ".." components (but not "..."), and the empty components from "a//b" or
        // a trailing separator.
        if (component.size() <= 2 && component.find_first_not_of(CharT('.')) == View<CharT>::npos)
            return false;
        start = i + 1;
    }
    return true;
}

} // namespace

void NormalizePathSeparatorsW(CoreWString& path, bool toBackslash)
{
    const char16_t from = toBackslash ? u'/' : u'\\';
    const char16_t to = toBackslash ? u'\\' : u'/';
    // A path with nothing to replace is left untouched.
    if (path.View().find(from) == std::u16string_view::npos)
        return;
    std::u16string text(path.View());
    for (char16_t& c : text) {
        if (c == from)
            c = to;
    }
    path = CoreWString(std::u16string_view(text));
}

void NormalizePath(CoreWString& path)
{
    NormalizePathSeparatorsW(path, false);
    const std::u16string_view v = path.View();
    size_t end = v.size();
    // end > 1 keeps a lone "/" root; "a/b//" becomes "a/b".
    while (end > 1 && v[end - 1] == u'/')
        --end;
    if (end != v.size())
        path = CoreWString(v.substr(0, end));
}

CoreWString GetDirectoryPartW(const CoreWString& path)
{
    return DirectoryPart(path);
}

CoreString GetDirectoryPartA(const CoreString& path)
{
    return DirectoryPart(path);
}

void StripDirectoryW(CoreWString& path)
{
    StripDirectory(path);
}

void StripDirectoryA(CoreString& path)
{
    StripDirectory(path);
}

int32_t FindExtensionW(const CoreWString& path)
{
    return FindExtension(path);
}

int32_t FindExtensionA(const CoreString& path)
{
    return FindExtension(path);
}

CoreWString GetExtensionW(const CoreWString& path)
{
    const int32_t dot = FindExtension(path);
    // The extension includes its dot: "a/b.txt" gives ".txt".
    return dot < 0 ? CoreWString() : CoreWString(path.View().substr(static_cast<size_t>(dot)));
}

void RemoveExtensionW(CoreWString& path)
{
    RemoveExtension(path);
}

void RemoveExtensionA(CoreString& path)
{
    RemoveExtension(path);
}

void ReplaceExtensionA(CoreString& path, const CoreString& newExtension)
{
    RemoveExtension(path);
    // Appended as given, so any dot comes from newExtension: "a.txt" with ".log" gives "a.log".
    path.AppendString(newExtension);
}

void AppendPathW(CoreWString& directory, const CoreWString& relative)
{
    AppendPathT(directory, relative);
}

void AppendPathA(CoreString& directory, const CoreString& relative)
{
    AppendPathT(directory, relative);
}

CoreString AppendPath(const CoreString& path, const CoreString& second)
{
    CoreString joined(path);
    AppendPathT(joined, second);
    return joined;
}

bool IsSafeRelativePath(const CoreWString& name)
{
    return IsSafeRelative(name.View());
}

bool IsSafeRelativePathA(const CoreString& name)
{
    return IsSafeRelative(name.View());
}

[[nodiscard]] bool CreateDirectoryTreeW(const CoreWString& path)
{
    CoreWString text(path);
    NormalizePathSeparatorsW(text, false);
    if (text.IsEmpty() || text.View().back() != u'/')
        text.Append(u"/", 1);
    CDynArray<CoreWString> pieces;
    if (!SplitStringW(text, u'/', pieces))
        return false;
    CoreWString built;
    // For "/x/y" the pieces are "", "x", "y", so built grows as "/", "/x/", "/x/y/", and each
    // prefix is checked or made in turn.
    for (const CoreWString& piece : pieces) {
        built.AppendString(piece);
        built.Append(u"/", 1);
        const CoreString native = built.ToNarrow(kCodePageUtf8);
        if (access(native.Data(), F_OK) == 0)
            continue;
        if (mkdir(native.Data(), 0755) == 0)
            continue;
        struct stat st;
        // Another process may have made it meanwhile.
        if (errno == EEXIST && stat(native.Data(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        LogPrintf(1, 0, "Failed to create '%ls'...\n", built.Data());
        return false;
    }
    return true;
}

CoreString GetModulePathA()
{
    std::string buffer(256, '\0');
    for (;;) {
        // readlink writes no terminator and truncates silently, so a result filling the buffer is
        // retried with twice the size.
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return CoreString();
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    // An executable replaced on disk while it runs (the self-patcher does
    // that) is reported with this suffix; the program's path is still the
    // path without it.
    constexpr std::string_view kDeleted = " (deleted)";
    // Only stripped when no file with the suffix exists, so a name that truly ends that way is
    // kept.
    if (buffer.size() > kDeleted.size() && buffer.ends_with(kDeleted) && access(buffer.c_str(), F_OK) != 0)
        buffer.resize(buffer.size() - kDeleted.size());
    return CoreString(std::string_view(buffer));
}

CoreString GetCurrentFolderA(bool forwardSlashes)
{
    std::string buffer(256, '\0');
    while (!getcwd(buffer.data(), buffer.size())) {
        // ERANGE means the buffer was too small; it is doubled and retried, any other error gives
        // empty text.
        if (errno != ERANGE)
            return CoreString();
        buffer.resize(buffer.size() * 2);
    }
    // Trims the buffer to the folder text's terminator.
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    if (forwardSlashes) {
        for (char& c : buffer) {
            if (c == '\\')
                c = '/';
        }
    }
    return CoreString(std::string_view(buffer));
}

bool PathAccessA(const CoreString& path, int mode)
{
    return access(path.Data(), mode) == 0;
}

bool PathAccessW(const CoreWString& path, int mode)
{
    return access(path.ToNarrow(kCodePageUtf8).Data(), mode) == 0;
}

[[nodiscard]] bool GetFileSize64(const CoreWString& path, uint64_t& size)
{
    struct stat st;
    if (stat(path.ToNarrow(kCodePageUtf8).Data(), &st) != 0)
        return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

[[nodiscard]] bool SplitStringW(const CoreWString& text, char16_t separator, CDynArray<CoreWString>& list)
{
    const std::u16string_view v = text.View();
    size_t start = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == separator) {
            if (!list.Add(CoreWString(v.substr(start, i - start))))
                return false;
            start = i + 1;
        }
    }
    // A trailing empty piece is not added: "a,,b" gives "a", "", "b"; "a," gives "a"; empty text
    // gives nothing.
    return start >= v.size() || list.Add(CoreWString(v.substr(start)));
}

[[nodiscard]] bool SplitMultiString(const char* chars, uint32_t length, CDynArray<CoreString>& list)
{
    uint32_t start = 0;
    // Each zero ends a piece: "ab\0cd\0" with length 6 gives "ab", "cd"; two zeros in a row give
    // an empty piece, and a tail without a zero is still taken.
    while (start < length) {
        uint32_t end = start;
        while (end < length && chars[end] != '\0')
            ++end;
        if (!list.Add(CoreString(std::string_view(chars + start, end - start))))
            return false;
        start = end + 1;
    }
    return true;
}
