#pragma once
// The controller's owner of its one block file: it creates or opens the file
// with the variant the header's engine datpack version asks for, and closes
// and destroys it when it is replaced or the holder ends.

#include "kvxfettle/BlockFile.h"

#include <memory>

namespace kvxfettle {

enum class BlockFileVariant {
    None, // no block file for this version (-2)
    V111,
    V112,
};

class BlockFileHolder {
public:
    BlockFileHolder() = default;
    ~BlockFileHolder();
    BlockFileHolder(const BlockFileHolder&) = delete;
    BlockFileHolder& operator=(const BlockFileHolder&) = delete;

    // Version 111 is upgraded (variant 112) only when the flags hold
    // writable (2) and upgrade (0x40000) and none of read-only, create and
    // sequential build; 112 and above are variant 112; below 111 none.
    static BlockFileVariant ChooseVariant(uint32_t engineVersion, uint32_t flags);

    // Replaces the present block file by a new file for `header` (an engine
    // datpack version of 0 or less means 111). On failure the holder is empty.
    [[nodiscard]] int32_t CreateBlockFile(
        DatFileHeader& header, std::u16string_view path, std::u16string_view folder, uint32_t flags);
    // Replaces the present block file by the file at folder/path, of the
    // variant its header asks for (with flag 0x100, the header as its pending
    // journal leaves it). On failure the holder is empty. `made`: as for
    // RawFile::RawOpen.
    [[nodiscard]] int32_t OpenBlockFile(DatFileHeader& header, std::u16string_view path,
        std::u16string_view folder, uint32_t flags, int made = -1);

    // Closes the block file, if any (its close commits what is pending), and
    // destroys it. The close's result: 0, or the first failure of its
    // writes and commit (a file that a failed commit already closed reports
    // that it could not be closed).
    [[nodiscard]] int32_t Close();
    // Close, for owners that have no one to report to.
    void Reset();
    // Destroys the block file without a write (no close marker, nothing
    // committed): an open that was refused leaves the file as it found it.
    void Discard();

    BlockFile* Get() const { return m_file.get(); }
    BlockFile* operator->() const { return m_file.get(); }
    explicit operator bool() const { return m_file != nullptr; }

    [[nodiscard]] int32_t ReadRange(
        std::span<uint8_t> bytes, uint32_t start, const BlockPtr& place, uint32_t length);

private:
    [[nodiscard]] static std::unique_ptr<BlockFile> Make(BlockFileVariant variant);

    std::unique_ptr<BlockFile> m_file;
};

} // namespace kvxfettle
