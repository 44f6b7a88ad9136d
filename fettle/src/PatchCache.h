#pragma once
// PatchCache: the client's digest cache of installed files, kept in
// "patchcache.bin" in the application folder, so that a check of unchanged
// files reads no file again.
//
// A record (by full path, ordered by the path's code units) holds the
// file's MD5 in upper-case hexadecimal, its last-write and creation times
// (FILETIME: 100 ns since 1601 UTC, from FileInfo: the birth time where the
// file system keeps one, else the status-change time) and its size (32
// bits). A record is valid while the file's size and both times equal it.
//
// File format (one codec, Encode/Decode): a versioned archive declaring
// ('Core' 2) and (hashString("ChecksumCache") 1); body: u32 record count (4
// bytes, not packed), then per record in map order: path (wide), digest
// (narrow), last-write time (u64), creation time (u64), size (u32).
//
// Reading is tolerant: a damaged body keeps the records read before the
// damage, and a file cut short (which also loses the version table at its
// end) is read from its body as far as it goes. Save writes a temporary file
// beside the cache file ("patchcache.bin.XXXXXX", made exclusively) and
// renames it into place, so a crash leaves either the old file or the new
// one. A save works under its record ("patchcache.bin.save-record", made
// exclusively, locked for the whole save, removed at its end), which names
// the temporary file and its device and inode once it is made: Load (and
// the next save) removes the temporary file of a save that never finished
// only when a record of ours, no longer locked, names it and it is still
// that very file. Nothing is removed by the form of its name: the player's
// "patchcache.bin.backup" stays, and so does a killed save's file that it
// did not live to record. A record of ours starts with a line of its own
// (what the name holds otherwise is left alone, and saves then go
// unrecorded). Where the file system makes unnamed files (O_TMPFILE), the
// record and the temporary file are written before they take their names
// (linkat), the temporary file's name recorded before it is taken: a kill
// then leaves nothing of a save, or what its record names.
//
// Every one of these names lies right in the cache's folder and is reached
// through that folder's descriptor (the run's held application folder,
// HeldFolders.h), never through a path or a link at the name. A record and a
// temporary file are made as the files of whoever makes files there: in an
// elevated run (root on another user's installation) the installation's
// owner's from the instant they exist (platform::OwnerScope; a file made
// unnamed as root is given to the owner before it takes a name), and a
// record of anyone else's is none of ours.
//
// Nothing is written by itself: whoever changes records saves them
// (SaveIfChanged after a check, the file job at its end), so a check of many
// files writes the file once.
//
// One thread at a time.

#include "corelib/CBuffer.h"
#include "corelib/CoreString.h"

#include <platform/Types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <sys/stat.h>

class HeldFolders;

class PatchCache {
public:
    static constexpr const char16_t* kFileName = u"patchcache.bin";
    // The save's temporary files and its record beside the cache file, for
    // the client's own files that no list name may reach.
    static constexpr const char16_t* kTemporaryTemplate = u"patchcache.bin.XXXXXX";
    static constexpr const char16_t* kSaveRecordName = u"patchcache.bin.save-record";
    static constexpr const char* kSaveRecordSuffix = ".save-record";
    static constexpr uint32_t kReadPiece = 256 * 1024;

    struct Record {
        CoreString digest; // upper-case hexadecimal MD5
        uint64_t lastWriteTime = 0;
        uint64_t creationTime = 0;
        uint32_t size = 0;
        friend bool operator==(const Record&, const Record&) = default;
    };
    using Records = std::map<CoreWString, Record, CoreWStringLess>;

    // The cache file; empty: Save writes nothing.
    void SetFile(const CoreWString& path) { m_file = path; }
    // The run's held folders (HeldFolders.h): from then on the cache file
    // and every file hashed are reached through them (never through a link
    // where their rules refuse one), and in an elevated run a new cache file
    // is the installation owner's. Without them paths are used as they are.
    void SetFolders(std::shared_ptr<const HeldFolders> folders) { m_folders = std::move(folders); }
    const CoreWString& File() const noexcept { return m_file; }

    // Empties the map, then reads the cache file when it exists, and removes
    // the temporary file of a save that never finished beside it (above).
    void Load();
    // Writes the whole map to the cache file (temporary file, synced, then
    // renamed over it).
    // S_FALSE without a cache file.
    [[nodiscard]] HRESULT Save() const;
    // Save when GetFileHash changed the records since the last Load or Save;
    // S_FALSE otherwise.
    [[nodiscard]] HRESULT SaveIfChanged() const;
    bool IsChanged() const noexcept { return m_changed; }

    // The file's upper-case hexadecimal MD5 through the cache: a valid
    // record's digest unless force; otherwise the file is read in 256 KiB
    // pieces and recorded. A missing file, a symbolic link (never followed)
    // and a file that cannot be read as a regular file drop their record
    // and give an empty text. Nothing is saved.
    CoreWString GetFileHash(const CoreWString& path, bool force);

    const Records& GetRecords() const noexcept { return m_records; }
    Records& GetRecords() noexcept { return m_records; }

    // A file time as a record keeps it (FILETIME, as FileInfo gives it).
    static uint64_t FileTimeOf(const statx_timestamp& at);
    // Whether a file name (in the cache's folder) has the form of a save's
    // temporary file of the cache named cacheName: cacheName, ".", six
    // letters or digits. Only a record's name is checked so.
    static bool IsTemporaryNameOf(std::string_view name, std::string_view cacheName);
    // The same for the key of a list name (ListNames.h) against the key of
    // kFileName: a list name that would land on a save's temporary file.
    static bool IsTemporaryNameKey(std::string_view key);

    // The file's bytes for records; empty on an archive failure.
    [[nodiscard]] static CBuffer Encode(const Records& records);
    // Reads records from bytes (records is emptied first). True when the
    // whole file was read; on false records holds what came before the
    // damage.
    static bool Decode(const CBuffer& bytes, Records& records);

private:
    Records m_records;
    CoreWString m_file;
    std::shared_ptr<const HeldFolders> m_folders;
    mutable bool m_changed = false; // records changed by GetFileHash since the last Load or Save
};
