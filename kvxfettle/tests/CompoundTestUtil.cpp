/*
 * Test helpers for archive tests. They build dat files on disk with chosen stamps and records,
 * open or create compound controllers that share one fixed record clock and a numbered GUID
 * source, fill an archive until it spans a given number of files, and turn datcheck results into
 * text. BuildArchive names and stamps the files, then hands them to BuildFiles. OpenCompound and
 * CreateSmallArchive both start from NewCompound and CompoundParams. Failures show up as gtest
 * failures.
 */
#include "CompoundTestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace kvxfettle;

namespace kvxfettle_test {

GUID NumberedGuid(uint32_t n)
{
    // Value-initialising zeroes every field, so numbered GUIDs differ only in Data1.
    GUID guid{};
    guid.Data1 = n;
    return guid;
}

void BuildFiles(const std::string& folder, const std::vector<ArchiveFile>& files)
{
    for (const ArchiveFile& file : files) {
        auto con = CreateDat(
            folder, file.name.c_str(), file.version, 0, kDatOpenJournaled | kDatOpenTrackIterations);
        if (file.stamp) {
            // ASSERT_TRUE in a void function returns at the first failure, so the files after the
            // failing one are never built.
            ASSERT_TRUE(con->SetExtentStamp(*file.stamp)) << file.name;
        }
        for (const auto& [id, length] : file.records) {
            ASSERT_TRUE(Save(*con, id, RecordPayload(id, 1, length), 1)) << file.name << " " << id;
        }
        ASSERT_TRUE(con->Flush(true));
    }
}

void BuildArchive(
    const std::string& folder, const std::string& base, uint32_t n, const GUID& guid, uint32_t perFile)
{
    std::vector<ArchiveFile> files;
    for (uint32_t k = 0; k < n; ++k) {
        ArchiveFile file;
        // Index 0 is the dat itself. For example, base "x" with n 3 gives x.dat, x_aux_1.datx and
        // x_aux_2.datx.
        file.name = k == 0 ? base + ".dat" : base + "_aux_" + std::to_string(k) + ".datx";
        ExtentStamp stamp;
        stamp.setGuid = guid;
        stamp.index = k;
        stamp.count = n;
        file.stamp = stamp;
        for (uint32_t r = 1; r <= perFile; ++r)
            file.records.emplace_back(100 * k + r, 200);
        files.push_back(file);
    }
    BuildFiles(folder, files);
}

std::unique_ptr<CompoundDiskController> NewCompound(uint32_t* guidCounter)
{
    auto con = std::make_unique<CompoundDiskController>();
    con->SetRecordClock([] { return kFixedTime; });
    // The counter lives in a shared_ptr so that every copy of the lambda draws from one sequence
    // starting at 1000.
    auto next = std::make_shared<uint32_t>(1000);
    con->SetGuidSource([next, guidCounter](GUID* out) {
        *out = NumberedGuid((*next)++);
        // The counter is captured by pointer, so the caller must keep it alive while the
        // controller can draw GUIDs.
        if (guidCounter)
            ++*guidCounter;
        return true;
    });
    return con;
}

DiskConParams CompoundParams(const std::string& folder, const char* name, uint32_t flags)
{
    DiskConParams p = DatParams(folder, name, flags, DiskConParams::kAnyVersion);
    // Only a create pins engine version 112; opening an existing archive accepts any version.
    p.engineVersion = (flags & kDatOpenCreate) ? 112 : DiskConParams::kAnyVersion;
    return p;
}

std::unique_ptr<CompoundDiskController> OpenCompound(
    const std::string& folder, const char* name, uint32_t flags, int32_t* error, uint32_t maximumSize)
{
    auto con = NewCompound();
    DiskConParams p = CompoundParams(folder, name, flags);
    p.maximumSize = maximumSize;
    int32_t rc = 1;
    const bool ok = con->InitFile(p, &rc);
    if (error)
        *error = rc;
    // On failure the controller is destroyed and nullptr is returned, but the error code has
    // already been passed out.
    return ok ? std::move(con) : nullptr;
}

std::unique_ptr<CompoundDiskController> CreateSmallArchive(
    const std::string& folder, const char* name, uint64_t identity)
{
    auto con = NewCompound();
    DiskConParams p = CompoundParams(folder, name, kArchiveFlags | kDatOpenCreate);
    // Zero keeps the identity that DatParams chose.
    if (identity != 0)
        p.identity = identity;
    p.maximumSize = CompoundDiskController::kSmallestMaximumSize;
    const uint64_t stamp = 0x1111;
    // AddIteration runs only after InitFile succeeded, because of the short-circuit.
    if (!con->InitFile(p, nullptr) || !con->AddIteration(1, &stamp)) {
        ADD_FAILURE() << "creating " << name << ": " << con->GetLastError();
        return nullptr;
    }
    return con;
}

uint32_t FillUntil(CompoundDiskController& con, uint32_t files, uint32_t first)
{
    uint32_t last = 0;
    // The extent count is checked before each save, so an archive already at `files` saves nothing
    // and returns 0.
    for (uint32_t id = first; con.GetExtentCount() < files; ++id) {
        // The cap of 5000 ids ends the loop when the archive never reaches the count.
        if (id - first >= 5000 || !Save(con, id, RecordPayload(id, 1, 3000), 1)) {
            ADD_FAILURE() << "record " << id << ": " << con.GetLastError();
            break;
        }
        last = id;
    }
    return last;
}

bool EntryOnly(DiskCon& con, uint32_t id, int32_t iteration, uint16_t format)
{
    DirEntry entry;
    entry.dataId = id;
    entry.format = format;
    entry.iteration = iteration;
    RecordBuffer unused;
    DataRequest request(kSaveEntryOnly);
    return con.SaveData(entry, unused, request);
}

void CopyFolder(const std::string& from, const std::string& to)
{
    // Clearing the target first stops stale files from an earlier copy from surviving.
    std::filesystem::remove_all(to);
    std::filesystem::create_directories(to);
    for (const auto& entry : std::filesystem::directory_iterator(from)) {
        // Only regular files are copied, and subfolders are skipped.
        if (entry.is_regular_file())
            std::filesystem::copy_file(entry.path(), std::filesystem::path(to) / entry.path().filename());
    }
}

ExtentStamp StampOf(const std::string& folder, const std::string& name)
{
    auto con = OpenDat(folder, name.c_str(), kDatOpenReadOnly | kDatOpenJournaled);
    return *con->GetExtentStamp();
}

std::string CheckFiles(
    const std::string& folder, const std::vector<std::string>& names, const std::set<uint32_t>& mayBeShared)
{
    std::vector<std::string> paths;
    for (const std::string& name : names)
        paths.push_back(folder + "/" + name);
    const DatFilesResult check = CheckDatFiles(paths);
    std::string findings;
    for (const auto& [path, result] : check.files) {
        if (!result.Clean())
            findings += path.substr(folder.size() + 1) + ": " + result.Text() + "\n";
    }
    for (const SharedRecord& record : check.shared) {
        if (!mayBeShared.contains(record.id))
            findings += record.Text() + "\n";
    }
    return findings;
}

} // namespace kvxfettle_test
