#pragma once
// One open operating-system file with positioned reads and writes: the layer
// under the journaled file. It knows the open flags (read-only, create, open
// always, sequential build) and keeps the file's physical size.
//
// Exclusive access stands in for the share modes of the original platform:
// a writable open takes flock(LOCK_EX) and a read-only open flock(LOCK_SH),
// both without waiting, so a second writer (or a reader beside a writer) is
// refused with kDiskErrInUse as a sharing violation would be.
//
// Not thread-safe: the owner serialises calls.

#include <cstdint>
#include <string>

namespace kvxfettle {

class RawFile {
public:
    RawFile() = default;
    ~RawFile();
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;

    // Opens `path` (UTF-8) as the flags say: kDatOpenReadOnly reads only,
    // otherwise read and write; kDatOpenCreate creates or truncates;
    // kDatOpenAlways creates a missing file; neither opens an existing file.
    // kDatOpenTemporaryName with kDatOpenCreate removes what stands at the
    // name and makes a new file (never through a link); without it, a link
    // there is refused. Only a regular file is kept open (a FIFO does not
    // stall the open). Records the file's size as the physical size.
    // kDiskErrInUse when the lock is refused (another opening holds the
    // file), else kDiskErrOpen on failure.
    // `made`, when not -1, is a descriptor of the file at `path` that this
    // process made (under a temporary name) and still holds locked: the file
    // is opened through a duplicate of it, never by its name, and the lock
    // its maker took (which the duplicate shares) stands for this open's.
    [[nodiscard]] int32_t RawOpen(const std::string& path, uint32_t flags, int made = -1);
    // A new descriptor of the open file (sharing its lock), for an owner to
    // keep the file open past this one's close; -1 when there is none.
    [[nodiscard]] int Duplicate() const;
    // Whether `path` names, without following a link, the file this one has
    // open: a removal by name checks it first, so that it never removes a
    // file another process put there meanwhile.
    [[nodiscard]] bool NameHoldsThisFile(const std::string& path) const;

    // Closes the file. kDiskErrClose when it was not open or close failed.
    [[nodiscard]] int32_t RawClose();

    bool IsOpen() const { return m_fd >= 0; }
    uint32_t Flags() const { return m_flags; }
    uint64_t PhysicalSize() const { return m_physicalSize; }

    // Reads exactly `count` bytes at `offset`; kDiskErrRead when that fails.
    [[nodiscard]] int32_t RawReadAt(void* buffer, uint32_t count, uint64_t offset);

    // Writes `count` bytes at `offset`; kDiskErrWrite when that fails. In
    // sequential-build mode an all-zero buffer is skipped, and a write that
    // ends past the physical end first moves the end of file there.
    [[nodiscard]] int32_t RawWriteAt(const void* buffer, uint32_t count, uint64_t offset);

    // Moves the end of file to `size` when that is not below the physical
    // size; kDiskErrExtend on failure.
    [[nodiscard]] int32_t RawSetPhysicalSize(uint64_t size);

    // Makes written data durable (fdatasync); kDiskErrFailed on failure.
    [[nodiscard]] int32_t RawFlush();

    // Makes the directory entry of `path` durable: fsync of its folder.
    [[nodiscard]] static int32_t SyncFolderOf(const std::string& path);

    // Removes what stands at a temporary name of the library (a journal, a
    // file before its rename) without following it (platform::
    // RemoveTemporaryName): 0 when nothing stands there now, else the errno.
    // Something that cannot be removed (a folder holding files, a name the
    // system will not let go) stops every later step that makes the name:
    // it is left as it is and reported (ReportInTheWay).
    [[nodiscard]] static int ClearTemporaryName(const std::string& path);
    // Logs, once per path and process, that something not made by this
    // library stands at its temporary name `path`, and the way out: the
    // player moves or removes it. Nothing here ever removes it: it may hold
    // the player's files.
    static void ReportInTheWay(const std::string& path);

private:
    int m_fd = -1;
    uint32_t m_flags = 0;
    uint64_t m_physicalSize = 0;
};

} // namespace kvxfettle
