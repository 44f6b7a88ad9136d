#include "corelib/FileInfo.h"

#include "FileOperations.h"
#include "corelib/ErrorText.h"
#include "corelib/PathFunctions.h"
#include "platform/FdIo.h"
#include "platform/Win32Error.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

using corelib_detail::CopyError;
using corelib_detail::NativeFullPath;
using corelib_detail::PathError;

namespace {

constexpr int64_t kUnixToFileTimeSeconds = 11644473600; // 1601-01-01 to 1970-01-01

FileTime ToFileTime(int64_t seconds, uint32_t nanoseconds) noexcept
{
    if (seconds < -kUnixToFileTimeSeconds)
        return FileTime{0, 0};
    const uint64_t ticks = uint64_t(seconds + kUnixToFileTimeSeconds) * 10000000u + nanoseconds / 100;
    return FileTime{static_cast<uint32_t>(ticks), static_cast<uint32_t>(ticks >> 32)};
}

// Lexical absolute path: no file-system access beyond the current folder.
CoreWString FullPathOf(const CoreWString& path)
{
    const std::u16string_view v = path.View();
    if (v.empty())
        return CoreWString();
    std::u16string combined;
    if (v[0] != u'/' && v[0] != u'\\') {
        // A current folder that cannot be read (or whose name is not UTF-8)
        // gives no full path.
        const CoreWString cwd = CoreWString::FromCodePage(GetCurrentFolderA().Data(), kCodePageUtf8);
        if (cwd.IsEmpty())
            return CoreWString();
        combined.assign(cwd.View());
        combined.push_back(u'/');
    }
    combined.append(v);

    std::u16string full;
    size_t start = 0;
    for (size_t i = 0; i <= combined.size(); ++i) {
        if (i < combined.size() && combined[i] != u'/' && combined[i] != u'\\')
            continue;
        const std::u16string_view part = std::u16string_view(combined).substr(start, i - start);
        start = i + 1;
        if (part.empty() || part == u".")
            continue;
        if (part == u"..") {
            const size_t slash = full.find_last_of(u'/');
            full.resize(slash == std::u16string::npos ? 0 : slash);
            continue;
        }
        full.push_back(u'/');
        full.append(part);
    }
    if (full.empty())
        full = u"/";
    CoreWString result{std::u16string_view(full)};
    if (result.ToNarrow(kCodePageUtf8).Length() >= kMaxFullPath)
        return CoreWString();
    return result;
}

bool IsUnder(std::u16string_view path, std::u16string_view root) noexcept
{
    if (root.empty() || !path.starts_with(root))
        return false;
    return path.size() == root.size() || root.back() == u'/' || path[root.size()] == u'/';
}

int WriteFile(const CoreString& nativePath, const void* data, size_t size)
{
    // The path may lie in a folder others write: never through a link, into
    // a FIFO or into another user's file (the opener for shared places). The
    // file is emptied only once it is known to be ours.
    platform::UniqueFd file(platform::OpenInSharedPlace(AT_FDCWD, nativePath.Data(), O_WRONLY | O_CREAT));
    if (file.Get() < 0 || ftruncate(file.Get(), 0) != 0)
        return errno;
    errno = 0;
    if (size != 0 &&
        !platform::WriteFully(file.Get(), std::string_view(static_cast<const char*>(data), size)))
        return errno ? errno : EIO;
    return file.Close();
}

} // namespace

FileInfo::FileInfo() : m_path(u"."), m_lastResult(S_OK)
{
    ForgetAttributes();
}

FileInfo::FileInfo(const CoreWString& path) : m_path(path), m_lastResult(S_OK)
{
    NormalizePath(m_path);
    ForgetAttributes();
}

void FileInfo::ForgetAttributes() noexcept
{
    m_data = FileAttributeData{kFileAttributesNotRead, {}, {}, {}, 0, 0};
}

void FileInfo::SetPath(const CoreWString& path)
{
    m_path = path;
    NormalizePath(m_path);
    ForgetAttributes();
}

CoreWString FileInfo::GetFullPath() const
{
    return FullPathOf(m_path);
}

CoreWString FileInfo::GetDirectory() const
{
    CoreWString directory = GetDirectoryPartW(m_path);
    NormalizePath(directory);
    return directory;
}

FileInfo FileInfo::GetParent() const
{
    return FileInfo(GetDirectory());
}

CoreWString FileInfo::GetFileName() const
{
    CoreWString name(m_path);
    StripDirectoryW(name);
    return name;
}

