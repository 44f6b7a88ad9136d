/*
 * Helpers that open test dats and inspect them. DatParams builds the open parameters.
 * NewController pins the record clock. CreateDat and OpenDat run InitFile and report failure
 * through gtest. Save and Load wrap SaveData and LoadData with a DirEntry and a DataRequest.
 * LayoutOf, ReadRecords and StateOf read back free blocks, entries and records, and Difference
 * turns two DatState values into readable text. RunWithFileSizeLimit runs a body in a forked child
 * under RLIMIT_FSIZE.
 */
#include "ControllerTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kvxfettle;

namespace kvxfettle_test {

DiskConParams DatParams(
    const std::string& folder, const char* name, uint32_t flags, int32_t engineVersion, uint32_t blockSize)
{
    DiskConParams p(CoreString(name), CoreWString(std::u16string_view(U16(folder))), kGeneralIdentity, flags,
        0x10000, blockSize, engineVersion, DiskConParams::kAnyVersion, 0, GUID{}, GUID{}, CoreString("TEST"));
    return p;
}

std::unique_ptr<SimpleDiskController> NewController()
{
    auto con = std::make_unique<SimpleDiskController>();
    // Every record gets the same time, so Difference's check of e.time passes between files
    // written at different moments.
    con->SetRecordClock([] { return kFixedTime; });
    return con;
}

std::unique_ptr<SimpleDiskController> CreateDat(
    const std::string& folder, const char* name, int32_t version, uint32_t blockSize, uint32_t extraFlags)
{
    auto con = NewController();
    DiskConParams p = DatParams(folder, name, kCreateFlags | extraFlags, version, blockSize);
    // The error starts at 1, so the check below passes only if InitFile wrote 0. EXPECT failures
    // do not stop the test, and the controller is returned either way.
    int32_t error = 1;
    EXPECT_TRUE(con->InitFile(p, &error)) << "error " << error;
    EXPECT_EQ(error, 0);
    return con;
}

std::unique_ptr<SimpleDiskController> OpenDat(const std::string& folder, const char* name, uint32_t flags)
{
    auto con = NewController();
    DiskConParams p = DatParams(folder, name, flags, DiskConParams::kAnyVersion);
    // Unlike CreateDat, only InitFile's result is checked here, not the error code.
    int32_t error = 1;
    EXPECT_TRUE(con->InitFile(p, &error)) << "error " << error;
    return con;
}

const DirEntry* DatLayout::Entry(uint32_t id) const
{
    // This is a linear search that returns the first entry with a matching dataId.
    const auto found =
        std::find_if(entries.begin(), entries.end(), [id](const DirEntry& e) { return e.dataId == id; });
    return found == entries.end() ? nullptr : &*found;
}

DatLayout LayoutOf(const std::string& folder, const char* name)
{
    DatLayout layout;
    auto con = OpenDat(folder, name, kDatOpenReadOnly | kDatOpenJournaled);
    if (!con)
        return layout;
    uint64_t total = 0;
    // The total that ListFreeBlocks fills is not used. Only the extents are kept, and they are
    // sorted by offset below without relying on the listing order.
    EXPECT_EQ(con->GetBlockFileHolder().Get()->ListFreeBlocks(layout.free, total), kDiskOk);
    EXPECT_TRUE(con->GetMembers(layout.entries, 0));
    EXPECT_TRUE(con->CloseFile());
    std::sort(layout.free.begin(), layout.free.end(),
        [](const BlockExtent& a, const BlockExtent& b) { return a.offset < b.offset; });
    return layout;
}

std::map<uint32_t, Bytes> ReadRecords(const std::string& folder, uint32_t lastId, const char* name)
{
    std::map<uint32_t, Bytes> records;
    auto con = OpenDat(folder, name, kDatOpenReadOnly | kDatOpenJournaled);
    // Only ids that load become keys. With lastId 5 and records 2 and 4 absent, the map holds 1, 3
    // and 5.
    for (uint32_t id = 1; con && id <= lastId; ++id) {
        if (const std::optional<Bytes> payload = Load(*con, id))
            records[id] = *payload;
    }
    return records;
}

void CreateInstallDat(const std::string& folder, const char* name, uint64_t identity)
{
    auto con = NewController();
    DiskConParams p =
        DatParams(folder, name, kCreateFlags | kDatOpenJournaled | kDatOpenTrackIterations, 112);
    p.identity = identity;
    ASSERT_TRUE(con->InitFile(p, nullptr)) << name;
    for (uint32_t id = 1; id <= 3; ++id)
        ASSERT_TRUE(Save(*con, id, RecordPayload(id, 1, 100), 1)) << name;
    ASSERT_TRUE(con->Flush(true));
    ASSERT_TRUE(con->CloseFile());
}

Bytes RecordPayload(uint32_t id, uint32_t version, uint32_t length)
{
    Bytes bytes(length);
    // The state depends on both id and version, so version 12 and version 13 of one id give
    // different bytes.
    uint32_t x = id * 2654435761u + version * 40503u + 1;
    static const char* const kWords[] = {"dat ", "record ", "iteration ", "patch ", "block ", "node "};
    // Even ids get words picked by a linear congruential step on x. The last word is cut off at
    // length, so length 0 gives an empty payload.
    if (id % 2 == 0) {
        size_t at = 0;
        while (at < length) {
            x = x * 1103515245u + 12345u;
            // Bits 16 and up of x pick one of the six words.
            for (const char* w = kWords[(x >> 16) % 6]; *w && at < length; ++w)
                bytes[at++] = static_cast<uint8_t>(*w);
        }
        return bytes;
    }
    // Odd ids get the low byte of x after each xorshift step.
    for (uint8_t& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return bytes;
}

bool Save(DiskCon& con, uint32_t id, const Bytes& payload, int32_t iteration, uint32_t mode, uint16_t format)
{
    // Fields other than dataId, format and iteration keep DirEntry's defaults. The mode, such as
    // kSaveCompress or kSaveStore, goes to the DataRequest.
    DirEntry entry;
    entry.dataId = id;
    entry.format = format;
    entry.iteration = iteration;
    RecordBuffer buffer = BufferOf(payload);
    DataRequest request(mode);
    return con.SaveData(entry, buffer, request);
}

std::optional<Bytes> Load(DiskCon& con, uint32_t id, uint32_t mode)
{
    RecordBuffer buffer;
    DataRequest request(mode);
    // A failed LoadData gives nullopt, and PayloadOf converts the buffer the caller reads.
    if (!con.LoadData(id, buffer, nullptr, request))
        return std::nullopt;
    return PayloadOf(buffer);
}

DatState StateOf(DiskCon& con)
{
    DatState state;
    EXPECT_TRUE(con.GetMembers(state.entries, 0));
    for (const DirEntry& entry : state.entries) {
        const std::optional<Bytes> bytes = Load(con, entry.dataId);
        // A record that does not load still gets an empty entry, so the state stays comparable
        // after the failure is reported.
        EXPECT_TRUE(bytes.has_value()) << "record " << entry.dataId;
        state.records[entry.dataId] = bytes.value_or(Bytes{});
    }
    state.freeBytes = con.GetFreeBytes();
    state.fileSize = con.GetFileSize();
    return state;
}

std::string Difference(const DatState& expected, const DatState& actual)
{
    std::ostringstream out;
    if (expected.entries.size() != actual.entries.size())
        out << "entries: " << expected.entries.size() << " expected, " << actual.entries.size() << " found\n";
    // Entries are compared position by position.
    for (size_t i = 0; i < std::min(expected.entries.size(), actual.entries.size()); ++i) {
        const DirEntry& e = expected.entries[i];
        const DirEntry& a = actual.entries[i];
        if (e.dataId != a.dataId || e.length != a.length || e.flags != a.flags ||
            e.iteration != a.iteration || e.format != a.format || e.time != a.time) {
            // Flags, format or time can trigger this line, but it prints only the id, length and
            // iteration.
            out << "entry " << i << ": id " << e.dataId << "/" << a.dataId << " length " << e.length << "/"
                << a.length << " iteration " << e.iteration << "/" << a.iteration << "\n";
            // Only the first differing position is reported, since one extra entry would make
            // every later position differ as well.
            break;
        }
    }
    // Only ids in expected are looked up. An extra record in actual shows up only through the
    // entry count.
    for (const auto& [id, bytes] : expected.records) {
        const auto found = actual.records.find(id);
        if (found == actual.records.end())
            out << "record " << id << " missing\n";
        else if (found->second != bytes)
            out << "record " << id << " differs\n";
    }
    if (expected.freeBytes != actual.freeBytes)
        out << "free bytes " << expected.freeBytes << " expected, " << actual.freeBytes << " found\n";
    if (expected.fileSize != actual.fileSize)
        out << "file size " << expected.fileSize << " expected, " << actual.fileSize << " found\n";
    return out.str();
}

int RunWithFileSizeLimit(uint64_t fileSizeLimit, const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit cap{fileSizeLimit, fileSizeLimit};
        if (::setrlimit(RLIMIT_FSIZE, &cap) != 0)
            ::_exit(125);
        ::_exit(body() & 0xFF);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    // A child killed by SIGKILL (9) gives 137. A failed fork or waitpid gives -1, and a failed
    // setrlimit gives 125.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace kvxfettle_test
