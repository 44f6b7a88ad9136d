#pragma once
// The in-memory header of one dat file with its companions: the 104 header
// bytes (layout in DatFileLayout.h), the cached identity, the controller's
// mode word and the file's reader/writer lock. The controller owns it and
// shares it with its block file, which reads and updates the bytes in place.
//
// Not thread-safe: the controller's lock serialises every use. The mode word
// alone is atomic, because the controller reads it before it takes the lock.

#include "kvxfettle/DatFileLayout.h"
#include "kvxfettle/DatIdentity.h"
#include "kvxfettle/DatLock.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace kvxfettle {

// Bits of the controller's mode word.
inline constexpr uint32_t kDatModeShared = 0x1; // opened for shared use: the lock is taken
inline constexpr uint32_t kDatModeDirectoryListed = 0x2; // every node has been read once
inline constexpr uint32_t kDatModeNodesInMemory = 0x4; // read-only and fully cached: read no node
inline constexpr uint32_t kDatModeTracking = 0x8; // iterations are tracked
inline constexpr uint32_t kDatModeCleared = 0x10; // cleared at every open

class DatFileHeader {
public:
    // `lock` is the archive's shared lock, or nullptr to make one of our own.
    explicit DatFileHeader(DatLock* lock = nullptr);
    DatFileHeader(const DatFileHeader&) = delete;
    DatFileHeader& operator=(const DatFileHeader&) = delete;

    // New-file values: magic, the three structure sizes, datpack versions -1,
    // everything else zero; the identity (words and cache) is kept.
    void ResetToNewFile();

    uint8_t* Bytes() { return m_bytes.data(); }
    const uint8_t* Bytes() const { return m_bytes.data(); }

    uint32_t Field(uint32_t at) const { return LoadLE32(m_bytes.data() + at); }
    void SetField(uint32_t at, uint32_t value) { StoreLE32(m_bytes.data() + at, value); }

    uint32_t Magic() const { return Field(kDatHeaderMagic); }
    uint32_t BlockSize() const { return Field(kDatHeaderBlockSize); }
    uint32_t FileSize() const { return Field(kDatHeaderFileSize); }
    uint32_t FreeHead() const { return Field(kDatHeaderFreeHead); }
    uint32_t FreeTail() const { return Field(kDatHeaderFreeTail); }
    uint32_t FreeCount() const { return Field(kDatHeaderFreeCount); }
    uint32_t FreeBytes() const { return Field(kDatHeaderFreeBytes); }
    uint32_t FreeHeadSize() const { return Field(kDatHeaderFreeHeadSize); }
    uint32_t EngineVersion() const { return Field(kDatHeaderEngineVersion); }
    uint32_t GameVersion() const { return Field(kDatHeaderGameVersion); }
    uint32_t RootOffset() const { return Field(kDatHeaderRootOffset); }
    uint32_t RootSize() const { return Field(kDatHeaderRootSize); }

    void SetBlockSize(uint32_t v) { SetField(kDatHeaderBlockSize, v); }
    void SetFileSize(uint32_t v) { SetField(kDatHeaderFileSize, v); }
    void SetFreeHead(uint32_t v) { SetField(kDatHeaderFreeHead, v); }
    void SetFreeTail(uint32_t v) { SetField(kDatHeaderFreeTail, v); }
    void SetFreeCount(uint32_t v) { SetField(kDatHeaderFreeCount, v); }
    void SetFreeBytes(uint32_t v) { SetField(kDatHeaderFreeBytes, v); }
    void SetFreeHeadSize(uint32_t v) { SetField(kDatHeaderFreeHeadSize, v); }
    void SetEngineVersion(uint32_t v) { SetField(kDatHeaderEngineVersion, v); }
    void SetGameVersion(uint32_t v) { SetField(kDatHeaderGameVersion, v); }
    void SetRootOffset(uint32_t v) { SetField(kDatHeaderRootOffset, v); }
    void SetRootSize(uint32_t v) { SetField(kDatHeaderRootSize, v); }

    // Sets header size, entry size and block-header size to 104, 32 and 8.
    void SetStructureSizes();

    // The identity: the cache, filled from the header words (converting the
    // compact form) when it is empty and the high word is not zero.
    DatIdentity GetIdentity();
    // Sets cache and header words, without comparing.
    void SetIdentity(DatIdentity identity);
    DatIdentity CachedIdentity() const { return m_identity; }
    void SetCachedIdentity(DatIdentity identity) { m_identity = identity; }

    uint32_t ModeWord() const { return m_mode.load(); }
    void SetModeWord(uint32_t mode) { m_mode.store(mode); }

    DatLock& Lock() { return *m_lock; }
    // True when the lock was handed in (it is not ours to free).
    bool LockHandedIn() const { return !m_ownLock; }

private:
    std::array<uint8_t, kDatHeaderSize> m_bytes{};
    DatIdentity m_identity;
    std::atomic<uint32_t> m_mode{0};
    std::unique_ptr<DatLock> m_ownLock;
    DatLock* m_lock = nullptr;
};

} // namespace kvxfettle
