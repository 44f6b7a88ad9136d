// CZlibStream against Python's zlib.

#include "OnlineTestSupport.h"

#include "online/CZlibStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

using namespace online_test;

namespace {

// The fixed seed makes every run build the same bytes; blocks of 700 alternate between the
// generator's top byte and a repeating alphabet, so the data compresses but not trivially.
std::vector<uint8_t> SampleData(size_t size)
{
    std::vector<uint8_t> data(size);
    uint32_t x = 12345;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // Compressible but not trivial: runs of text and noise.
        data[i] = (i / 700) % 2 ? static_cast<uint8_t>('a' + i % 26) : static_cast<uint8_t>(x >> 24);
    }
    return data;
}

// Writes `data` to a temporary file, has the oracle compress it in "zlib" mode, and returns the
// file it wrote.
std::vector<uint8_t> PythonCompressed(const std::vector<uint8_t>& data)
{
    TempDir dir;
    WriteFile(dir.Path() / "in", data);
    RunOracle({"zlib", (dir.Path() / "in").string(), (dir.Path() / "out").string()});
    return ReadFile(dir.Path() / "out");
}

// Feeds `compressed` in pieces of `piece` bytes, the last one shorter (1000 bytes in pieces of 333
// go as 333, 333, 333, 1), then finishes and takes all output. A non-null `finish` receives
// Finish's result instead of requiring S_OK, for streams that must fail.
std::vector<uint8_t> Inflate(const std::vector<uint8_t>& compressed, size_t piece, HRESULT* finish = nullptr)
{
    CZlibStream stream;
    // A default-made stream inflates, so no mode is passed here.
    EXPECT_EQ(stream.GetMode(), CZlibStream::kModeInflate);
    for (size_t offset = 0; offset < compressed.size(); offset += piece) {
        const size_t n = std::min(piece, compressed.size() - offset);
        EXPECT_EQ(stream.Write(compressed.data() + offset, static_cast<uint32_t>(n)), S_OK) << offset;
    }
    const HRESULT hr = stream.Finish();
    if (finish)
        *finish = hr;
    else
        EXPECT_EQ(hr, S_OK);
    CBuffer out;
    stream.TakeOutput(out);
    return BytesOf(out);
}

TEST(CZlibStream, InflatesAStreamMadeByPython)
{
    const std::vector<uint8_t> data = SampleData(300000);
    const std::vector<uint8_t> compressed = PythonCompressed(data);
    ASSERT_LT(compressed.size(), data.size());
    EXPECT_EQ(compressed[0], 0x78); // a zlib header, not gzip
    // One byte at a time, an odd size that splits headers and blocks anywhere, a round size, and
    // the whole stream in one write.
    for (size_t piece : {size_t(1), size_t(333), size_t(4096), compressed.size()})
        EXPECT_EQ(Inflate(compressed, piece), data) << "pieces of " << piece;
}

TEST(CZlibStream, DeflatesAStreamPythonReads)
{
    const std::vector<uint8_t> data = SampleData(100000);
    CZlibStream stream(CZlibStream::kModeDeflate);
    ASSERT_EQ(stream.GetMode(), CZlibStream::kModeDeflate);
    // Two writes of 50000 bytes each, so the deflater must carry state from one write to the next.
    ASSERT_EQ(stream.Write(data.data(), 50000), S_OK);
    ASSERT_EQ(stream.Write(data.data() + 50000, 50000), S_OK);
    ASSERT_EQ(stream.Finish(), S_OK);
    CBuffer out;
    stream.TakeOutput(out);
    TempDir dir;
    WriteFile(dir.Path() / "in", BytesOf(out));
    RunOracle({"inflate", (dir.Path() / "in").string(), (dir.Path() / "out").string()});
    EXPECT_EQ(ReadFile(dir.Path() / "out"), data);
}

