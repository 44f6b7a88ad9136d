#include "ItemTestUtil.h"

#include "testsupport/ChildProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>

namespace kvxfettle_test {

void RunItemBuilder(const std::string& folder, const std::string& specJson)
{
    const char* source = std::getenv("ELD_TEST_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "ELD_TEST_SOURCE_DIR is set by CTest";
    const std::string spec = folder + "/spec.json";
    WriteAll(spec, Bytes(specJson.begin(), specJson.end()));
    const std::string script = std::string(source) + "/tests/operator/build_items.py";
    const testsupport::ProcessResult result =
        testsupport::RunProcess({"/usr/bin/python3", script, spec, folder});
    ASSERT_EQ(result.exitStatus, 0) << "build_items.py failed on " << specJson;
}

Bytes BuiltItem(const std::string& folder, const std::string& name)
{
    return ReadAll(folder + "/" + name + ".item");
}

void BuildItemArchive(const std::string& folder)
{
    BuildArchive(folder, "client_general", 2, NumberedGuid(7));
}

std::map<std::string, Bytes> FolderImage(const std::string& folder)
{
    std::map<std::string, Bytes> image;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            image[std::filesystem::relative(entry.path(), folder).string()] = ReadAll(entry.path().string());
    }
    return image;
}

namespace {

std::string Hex(const Bytes& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

template <typename T> std::string JsonList(const std::vector<T>& values)
{
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i)
        text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

} // namespace

std::string SpecJson(const std::vector<ItemSpec>& items, const std::vector<int64_t>& keysOf)
{
    std::ostringstream out;
    out << "{\"items\": [";
    for (size_t i = 0; i < items.size(); ++i) {
        const ItemSpec& item = items[i];
        out << (i ? ",\n" : "") << "{\"name\": \"" << item.name << "\", \"identity\": " << item.identity
            << ", \"hand_back\": " << item.handBack << ", \"first\": " << JsonList(item.first)
            << ", \"purge\": " << JsonList(item.purge) << ", \"key_value\": " << item.keyValue
            << ", \"damage\": " << item.damage << (item.lookaside ? ", \"lookaside\": {}" : "")
            << ", \"records\": [";
        for (size_t r = 0; r < item.records.size(); ++r) {
            const RecordSpec& record = item.records[r];
            out << (r ? ", " : "") << "{\"id\": " << record.id << ", \"format\": " << record.format
                << ", \"compress\": " << (record.compress ? "true" : "false") << ", \"payload\": \""
                << Hex(record.payload) << "\"}";
        }
        out << "]}";
    }
    out << "], \"key_of\": " << JsonList(keysOf) << "}";
    return out.str();
}

std::map<std::string, Bytes> BuildItems(const std::string& folder, const std::vector<ItemSpec>& items)
{
    std::filesystem::create_directories(folder);
    RunItemBuilder(folder, SpecJson(items));
    std::map<std::string, Bytes> built;
    for (const ItemSpec& item : items)
        built[item.name] = BuiltItem(folder, item.name);
    return built;
}

LogicalDat LogicalOf(const std::string& folder, const char* name, uint32_t flags)
{
    LogicalDat dat;
    auto con = OpenCompound(folder, name, flags);
    if (!con) {
        ADD_FAILURE() << "the archive in " << folder << " does not open";
        return dat;
    }
    std::vector<kvxfettle::DirEntry> entries;
    EXPECT_TRUE(con->GetMembers(entries, 0));
    for (const kvxfettle::DirEntry& entry : entries) {
        if (entry.dataId >= 0xFFFF0000u)
            continue;
        LogicalRecord record;
        record.iteration = entry.iteration;
        record.format = entry.format;
        record.compressed = entry.IsCompressed();
        const std::optional<Bytes> bytes = Load(*con, entry.dataId);
        EXPECT_TRUE(bytes.has_value()) << "record " << entry.dataId << " does not read";
        record.bytes = bytes.value_or(Bytes{});
        dat.records[entry.dataId] = record;
    }
    kvxfettle::IterationSet iterations;
    EXPECT_TRUE(con->GetIterations(iterations));
    iterations.SortUnique();
    dat.iterations = iterations.Numbers();
    dat.stamps = iterations.Stamps();
    EXPECT_TRUE(con->CloseFile());
    return dat;
}

std::string Describe(const LogicalDat& dat)
{
    std::ostringstream out;
    for (const auto& [id, record] : dat.records)
        out << "record " << id << " iteration " << record.iteration << " format " << record.format << " "
            << record.bytes.size() << " bytes" << (record.compressed ? " compressed" : "") << "\n";
    out << "iterations";
    for (const int32_t n : dat.iterations)
        out << " " << n;
    for (const auto& stamp : dat.stamps)
        out << " [" << stamp.iteration << ": " << stamp.stamp << "]";
    return out.str();
}

std::string OldOrNewProblems(
    const LogicalDat& now, const LogicalDat& before, const LogicalDat& after, int32_t iteration)
{
    std::ostringstream out;
    std::set<uint32_t> ids;
    for (const LogicalDat* dat : {&now, &before, &after})
        for (const auto& [id, record] : dat->records)
            ids.insert(id);
    bool allNew = true;
    for (const uint32_t id : ids) {
        const auto find = [id](const LogicalDat& dat) {
            const auto it = dat.records.find(id);
            return it == dat.records.end() ? std::optional<LogicalRecord>() : it->second;
        };
        const bool isNew = find(now) == find(after);
        if (!isNew && find(now) != find(before))
            out << "record " << id << " is neither its old nor its new version; ";
        allNew = allNew && isNew;
    }
    const bool recorded =
        std::find(now.iterations.begin(), now.iterations.end(), iteration) != now.iterations.end();
    if (recorded && !(allNew && now == after))
        out << "the iteration is recorded without all its records; ";
    return out.str();
}

} // namespace kvxfettle_test
