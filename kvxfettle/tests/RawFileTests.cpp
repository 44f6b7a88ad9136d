/*
 * Drives RawFile against a real file in a fresh scratch folder and checks each call's return code
 * together with the bytes ReadAll then finds on disk. The tests cover several behaviours: the open
 * modes (writable without create, always, read-only, and create, which truncates); a writable open
 * locks out every other open, including one through JournaledFile, while read-only opens share the
 * file; a sequential build skips all-zero writes until a later write makes the file grow; and
 * asking for a smaller physical size leaves the file unchanged.
 */
#include "TestFiles.h"

#include "kvxfettle/DatErrors.h"
#include "kvxfettle/DatOpenFlags.h"
#include "kvxfettle/JournaledFile.h"
#include "kvxfettle/RawFile.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace kvxfettle;
using namespace kvxfettle_test;

namespace {

// path is built from dir, so dir must stay declared first, because members are initialised in
// declaration order.
class RawFileTest : public ::testing::Test {
protected:
    ScratchDir dir;
    std::string path = dir.File("client_raw.dat");
};

TEST_F(RawFileTest, OpenModes)
{
    RawFile file;
    // Writable alone does not create the file, so the open fails and the object stays closed.
    EXPECT_EQ(file.RawOpen(path, kDatOpenWritable), kDiskErrOpen); // missing, no create
    EXPECT_FALSE(file.IsOpen());
    ASSERT_EQ(file.RawOpen(path, kDatOpenAlways), kDiskOk); // created
    EXPECT_EQ(file.PhysicalSize(), 0u);
    // An object that is already open refuses a second open instead of reopening.
    EXPECT_EQ(file.RawOpen(path, kDatOpenAlways), kDiskErrOpen); // already open
    // Writing 3 bytes at offset 5 takes the file to 8 bytes, and bytes 0 to 4 are zero-filled, as
    // the read-back below shows.
    ASSERT_EQ(file.RawWriteAt("abc", 3, 5), kDiskOk);
    EXPECT_EQ(file.PhysicalSize(), 8u);
    ASSERT_EQ(file.RawClose(), kDiskOk);
    // A second close reports kDiskErrClose rather than succeeding again.
    EXPECT_EQ(file.RawClose(), kDiskErrClose);
    EXPECT_EQ(ReadAll(path), Bytes({0, 0, 0, 0, 0, 'a', 'b', 'c'}));

    ASSERT_EQ(file.RawOpen(path, kDatOpenReadOnly), kDiskOk);
    EXPECT_EQ(file.PhysicalSize(), 8u);
    EXPECT_EQ(file.RawWriteAt("x", 1, 0), kDiskErrWrite);
    Bytes buffer(4);
    // Reading 4 bytes at offset 6 needs bytes 6 to 9 of an 8-byte file, so the whole read fails
    // rather than returning 2 bytes.
    EXPECT_EQ(file.RawReadAt(buffer.data(), 4, 6), kDiskErrRead); // short read
    ASSERT_EQ(file.RawReadAt(buffer.data(), 4, 4), kDiskOk);
    EXPECT_EQ(buffer, Bytes({0, 'a', 'b', 'c'}));
    ASSERT_EQ(file.RawClose(), kDiskOk);

    ASSERT_EQ(file.RawOpen(path, kDatOpenCreate), kDiskOk); // truncates
    EXPECT_EQ(file.PhysicalSize(), 0u);
    EXPECT_EQ(ReadAll(path).size(), 0u);
}

TEST_F(RawFileTest, ASecondWriterIsRefused)
{
    WriteAll(path, Bytes(100, 7));
    RawFile writer;
    ASSERT_EQ(writer.RawOpen(path, kDatOpenWritable), kDiskOk);
    // In use: told by the refused lock itself.
    RawFile second;
    // While the writer holds the file, even a read-only open is refused.
    EXPECT_EQ(second.RawOpen(path, kDatOpenWritable), kDiskErrInUse);
    EXPECT_EQ(second.RawOpen(path, kDatOpenReadOnly), kDiskErrInUse);
    // A refused create must not empty the writer's file.
    EXPECT_EQ(second.RawOpen(path, kDatOpenCreate), kDiskErrInUse);
    EXPECT_EQ(ReadAll(path).size(), 100u);
    // Through the journaled file the same holds.
    JournaledFile journaled;
    EXPECT_EQ(journaled.Open(U16(path), nullptr, kDatOpenWritable | kDatOpenJournaled), kDiskErrInUse);
    ASSERT_EQ(writer.RawClose(), kDiskOk);

    RawFile readerA;
    RawFile readerB;
    ASSERT_EQ(readerA.RawOpen(path, kDatOpenReadOnly), kDiskOk);
    EXPECT_EQ(readerB.RawOpen(path, kDatOpenReadOnly), kDiskOk);
    // Readers share the file with one another but still keep a writer out.
    EXPECT_EQ(writer.RawOpen(path, kDatOpenWritable), kDiskErrInUse);
}

TEST_F(RawFileTest, SequentialBuildSkipsZerosAndGrowsOnDemand)
{
    RawFile file;
    ASSERT_EQ(file.RawOpen(path, kDatOpenCreate | kDatOpenSequentialBuild), kDiskOk);
    const Bytes zeros(64, 0);
    // Under a sequential build, 64 zero bytes at offset 4096 write nothing, so the size stays 0.
    ASSERT_EQ(file.RawWriteAt(zeros.data(), 64, 4096), kDiskOk);
    EXPECT_EQ(file.PhysicalSize(), 0u);
    EXPECT_EQ(ReadAll(path).size(), 0u);
    // A nonzero byte at offset 8191 makes the file 8192 bytes long, and the skipped range reads
    // back as zeros, so 8191 of the bytes are zero.
    ASSERT_EQ(file.RawWriteAt("z", 1, 8191), kDiskOk);
    EXPECT_EQ(file.PhysicalSize(), 8192u);
    const Bytes onDisk = ReadAll(path);
    ASSERT_EQ(onDisk.size(), 8192u);
    EXPECT_EQ(onDisk.back(), 'z');
    EXPECT_EQ(std::count(onDisk.begin(), onDisk.end(), 0), 8191);
}

TEST_F(RawFileTest, PhysicalSizeOnlyGrows)
{
    WriteAll(path, Bytes(100, 1));
    RawFile file;
    ASSERT_EQ(file.RawOpen(path, kDatOpenWritable), kDiskOk);
    // 50 is below the current 100 bytes; the call succeeds but the file keeps its length.
    ASSERT_EQ(file.RawSetPhysicalSize(50), kDiskOk);
    EXPECT_EQ(ReadAll(path).size(), 100u);
    ASSERT_EQ(file.RawSetPhysicalSize(300), kDiskOk);
    EXPECT_EQ(file.PhysicalSize(), 300u);
    EXPECT_EQ(ReadAll(path).size(), 300u);
    EXPECT_EQ(file.RawFlush(), kDiskOk);
    EXPECT_EQ(RawFile::SyncFolderOf(path), kDiskOk);
    // A path whose folder does not exist fails the folder sync with kDiskErrFailed.
    EXPECT_EQ(RawFile::SyncFolderOf(dir.File("missing/x.dat")), kDiskErrFailed);
}

} // namespace