TEST(CZlibStream, OutputCanBeTakenAsItComes)
{
    const std::vector<uint8_t> data = SampleData(50000);
    const std::vector<uint8_t> compressed = PythonCompressed(data);
    CZlibStream stream;
    std::vector<uint8_t> collected;
    // Output is drained after every 1000-byte write, so the sum of the parts must equal the whole.
    for (size_t offset = 0; offset < compressed.size(); offset += 1000) {
        const size_t n = std::min<size_t>(1000, compressed.size() - offset);
        ASSERT_EQ(stream.Write(compressed.data() + offset, static_cast<uint32_t>(n)), S_OK);
        CBuffer part;
        stream.TakeOutput(part);
        auto bytes = BytesOf(part);
        collected.insert(collected.end(), bytes.begin(), bytes.end());
    }
    // An empty write finishes the stream.
    ASSERT_EQ(stream.Write(CBuffer()), S_OK);
    EXPECT_TRUE(stream.IsAtEnd());
    CBuffer rest;
    stream.TakeOutput(rest);
    auto bytes = BytesOf(rest);
    collected.insert(collected.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(collected, data);
    // Finish still succeeds on a stream the empty write already ended.
    EXPECT_EQ(stream.Finish(), S_OK);
}

// Collects what a stream gives out, piece by piece; refuses once more than
// a limit came.
class Collector final : public IZlibOutput {
public:
    // The default limit of SIZE_MAX lets every piece through.
    explicit Collector(size_t limit = SIZE_MAX) : m_limit(limit) { }
    HRESULT OnOutput(const uint8_t* data, uint32_t size) override
    {
        // `largest` and `pieces` count the refused piece as well; the check comes before the
        // append, so `bytes` never exceeds the limit.
        largest = std::max<size_t>(largest, size);
        ++pieces;
        if (bytes.size() + size > m_limit)
            return E_OUTOFMEMORY;
        bytes.insert(bytes.end(), data, data + size);
        return S_OK;
    }
    std::vector<uint8_t> bytes;
    size_t largest = 0;
    size_t pieces = 0;

private:
    size_t m_limit;
};

TEST(CZlibStream, OutputGoesToASinkInBoundedPiecesAndItsFailureStopsTheStream)
{
    // 1 MiB that compresses to little: one small input gives many pieces.
    const std::vector<uint8_t> data(1u << 20, 'a');
    const std::vector<uint8_t> compressed = PythonCompressed(data);
    CZlibStream stream;
    Collector all;
    // Output goes to the sink as it is made rather than being collected.
    ASSERT_EQ(stream.Write(compressed.data(), static_cast<uint32_t>(compressed.size()), all), S_OK);
    ASSERT_EQ(stream.Finish(all), S_OK);
    EXPECT_EQ(all.bytes, data);
    EXPECT_LE(all.largest, CZlibStream::kWindow);
    // With no piece above kWindow, 1 MiB of output needs at least this many pieces.
    EXPECT_GE(all.pieces, data.size() / CZlibStream::kWindow);
    CBuffer collected;
    stream.TakeOutput(collected);
    EXPECT_EQ(collected.Size(), 0u) << "nothing is collected when a sink takes the output";

    CZlibStream refused;
    Collector small(100000);
    EXPECT_EQ(
        refused.Write(compressed.data(), static_cast<uint32_t>(compressed.size()), small), E_OUTOFMEMORY);
    EXPECT_LE(small.bytes.size(), 100000u);
}

TEST(CZlibStream, DamagedAndShortStreamsFail)
{
    const std::vector<uint8_t> data = SampleData(20000);
    const std::vector<uint8_t> compressed = PythonCompressed(data);

    // Cut short: every byte given is fine, but the stream never ends.
    HRESULT finish = S_OK;
    // Removing the last 10 bytes removes the end of the stream, so every write succeeds and only
    // Finish reports the loss.
    std::vector<uint8_t> cut(compressed.begin(), compressed.end() - 10);
    Inflate(cut, 4096, &finish);
    EXPECT_EQ(finish, E_FAIL);

    // A damaged header.
    CZlibStream damaged;
    std::vector<uint8_t> bad = compressed;
    bad[0] = 0x12;
    EXPECT_EQ(damaged.Write(bad.data(), static_cast<uint32_t>(bad.size())), E_FAIL);

    // A damaged checksum: the data inflates, the end fails.
    std::vector<uint8_t> badSum = compressed;
    // Flipping the last byte damages the trailing Adler-32 checksum, which is checked only once
    // the data has inflated.
    badSum.back() ^= 0xFF;
    CZlibStream checksum;
    EXPECT_EQ(checksum.Write(badSum.data(), static_cast<uint32_t>(badSum.size())), E_FAIL);

    // Bytes after the end of the stream are ignored.
    std::vector<uint8_t> trailing = compressed;
    trailing.insert(trailing.end(), {1, 2, 3});
    // Inflate requires Finish to give S_OK, so three bytes after the stream's end must neither
    // fail a write nor change the output.
    EXPECT_EQ(Inflate(trailing, 100), data);
}

TEST(CZlibStream, ModeNoneRefusesWork)
{
    CZlibStream none(CZlibStream::kModeNone);
    EXPECT_EQ(none.GetMode(), CZlibStream::kModeNone);
    EXPECT_EQ(none.Write("abc", 3), E_UNEXPECTED);
    EXPECT_EQ(none.Finish(), S_FALSE);

    CZlibStream finished;
    const std::vector<uint8_t> compressed = PythonCompressed({1, 2, 3});
    ASSERT_EQ(finished.Write(compressed.data(), static_cast<uint32_t>(compressed.size())), S_OK);
    ASSERT_EQ(finished.Finish(), S_OK);
    // A stream that has finished reports kModeNone and refuses any further write.
    EXPECT_EQ(finished.GetMode(), CZlibStream::kModeNone);
    EXPECT_EQ(finished.Write("abc", 3), static_cast<HRESULT>(0x8000FFFF));
}

} // namespace
