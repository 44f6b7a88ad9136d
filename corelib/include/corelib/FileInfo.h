#pragma once
// FileInfo: the core library's file object. It holds a normalised path (see
// PathFunctions.h: '/' separators, no trailing '/', "/" kept), a cached copy of
// the file's attribute data and the HRESULT of its last operation, so callers
// can chain operations and report the one that failed.
//
// Results: every operation stores its result in the last-result field and
// returns it; nothing throws. A system error becomes 0x80070000 | its Win32
// code (platform/Win32Error.h); a missing file is 2, a missing folder on the
// way to it 3.
//
// File-system calls take the path as UTF-8. Relative paths are relative to
// the current folder. A FileInfo is used by one thread at a time.

#include "corelib/CBuffer.h"
#include "corelib/CoreString.h"
#include "platform/Types.h"

#include <cstdint>

// 100-nanosecond intervals since 1601-01-01 UTC, split in two words.
struct FileTime {
    uint32_t lowDateTime;
    uint32_t highDateTime;

    uint64_t Value() const noexcept { return uint64_t(highDateTime) << 32 | lowDateTime; }
};

// The attribute record of a file or folder.
struct FileAttributeData {
    uint32_t attributes; // kFileAttributesNotRead until read
    FileTime creationTime; // birth time where the file system keeps one, else the status-change time
    FileTime lastAccessTime;
    FileTime lastWriteTime;
    uint32_t fileSizeHigh;
    uint32_t fileSizeLow;
};

inline constexpr uint32_t kFileAttributeReadOnly = 0x1; // no write permission for the owner
inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeNormal = 0x80; // a file with no other attribute
inline constexpr uint32_t kFileAttributesNotRead = 0xFFFFFFFF;

// Longest full path, in UTF-8 bytes with the terminator (PATH_MAX).
inline constexpr uint32_t kMaxFullPath = 4096;

class FileInfo {
public:
    // The path ".", attributes not read, result S_OK.
    FileInfo();
    // Takes the path and normalises it; attributes not read, result S_OK.
    explicit FileInfo(const CoreWString& path);
    static FileInfo FileInfoFromPath(const CoreWString& path) { return FileInfo(path); }
    // The same from a narrow path in the system code page (UTF-8).
    static FileInfo FileInfoFromNarrowPath(const CoreString& path)
    {
        return FileInfo(path.ToWide(kCodePageAnsi));
    }

    // A new, normalised path; the attributes count as not read.
    void SetPath(const CoreWString& path);
    CoreWString GetPath() const { return m_path; }
    // The absolute path: the current folder joined with a relative path, "."
    // and ".." collapsed without asking the file system; normalised. Empty
    // when the path is empty, the current folder cannot be read or the result
    // is longer than kMaxFullPath.
    CoreWString GetFullPath() const;
    // The directory part of the path, normalised ("" for a bare name, "/" for
    // a path directly under the root).
    CoreWString GetDirectory() const;
    FileInfo GetParent() const;
    // The path without its directory part.
    CoreWString GetFileName() const;
    // The file name without its extension (archive.tar.gz -> archive.tar).
    CoreWString GetBaseName() const;
    // This path joined with name (AppendPathW), normalised, attributes not read.
    FileInfo Child(const CoreWString& name) const;
    void Append(const CoreWString& name);

    // Reads the attribute data (following symbolic links). True and S_OK on
    // success; false with the error result otherwise (the attributes then
    // count as not read).
    [[nodiscard]] bool Refresh();
    // From the cached attributes; refresh first.
    bool IsDirectory() const;
    // The cached size; -1 when the attributes are not read.
    int64_t GetSize() const;
    // The cached times; both words 0xFFFFFFFF when the attributes are not read.
    FileTime GetCreationTime() const;
    FileTime GetLastWriteTime() const;
    const FileAttributeData& GetAttributeData() const { return m_data; }
    [[nodiscard]] HRESULT GetLastResult() const { return m_lastResult; }

    // Removes the folder (rmdir) or the file (unlink) the path names; a
    // symbolic link is removed itself (unlink), whatever it leads to.
    [[nodiscard]] HRESULT Delete();
    // Creates the folder and every missing folder above it (mode 0755 before
    // the umask). S_OK when it already is a folder; an existing file of that
    // name gives 183 (already exists).
    [[nodiscard]] HRESULT CreateDirectories();
    // CreateDirectories of the parent; the result is stored here.
    [[nodiscard]] HRESULT CreateParentDirectories();

    // Copies this file to destination. A destination that is an existing
    // folder receives the file under its own name; missing folders above a
    // destination are created. The copy keeps the mode bits and times, is
    // written to a temporary file beside the destination and then renamed
    // into place, so the destination is never seen half written and an
    // existing destination is never opened for writing. With failIfExists an
    // existing destination (whatever stands there, a dangling link too) gives
    // 80 (file exists). A folder cannot be copied (5).
    [[nodiscard]] HRESULT CopyTo(const FileInfo& destination, bool failIfExists);
    // Moves this file or folder to destination (prepared as for CopyTo). Never
    // replaces an existing destination: that gives 183 and leaves both in
    // place. Across file systems a file is copied and the source then
    // removed (a source that cannot be removed stays; the move still
    // succeeds); a folder gives 17.
    [[nodiscard]] HRESULT MoveTo(const FileInfo& destination);
    // Deletes this path (a symbolic link itself, as Delete) and then every
    // folder above it that became empty, up to but not including root. When this path is not inside root only
    // this path is deleted. A folder that cannot be deleted (not empty) ends the walk with S_OK; a file that
    // cannot be deleted gives its error; a missing path is no error.
    [[nodiscard]] HRESULT DeleteUpTo(const FileInfo& root);

    // Reads the whole file into a fresh block of its own. On success buffer
    // holds the bytes read and two 0 bytes follow them in the block, so the
    // data may be read as zero-terminated text; on failure buffer is empty.
    [[nodiscard]] HRESULT ReadAll(CBuffer& buffer);
    // Creates or truncates the file and writes the bytes. Only a file of
    // this user's own with one name is written (a link, a FIFO, a folder or
    // another user's file at the path is refused: the folder may be one
    // others write); a new one is made owner-only.
    [[nodiscard]] HRESULT WriteAll(const CBuffer& buffer);
    [[nodiscard]] HRESULT WriteAll(const void* data, uint32_t size);
    // Writes the UTF-16 code units of text (little-endian, no terminator).
    [[nodiscard]] HRESULT WriteText(const CoreWString& text);

private:
    HRESULT SetResult(HRESULT hr) noexcept { return m_lastResult = hr; }
    void ForgetAttributes() noexcept;
    // The checks before a copy or move: this file's attributes readable; a
    // destination folder gets this file's name; missing folders above the
    // destination created. Gives both full paths for the system call.
    [[nodiscard]] HRESULT PrepareDestination(const FileInfo& destination, CoreString& from, CoreString& to);

    CoreWString m_path;
    FileAttributeData m_data;
    HRESULT m_lastResult;
};