CoreWString FileInfo::GetBaseName() const
{
    CoreWString name = GetFileName();
    RemoveExtensionW(name);
    return name;
}

FileInfo FileInfo::Child(const CoreWString& name) const
{
    CoreWString path(m_path);
    AppendPathW(path, name);
    return FileInfo(path);
}

void FileInfo::Append(const CoreWString& name)
{
    CoreWString path(m_path);
    AppendPathW(path, name);
    SetPath(path);
}

bool FileInfo::Refresh()
{
    const CoreString native = NativeFullPath(*this);
    struct statx sx;
    if (statx(AT_FDCWD, native.Data(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        const int err = errno;
        ForgetAttributes();
        SetResult(PathError(err, native));
        return false;
    }
    uint32_t attributes = 0;
    if (S_ISDIR(sx.stx_mode))
        attributes |= kFileAttributeDirectory;
    if ((sx.stx_mode & S_IWUSR) == 0)
        attributes |= kFileAttributeReadOnly;
    if (attributes == 0)
        attributes = kFileAttributeNormal;
    m_data.attributes = attributes;
    // Not every file system keeps a birth time; the status-change time then
    // stands in (a cache keyed on it is only invalidated more often).
    const statx_timestamp& created = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
    m_data.creationTime = ToFileTime(created.tv_sec, created.tv_nsec);
    m_data.lastAccessTime = ToFileTime(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
    m_data.lastWriteTime = ToFileTime(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    m_data.fileSizeHigh = static_cast<uint32_t>(sx.stx_size >> 32);
    m_data.fileSizeLow = static_cast<uint32_t>(sx.stx_size);
    SetResult(S_OK);
    return true;
}

bool FileInfo::IsDirectory() const
{
    return m_data.attributes != kFileAttributesNotRead && (m_data.attributes & kFileAttributeDirectory) != 0;
}

int64_t FileInfo::GetSize() const
{
    if (m_data.attributes == kFileAttributesNotRead)
        return -1;
    return static_cast<int64_t>(uint64_t(m_data.fileSizeHigh) << 32 | m_data.fileSizeLow);
}

FileTime FileInfo::GetCreationTime() const
{
    if (m_data.attributes == kFileAttributesNotRead)
        return FileTime{0xFFFFFFFF, 0xFFFFFFFF};
    return m_data.creationTime;
}

FileTime FileInfo::GetLastWriteTime() const
{
    if (m_data.attributes == kFileAttributesNotRead)
        return FileTime{0xFFFFFFFF, 0xFFFFFFFF};
    return m_data.lastWriteTime;
}

HRESULT FileInfo::Delete()
{
    ForgetAttributes();
    const CoreString native = NativeFullPath(*this);
    // The path itself, never what a symbolic link leads to: a link (to a
    // folder or dangling) is unlinked like a file.
    struct stat st;
    const bool isDirectory = lstat(native.Data(), &st) == 0 && S_ISDIR(st.st_mode);
    const int rc = isDirectory ? rmdir(native.Data()) : unlink(native.Data());
    return SetResult(rc == 0 ? S_OK : PathError(errno, native));
}

HRESULT FileInfo::CreateDirectories()
{
    if (Refresh() && IsDirectory())
        return SetResult(S_OK);
    FileInfo parent = GetParent();
    if (!parent.GetPath().IsEmpty() && !(parent.GetPath() == m_path) &&
        !(parent.Refresh() && parent.IsDirectory())) {
        if (FAILED(parent.CreateDirectories()))
            return SetResult(parent.GetLastResult());
    }
    const CoreString native = NativeFullPath(*this);
    if (mkdir(native.Data(), 0755) == 0)
        return SetResult(S_OK);
    const int err = errno;
    // Made by another thread or process meanwhile.
    struct stat st;
    if (err == EEXIST && stat(native.Data(), &st) == 0 && S_ISDIR(st.st_mode))
        return SetResult(S_OK);
    return SetResult(PathError(err, native));
}

HRESULT FileInfo::CreateParentDirectories()
{
    FileInfo parent = GetParent();
    if (parent.GetPath().IsEmpty())
        return SetResult(S_OK);
    return SetResult(parent.CreateDirectories());
}

HRESULT FileInfo::PrepareDestination(const FileInfo& destination, CoreString& from, CoreString& to)
{
    if (!Refresh())
        return m_lastResult;
    FileInfo target(destination);
    if (target.Refresh()) {
        if (target.IsDirectory())
            target.Append(GetFileName());
    } else {
        const HRESULT hr = target.CreateParentDirectories();
        if (FAILED(hr))
            return hr;
    }
    from = NativeFullPath(*this);
    to = NativeFullPath(target);
    return S_OK;
}

HRESULT FileInfo::CopyTo(const FileInfo& destination, bool failIfExists)
{
    CoreString from;
    CoreString to;
    const HRESULT prepared = PrepareDestination(destination, from, to);
    if (FAILED(prepared))
        return SetResult(prepared);
    const int err = corelib_detail::CopyFileReplacing(from.Data(), to.Data(), failIfExists);
    if (err == 0)
        return SetResult(S_OK);
    // A copy that must not replace reports the file as existing (80), not
    // the object as existing (183).
    if (err == EEXIST)
        return SetResult(HResultFromWin32(platform::kErrorFileExists));
    return SetResult(CopyError(err, to));
}

HRESULT FileInfo::MoveTo(const FileInfo& destination)
{
    CoreString from;
    CoreString to;
    const HRESULT prepared = PrepareDestination(destination, from, to);
    if (FAILED(prepared))
        return SetResult(prepared);
    int err = corelib_detail::RenameNoReplace(from.Data(), to.Data());
    if (err == EXDEV && !IsDirectory()) {
        err = corelib_detail::CopyFileReplacing(from.Data(), to.Data(), true);
        if (err == 0)
            unlink(from.Data());
    }
    return SetResult(err == 0 ? S_OK : CopyError(err, to));
}

HRESULT FileInfo::DeleteUpTo(const FileInfo& root)
{
    const CoreWString rootPath = root.GetFullPath();
    const CoreWString fullPath = GetFullPath();
    // Only a path strictly inside root walks upwards: "/a/bc" is not inside
    // "/a/b", and an unreadable root prunes nothing.
    if (!IsUnder(fullPath.View(), rootPath.View()))
        return Delete();
    FileInfo current(fullPath);
    // The entry itself goes whatever it is (a link is unlinked, never
    // followed) and a failure to remove it is reported; above it only empty
    // folders are pruned, so a parent that is a link or not empty ends the walk.
    for (bool entry = true;; entry = false) {
        const CoreWString currentPath = current.GetFullPath();
        if (currentPath.Length() <= rootPath.Length())
            break;
        struct stat st;
        const CoreString native = NativeFullPath(current);
        if (lstat(native.Data(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                if (FAILED(current.Delete()))
                    break;
            } else if (!entry) {
                break;
            } else if (FAILED(current.Delete())) {
                return SetResult(current.GetLastResult());
            }
        }
        current.SetPath(current.GetDirectory());
    }
    return SetResult(S_OK);
}

HRESULT FileInfo::ReadAll(CBuffer& buffer)
{
    buffer = CBuffer();
    if (!Refresh())
        return m_lastResult;
    const uint64_t size = static_cast<uint64_t>(GetSize());
    // Room for the two 0 bytes after the data, in a block no one else shares.
    CBuffer block;
    if (size > 0xFFFFFFFFu - 2 || !block.Resize(static_cast<uint32_t>(size) + 2, 0))
        return SetResult(HResultFromWin32(platform::kErrorNotEnoughMemory));
    const CoreString native = NativeFullPath(*this);
    FILE* file = std::fopen(native.Data(), "rb");
    if (!file)
        return SetResult(PathError(errno, native));
    uint8_t* data = block.Data();
    const size_t read = size == 0 ? 0 : std::fread(data, 1, size, file);
    const bool failed = std::ferror(file) != 0;
    const int err = errno;
    std::fclose(file);
    if (failed)
        return SetResult(HResultFromErrno(err ? err : EIO));
    data[read] = 0;
    data[read + 1] = 0;
    // A shrink, which cannot fail.
    (void)block.Resize(static_cast<uint32_t>(read), CBuffer::kResizeAllowShrink);
    buffer = block;
    return SetResult(S_OK);
}

HRESULT FileInfo::WriteAll(const void* data, uint32_t size)
{
    const CoreString native = NativeFullPath(*this);
    const int err = WriteFile(native, data, size);
    return SetResult(err == 0 ? S_OK : PathError(err, native));
}

HRESULT FileInfo::WriteAll(const CBuffer& buffer)
{
    return WriteAll(buffer.Data(), buffer.Size());
}

HRESULT FileInfo::WriteText(const CoreWString& text)
{
    // UTF-16 code units as they lie in memory: little-endian on this platform.
    return WriteAll(text.Data(), text.Length() * uint32_t(sizeof(char16_t)));
}
