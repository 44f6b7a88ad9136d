/*
 * Provides the tests' own file and byte helpers. A ScratchDir makes a fresh folder when built and
 * removes it with everything in it when destroyed. Dats are built byte by byte: the header words
 * go at 320 plus the field offsets. JournalMarkerOf and Crc32Of compute the two sums a journal is
 * checked by, and WithCheckRecord appends a trailing record built from Crc32Of.
 */
#include "TestFiles.h"
#include "testsupport/ScratchFolder.h"

#include "corelib/ChecksumUpdate.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace kvxfettle_test {

ScratchDir::ScratchDir()
{
    m_path = testsupport::MakeScratchFolder("kvxfettle-test");
}

ScratchDir::~ScratchDir()
{
    // The error_code overload reports failure instead of throwing, so the destructor does not
    // throw when the folder is already gone or cannot be removed.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

Bytes ReadAll(const std::string& path)
{
    // Opening at the end makes tellg give the size. A file that cannot be opened gives an empty
    // result, the same as an empty file.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    Bytes bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Shrinks the buffer to what was really read, in case the file got shorter between tellg and
    // read.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

void WriteAll(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // A fixture that silently lacks a file (its folder not made yet) tests
    // nothing: the case fails instead.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bool Exists(const std::string& path)
{
    std::error_code ignored;
    // symlink_status does not follow a link, so a dangling link counts as existing; when the
    // status lookup fails, exists() reports false.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

std::u16string U16(const std::string& path)
{
    return std::filesystem::path(path).u16string();
}

Bytes Slice(const Bytes& bytes, size_t at, size_t count)
{
    return Bytes(
        bytes.begin() + static_cast<ptrdiff_t>(at), bytes.begin() + static_cast<ptrdiff_t>(at + count));
}

void PutLe32(Bytes& bytes, size_t at, uint32_t value)
{
    // Byte i takes bits 8i to 8i+7: value 0x11223344 puts 0x44 at `at`. at() throws
    // std::out_of_range rather than growing the buffer.
    for (int i = 0; i < 4; ++i)
        bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
}

void AppendLe32(Bytes& bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void AppendLe64(Bytes& bytes, uint64_t value)
{
    // The low word goes first, which makes the 64-bit value little-endian.
    AppendLe32(bytes, static_cast<uint32_t>(value));
    AppendLe32(bytes, static_cast<uint32_t>(value >> 32));
}

Bytes MakeDat(uint32_t size, uint32_t marker)
{
    Bytes dat(size, 0);
    PutLe32(dat, 320 + 0x00, 0x5442); // magic
    PutLe32(dat, 320 + 0x08, size); // file size
    PutLe32(dat, 320 + 0x14, 1024); // free head
    PutLe32(dat, 320 + 0x2C, marker); // journal marker
    PutLe32(dat, 320 + 0x34, 111); // engine datpack version
    // The three words at 0x50, 0x54 and 0x58 are the header, entry and block-header sizes that
    // CheckDat requires to be 104/32/8.
    PutLe32(dat, 320 + 0x50, 104);
    PutLe32(dat, 320 + 0x54, 32);
    PutLe32(dat, 320 + 0x58, 8);
    // The byte is i*7 + (i>>8), truncated. For example, i=1024 gives 7168+4=7172, stored as 4. The
    // pattern does not repeat every 256 bytes, so a shifted or overwritten range shows.
    for (uint32_t i = 1024; i < size; ++i)
        dat[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return dat;
}

uint32_t JournalMarkerOf(const Bytes& bytes)
{
    ChecksumState state{55665, 52845, 22719, 0};
    ChecksumUpdate(state, bytes.data(), static_cast<uint32_t>(bytes.size()));
    // A sum of 0 is given as 1, because CheckDat takes any nonzero marker to mean a pending
    // journal.
    return state.sum == 0 ? 1 : state.sum;
}

uint32_t Crc32Of(const Bytes& bytes)
{
    // Reflected CRC-32: it starts from all ones, shifts out each bit, XORs in the polynomial when
    // the bit shifted out was 1, and inverts the result at the end.
    uint32_t crc = 0xFFFFFFFFu;
    for (const uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ ((crc & 1u) ? 0xEDB88320u : 0u);
    }
    return ~crc;
}

Bytes WithCheckRecord(Bytes journal)
{
    // The CRC covers only the bytes before the record. The record adds 16 bytes (length 0, the
    // CRC, the 8-byte tag), so 28 bytes become 44.
    const uint32_t crc = Crc32Of(journal);
    AppendLe32(journal, 0);
    AppendLe32(journal, crc);
    for (const char c : {'J', 'R', 'N', 'L', 'C', 'R', 'C', '1'})
        journal.push_back(static_cast<uint8_t>(c));
    return journal;
}

} // namespace kvxfettle_test
