#pragma once
// Test-side helpers for dat files: a scratch folder, whole-file reads and
// writes, and a dat built byte by byte from the documented layout (not by
// the code under test).

#include "DatBytes.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kvxfettle_test {

// The byte helpers and the dat checkers (kvxfettle/tools/datcheck) serve the
// tests under their own names.
using namespace kvxcheck;

// The journal of logical size 0x1000 with one record "ABCD" at 0x400, and the
// marker its bytes sum to.
inline const Bytes kAbcdJournal = {0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 'A', 'B', 'C', 'D'};
inline constexpr uint32_t kAbcdMarker = 3655;
// The same journal as this program writes it: with its check record (length
// 0, the CRC-32 0xDA63BBDE of the 28 bytes before it, the tag "JRNLCRC1"),
// and its sum over all 44 bytes.
inline const Bytes kAbcdCheckedJournal = {0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 'A', 'B', 'C', 'D', 0x00,
    0x00, 0x00, 0x00, 0xDE, 0xBB, 0x63, 0xDA, 'J', 'R', 'N', 'L', 'C', 'R', 'C', '1'};
inline constexpr uint32_t kAbcdCheckedMarker = 5460;

// A fresh folder under the temp folder, removed with everything in it.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string File(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

Bytes ReadAll(const std::string& path);
// Throws when the file cannot be written whole.
void WriteAll(const std::string& path, const Bytes& bytes);
bool Exists(const std::string& path);
std::u16string U16(const std::string& path);

// `count` bytes of `bytes` from `at` on.
Bytes Slice(const Bytes& bytes, size_t at, size_t count);
void PutLe32(Bytes& bytes, size_t at, uint32_t value);
void AppendLe32(Bytes& bytes, uint32_t value);
void AppendLe64(Bytes& bytes, uint64_t value);

// A dat of `size` bytes: zeros up to 320, a header with magic 0x5442, file
// size `size`, free head 1024 and journal marker `marker`, then a byte
// pattern from 1024 on so that any change shows.
Bytes MakeDat(uint32_t size, uint32_t marker = 0);

// The eexec running sum of `bytes` (seed 55665, 52845, 22719), or 1 for 0.
uint32_t JournalMarkerOf(const Bytes& bytes);
// The CRC-32 (reflected, polynomial 0xEDB88320) of the bytes, bit by bit.
uint32_t Crc32Of(const Bytes& bytes);
// The journal's bytes with the check record this program ends a journal
// with: a record of length 0 holding the CRC-32 of the bytes before it and
// the tag "JRNLCRC1".
Bytes WithCheckRecord(Bytes journal);

} // namespace kvxfettle_test
