// kvxfettle_datbench: the dat archive beside the stores a reader would
// otherwise pick, on one data set (docs/dat-benchmarks.md):
//   100000 records (DATBENCH_RECORDS) of 64 B, 1 KiB, 16 KiB (common) and
//   256 KiB (1 %), about 1 GiB, half text-like, half random;
//   stores: dat V111 (block size 1024), dat V112, SQLite (INTEGER PRIMARY
//   KEY + BLOB, synchronous=FULL, in WAL mode and in its default rollback-
//   journal mode), LMDB (default sync), a flat file
//   read with pread through an in-memory offset index (the floor), and raw
//   zlib compress2/uncompress on the same payloads;
//   applying a data patch: 20 iterations of 1000 records of the set as
//   plain and as enciphered items through ApplyItem into a journaled
//   compound dat, beside SQLite with one transaction per iteration and raw
//   3DES counter-mode deciphering of the same items.
// Every store copies each value into the caller's buffer. Files live in
// DATBENCH_DIR (default /tmp/datbench). At the end one table with ratios.

#include "kvxfettle/BlockFile.h"
#include "kvxfettle/CompoundDiskController.h"
#include "kvxfettle/DatOpenFlags.h"
#include "kvxfettle/ForwardItem.h"
#include "kvxfettle/ItemMessages.h"
#include "kvxfettle/SimpleDiskController.h"

#include "corelib/CountedPtr.h"
#include "corelib/LittleEndian.h"

#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <zlib.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace kvxfettle;

// ---- fsync counting: these replace the C library's calls in the program ----

namespace {
std::atomic<uint64_t> g_syncs{0};
template <typename F> F Next(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
} // namespace

extern "C" int fsync(int fd)
{
    static auto real = Next<int (*)(int)>("fsync");
    ++g_syncs;
    return real(fd);
}
extern "C" int fdatasync(int fd)
{
    static auto real = Next<int (*)(int)>("fdatasync");
    ++g_syncs;
    return real(fd);
}
extern "C" int msync(void* at, size_t length, int flags)
{
    static auto real = Next<int (*)(void*, size_t, int)>("msync");
    if (flags & MS_SYNC)
        ++g_syncs;
    return real(at, length, flags);
}

namespace {

using Bytes = std::vector<uint8_t>;

// ---- the data set ----

struct DataSet {
    std::vector<Bytes> values; // value i has id i + 1
    uint64_t bytes = 0;
};

uint32_t RecordCount()
{
    const char* text = std::getenv("DATBENCH_RECORDS");
    return text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 100000;
}

uint32_t WriteRounds()
{
    const char* text = std::getenv("DATBENCH_ROUNDS");
    const uint32_t rounds = text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 3;
    return std::max<uint32_t>(rounds, 1);
}

std::string Folder()
{
    const char* text = std::getenv("DATBENCH_DIR");
    return text ? text : "/tmp/datbench";
}

const DataSet& Data()
{
    static DataSet* set = [] {
        auto* d = new DataSet();
        const uint32_t n = RecordCount();
        std::mt19937 random(42);
        static const char* const kWords[] = {"the ", "patch ", "iteration ", "record ", "archive ", "server ",
            "client ", "block ", "entry ", "data ", "of ", "and "};
        d->values.resize(n);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t pick = random() % 100;
            const uint32_t size = pick < 1 ? 256 * 1024 : pick < 50 ? 16 * 1024 : pick < 75 ? 1024 : 64;
            Bytes& v = d->values[i];
            v.resize(size);
            if (i % 2 == 0) {
                size_t at = 0;
                while (at < size) {
                    for (const char* w = kWords[random() % 12]; *w && at < size; ++w)
                        v[at++] = static_cast<uint8_t>(*w);
                }
            } else {
                for (uint8_t& b : v)
                    b = static_cast<uint8_t>(random());
            }
            d->bytes += size;
        }
        return d;
    }();
    return *set;
}

// Random ids for point reads, from a generator of their own, so that the
// cold-open child need not build the values.
const std::vector<uint32_t>& ReadOrder()
{
    static const std::vector<uint32_t> order = [] {
        std::mt19937 random(7);
        std::vector<uint32_t> ids(200000);
        for (uint32_t& id : ids)
            id = 1 + random() % RecordCount();
        return ids;
    }();
    return order;
}

// ---- the stores ----

[[noreturn]] void Fail(const std::string& what);

class Store {
public:
    virtual ~Store() = default;
    virtual std::string Name() const = 0;
    virtual void Create() = 0;
    virtual void Put(uint32_t id, const Bytes& value) = 0;
    // Removes a record (the patched stores only).
    virtual void Erase(uint32_t id) { Fail("no erase in " + Name() + " (" + std::to_string(id) + ")"); }
    virtual void EndBatch() { }
    // Makes everything durable.
    virtual void Finish() = 0;
    // `cold`: the open that ColdOpen times.
    virtual void OpenRead(bool cold) = 0;
    // Copies the value into `out`; its length.
    virtual size_t Get(uint32_t id, Bytes& out) = 0;
    virtual void Close() = 0;
    virtual std::vector<std::string> Files() const = 0;
};

std::string PathOf(const std::string& name)
{
    return Folder() + "/" + name;
}

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "datbench: %s\n", what.c_str());
    std::exit(1);
}

class DatStore : public Store {
public:
    DatStore(int32_t version, uint32_t blockSize, uint32_t saveMode = kSaveStore, bool patched = false)
        : m_version(version), m_blockSize(blockSize), m_mode(saveMode), m_patched(patched)
    {
    }
    std::string Name() const override
    {
        return "dat" + std::to_string(m_version) + (m_mode == kSaveCompress ? "z" : "") +
            (m_patched ? "p" : "");
    }
    std::string File() const { return Name() + ".dat"; }
    std::vector<std::string> Files() const override { return {PathOf(File()), PathOf(File() + ".jrnl")}; }

    void Open(uint32_t flags)
    {
        m_con = std::make_unique<SimpleDiskController>();
        DiskConParams p(CoreString(File().c_str()),
            CoreWString(std::u16string_view(std::filesystem::path(Folder()).u16string())),
            0x0103000000000000ull, flags, 0x100000, m_blockSize, m_version, -1, 0, GUID{}, GUID{},
            CoreString("bench"));
        if (!m_con->InitFile(p, nullptr))
            Fail("cannot open " + File() + ": " + std::to_string(m_con->GetLastError()));
    }
    void Create() override { Open(kDatOpenCreate | kDatOpenWritable | kDatOpenJournaled); }
    void Put(uint32_t id, const Bytes& value) override
    {
        // One buffer serves every write, as a caller that writes many records
        // would keep it.
        RecordBuffer& buffer = m_putBuffer;
        buffer.SetPayloadLength(static_cast<uint32_t>(value.size()));
        std::memcpy(buffer.Payload(), value.data(), value.size());
        DirEntry entry;
        entry.dataId = id;
        entry.format = 1;
        entry.iteration = 1;
        DataRequest request(m_mode);
        if (!m_con->SaveData(entry, buffer, request))
            Fail("write failed: " + std::to_string(m_con->GetLastError()));
    }
    void Erase(uint32_t id) override
    {
        if (!m_con->PurgeData(id, 0))
            Fail("purge failed: " + std::to_string(m_con->GetLastError()));
    }
    void EndBatch() override { m_con->Flush(false); }
    void Finish() override
    {
        if (!m_con->Flush(true))
            Fail("flush failed");
    }
    // The records that need more than their first block or fragment.
    uint32_t RecordsInPieces()
    {
        std::vector<DirEntry> entries;
        if (!m_con->GetMembers(entries, 0))
            Fail("cannot list " + File());
        return static_cast<uint32_t>(std::count_if(entries.begin(), entries.end(), [](const DirEntry& e) {
            return e.dataId < 0xFFFF0000u && !BlockFile::FitsFirstPiece(e.Place(), e.length);
        }));
    }
    void OpenRead(bool cold) override
    {
        Open(kDatOpenReadOnly);
        // The warm readers list the directory first, as readers that share
        // the file must (the lock stays exclusive until then); the listing
        // reads every node, so a cold open and its first lookups do without.
        if (!cold) {
            std::vector<DirEntry> entries;
            m_con->GetMembers(entries, 0);
        }
    }
    size_t Get(uint32_t id, Bytes& out) override
    {
        DataRequest request(0);
        if (!m_con->LoadData(id, m_buffer, nullptr, request))
            Fail("read failed");
        out.assign(m_buffer.Payload(), m_buffer.Payload() + m_buffer.PayloadLength());
        return out.size();
    }
    void Close() override { m_con.reset(); }

private:
    int32_t m_version;
    uint32_t m_blockSize;
    uint32_t m_mode;
    bool m_patched;
    std::unique_ptr<SimpleDiskController> m_con;
    RecordBuffer m_buffer;
    RecordBuffer m_putBuffer;
};

// SQLite at synchronous=FULL in one of its two durable modes: WAL (the
// log, checkpointed at the end) or its default rollback journal (DELETE:
// the old content of overwritten pages is journaled, new pages are written
// once).
class SqliteStore : public Store {
public:
    explicit SqliteStore(bool wal, bool patched = false) : m_wal(wal), m_patched(patched) { }
    std::string Name() const override
    {
        return std::string(m_wal ? "sqlite" : "sqlite-rj") + (m_patched ? "p" : "");
    }
    std::string File() const
    {
        return std::string(m_wal ? "bench" : "bench-rj") + (m_patched ? "-patched" : "") + ".sqlite";
    }
    std::vector<std::string> Files() const override
    {
        return {PathOf(File()), PathOf(File() + "-wal"), PathOf(File() + "-journal")};
    }
    void Exec(const char* sql)
    {
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            Fail(std::string("sqlite: ") + sqlite3_errmsg(m_db));
    }
    void Open()
    {
        if (sqlite3_open(PathOf(File()).c_str(), &m_db) != SQLITE_OK)
            Fail("sqlite open");
        Exec(m_wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
        Exec("PRAGMA synchronous=FULL");
    }
    void Create() override
    {
        Open();
        Exec("CREATE TABLE r (id INTEGER PRIMARY KEY, v BLOB)");
        sqlite3_prepare_v2(m_db, "INSERT OR REPLACE INTO r VALUES (?, ?)", -1, &m_put, nullptr);
        Begin();
    }
    // A transaction for the next writes (a patch writes again after Finish).
    void Begin()
    {
        if (!m_inTransaction)
            Exec("BEGIN");
        m_inTransaction = true;
    }
    void Put(uint32_t id, const Bytes& value) override
    {
        Begin();
        sqlite3_bind_int64(m_put, 1, id);
        sqlite3_bind_blob(m_put, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
        if (sqlite3_step(m_put) != SQLITE_DONE)
            Fail("sqlite insert");
        sqlite3_reset(m_put);
    }
    void Erase(uint32_t id) override
    {
        Begin();
        sqlite3_stmt* erase = nullptr;
        sqlite3_prepare_v2(m_db, "DELETE FROM r WHERE id = ?", -1, &erase, nullptr);
        sqlite3_bind_int64(erase, 1, id);
        if (sqlite3_step(erase) != SQLITE_DONE)
            Fail("sqlite delete");
        sqlite3_finalize(erase);
    }
    void EndBatch() override
    {
        Exec("COMMIT");
        Exec("BEGIN");
    }
    void Finish() override
    {
        Exec("COMMIT");
        m_inTransaction = false;
        if (m_wal)
            Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    void OpenRead(bool) override
    {
        Open();
        sqlite3_prepare_v2(m_db, "SELECT v FROM r WHERE id = ?", -1, &m_get, nullptr);
    }
    size_t Get(uint32_t id, Bytes& out) override
    {
        sqlite3_bind_int64(m_get, 1, id);
        if (sqlite3_step(m_get) != SQLITE_ROW)
            Fail("sqlite read");
        const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(m_get, 0));
        out.assign(data, data + sqlite3_column_bytes(m_get, 0));
        sqlite3_reset(m_get);
        return out.size();
    }
    void Close() override
    {
        sqlite3_finalize(m_put);
        sqlite3_finalize(m_get);
        m_put = m_get = nullptr;
        sqlite3_close(m_db);
        m_db = nullptr;
    }

private:
    bool m_wal;
    bool m_patched;
    bool m_inTransaction = false;
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_put = nullptr;
    sqlite3_stmt* m_get = nullptr;
};

class LmdbStore : public Store {
public:
    std::string Name() const override { return "lmdb"; }
    std::vector<std::string> Files() const override
    {
        return {PathOf("lmdb/data.mdb"), PathOf("lmdb/lock.mdb")};
    }
    void Open(unsigned flags)
    {
        std::filesystem::create_directories(PathOf("lmdb"));
        mdb_env_create(&m_env);
        mdb_env_set_mapsize(m_env, size_t{4} << 30);
        if (mdb_env_open(m_env, PathOf("lmdb").c_str(), flags, 0644) != 0)
            Fail("lmdb open");
    }
    void Begin(unsigned flags)
    {
        mdb_txn_begin(m_env, nullptr, flags, &m_txn);
        mdb_dbi_open(m_txn, nullptr, 0, &m_dbi);
    }
    void Create() override
    {
        Open(0);
        Begin(0);
    }
    void Put(uint32_t id, const Bytes& value) override
    {
        MDB_val key{sizeof id, &id};
        MDB_val data{value.size(), const_cast<uint8_t*>(value.data())};
        if (mdb_put(m_txn, m_dbi, &key, &data, 0) != 0)
            Fail("lmdb put");
    }
    void EndBatch() override
    {
        if (mdb_txn_commit(m_txn) != 0)
            Fail("lmdb commit");
        Begin(0);
    }
    void Finish() override
    {
        mdb_txn_commit(m_txn);
        m_txn = nullptr;
    }
    void OpenRead(bool) override
    {
        Open(MDB_RDONLY);
        Begin(MDB_RDONLY);
    }
    size_t Get(uint32_t id, Bytes& out) override
    {
        MDB_val key{sizeof id, &id};
        MDB_val data;
        if (mdb_get(m_txn, m_dbi, &key, &data) != 0)
            Fail("lmdb get");
        const auto* bytes = static_cast<const uint8_t*>(data.mv_data);
        out.assign(bytes, bytes + data.mv_size);
        return out.size();
    }
    void Close() override
    {
        if (m_txn)
            mdb_txn_abort(m_txn);
        m_txn = nullptr;
        mdb_env_close(m_env);
        m_env = nullptr;
    }

private:
    MDB_env* m_env = nullptr;
    MDB_txn* m_txn = nullptr;
    MDB_dbi m_dbi = 0;
};

// The floor: values appended to one file, their places in an index file read
// into memory at open, one pread per value.
class FlatStore : public Store {
public:
    std::string Name() const override { return "flat"; }
    std::vector<std::string> Files() const override { return {PathOf("flat.data"), PathOf("flat.index")}; }
    void Create() override
    {
        m_fd = ::open(PathOf("flat.data").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        m_index.clear();
        m_end = 0;
    }
    void Put(uint32_t id, const Bytes& value) override
    {
        if (m_index.size() <= id)
            m_index.resize(id + 1);
        if (::pwrite(m_fd, value.data(), value.size(), static_cast<off_t>(m_end)) !=
            static_cast<ssize_t>(value.size()))
            Fail("flat write");
        m_index[id] = {m_end, value.size()};
        m_end += value.size();
    }
    void EndBatch() override { ::fdatasync(m_fd); }
    void Finish() override
    {
        ::fdatasync(m_fd);
        const int fd = ::open(PathOf("flat.index").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const ssize_t bytes = static_cast<ssize_t>(m_index.size() * sizeof(Place));
        if (::write(fd, m_index.data(), static_cast<size_t>(bytes)) != bytes)
            Fail("flat index");
        ::fdatasync(fd);
        ::close(fd);
    }
    void OpenRead(bool) override
    {
        m_fd = ::open(PathOf("flat.data").c_str(), O_RDONLY);
        const int fd = ::open(PathOf("flat.index").c_str(), O_RDONLY);
        m_index.resize(static_cast<size_t>(::lseek(fd, 0, SEEK_END)) / sizeof(Place));
        if (::pread(fd, m_index.data(), m_index.size() * sizeof(Place), 0) < 0)
            Fail("flat index read");
        ::close(fd);
    }
    size_t Get(uint32_t id, Bytes& out) override
    {
        const Place& p = m_index[id];
        out.resize(p.size);
        if (::pread(m_fd, out.data(), p.size, static_cast<off_t>(p.offset)) != static_cast<ssize_t>(p.size))
            Fail("flat read");
        return p.size;
    }
    void Close() override
    {
        ::close(m_fd);
        m_fd = -1;
    }

private:
    struct Place {
        uint64_t offset;
        uint64_t size;
    };
    int m_fd = -1;
    uint64_t m_end = 0;
    std::vector<Place> m_index;
};

std::unique_ptr<Store> MakeStore(const std::string& name)
{
    if (name == "dat111")
        return std::make_unique<DatStore>(111, 1024);
    if (name == "dat112")
        return std::make_unique<DatStore>(112, 0);
    if (name == "dat112z")
        return std::make_unique<DatStore>(112, 0, kSaveCompress);
    if (name == "dat111p")
        return std::make_unique<DatStore>(111, 1024, kSaveStore, true);
    if (name == "dat112p")
        return std::make_unique<DatStore>(112, 0, kSaveStore, true);
    if (name == "sqlite-rjp")
        return std::make_unique<SqliteStore>(false, true);
    if (name == "sqlite")
        return std::make_unique<SqliteStore>(true);
    if (name == "sqlite-rj")
        return std::make_unique<SqliteStore>(false);
    if (name == "lmdb")
        return std::make_unique<LmdbStore>();
    if (name == "flat")
        return std::make_unique<FlatStore>();
    Fail("no store " + name);
    return nullptr;
}

const char* const kStores[] = {"dat111", "dat112", "sqlite", "sqlite-rj", "lmdb", "flat"};
// The openings measured cold and warm: each dat read-only and writable,
// SQLite (both modes) opened with its schema and with quick_check.
// And the same writable openings (and quick_check) after the data set was
// patched as a dat is patched many times: records in several pieces.
const std::pair<const char*, const char*> kOpenings[] = {{"dat111", "read-only"}, {"dat111", "writable"},
    {"dat112", "read-only"}, {"dat112", "writable"}, {"sqlite", "open"}, {"sqlite", "quick_check"},
    {"sqlite-rj", "open"}, {"sqlite-rj", "quick_check"}, {"dat111p", "writable"}, {"dat112p", "writable"},
    {"sqlite-rjp", "quick_check"}};

std::set<std::string>& Written()
{
    static std::set<std::string> names;
    return names;
}

// Writes the first `count` records (all when 0), an unforced flush after
// every `batch` records (0: one batch), then makes them durable. The files of
// an earlier run go first. The fsyncs it took.
uint64_t WriteAll(Store& store, uint32_t batch, uint32_t count = 0, bool compressibleOnly = false)
{
    for (const std::string& file : store.Files())
        std::filesystem::remove(file);
    const DataSet& d = Data();
    const uint32_t n = count ? count : static_cast<uint32_t>(d.values.size());
    const uint64_t before = g_syncs;
    store.Create();
    uint32_t inBatch = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (compressibleOnly && i % 2 != 0)
            continue;
        store.Put(i + 1, d.values[i]);
        if (++inBatch == batch) {
            store.EndBatch();
            inBatch = 0;
        }
    }
    store.Finish();
    const uint64_t syncs = g_syncs - before;
    Written().insert(store.Name());
    return syncs;
}

// Patches the data set written into `store` as a dat is patched many
// times: in each of three rounds a fifteenth of the records goes (one
// commit), then comes back larger than most holes the removals left (20,
// 24, 28 KiB), so that it lands in several of them. A dat store prints how
// many records end in pieces.
void Patch(Store& store)
{
    const DataSet& d = Data();
    const uint32_t n = static_cast<uint32_t>(d.values.size());
    Bytes value;
    for (uint32_t round = 0; round < 3; ++round) {
        const uint32_t first = 15 - 5 * round; // ids 15, 30, ...; then 10, 25, ...; then 5, 20, ...
        for (uint32_t id = first; id <= n; id += 15)
            store.Erase(id);
        store.Finish();
        uint32_t inBatch = 0;
        for (uint32_t id = first; id <= n; id += 15) {
            const Bytes& old = d.values[id - 1];
            value.resize((20 + 4 * round) * 1024);
            for (size_t i = 0; i < value.size(); ++i)
                value[i] = static_cast<uint8_t>(old[i % old.size()] + i / old.size());
            store.Put(id, value);
            if (++inBatch == 1000) {
                store.EndBatch();
                inBatch = 0;
            }
        }
        store.Finish();
    }
    if (auto* dat = dynamic_cast<DatStore*>(&store))
        std::fprintf(stderr, "datbench: %s: %u of %u records in pieces\n", store.Name().c_str(),
            dat->RecordsInPieces(), n);
}

// The read cases use what the write cases left; run alone, they write first.
void EnsureWritten(Store& store, bool compressibleOnly = false)
{
    // DATBENCH_REUSE=1 takes the files an earlier run of the same data set
    // left (the opening cases, run again against another build).
    const char* reuse = std::getenv("DATBENCH_REUSE");
    if (reuse && std::strcmp(reuse, "1") == 0 && std::filesystem::exists(store.Files().front()))
        Written().insert(store.Name());
    if (Written().count(store.Name()) == 0) {
        WriteAll(store, 1000, 0, compressibleOnly);
        if (store.Name().back() == 'p')
            Patch(store);
        store.Close();
    }
}

void DropCache(const Store& store)
{
    for (const std::string& file : store.Files()) {
        const int fd = ::open(file.c_str(), O_RDONLY);
        if (fd < 0)
            continue;
        ::fsync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// ---- the benchmarks ----

// Writes the whole set in 1000-record batches, durable at the end; `bytes`
// and `fsyncs` per run.
double CpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void WriteCase(benchmark::State& state, Store& store, bool compressibleOnly)
{
    uint64_t syncs = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double before = CpuSeconds();
        syncs = WriteAll(store, 1000, 0, compressibleOnly);
        cpu = CpuSeconds() - before;
        state.PauseTiming();
        store.Close();
        state.ResumeTiming();
    }
    uint64_t bytes = 0;
    for (size_t i = 0; i < Data().values.size(); i += compressibleOnly ? 2 : 1)
        bytes += Data().values[i].size();
    state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
    state.counters["fsyncs"] = static_cast<double>(syncs);
    state.counters["cpu_s"] = cpu;
}

void BulkWrite(benchmark::State& state, std::string name)
{
    auto store = MakeStore(name);
    WriteCase(state, *store, false);
}

// Random point reads by id; `compressibleOnly` reads the text-like half only.
void ReadCase(benchmark::State& state, Store& store, bool compressibleOnly)
{
    EnsureWritten(store, compressibleOnly);
    store.OpenRead(false);
    const std::vector<uint32_t>& order = ReadOrder();
    auto idAt = [&](size_t i) {
        const uint32_t id = order[i % order.size()];
        return compressibleOnly ? id - (id - 1) % 2 : id;
    };
    Bytes out;
    // Warm-up, untimed: every record once, checked against what was written.
    for (uint32_t id = 1; id <= RecordCount(); id += compressibleOnly ? 2 : 1) {
        if (store.Get(id, out) != Data().values[id - 1].size() || out != Data().values[id - 1])
            Fail(store.Name() + " gave back wrong bytes for id " + std::to_string(id));
    }
    uint64_t bytes = 0;
    size_t next = 0;
    for (auto _ : state) {
        bytes += store.Get(idAt(next++), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    store.Close();
}

void WarmRead(benchmark::State& state, std::string name)
{
    auto store = MakeStore(name);
    ReadCase(state, *store, false);
}

// Runs this program again with `args` (a child case); what it printed.
std::string RunChild(const std::vector<std::string>& args)
{
    int fds[2];
    if (::pipe(fds) != 0)
        Fail("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fds[1], 1);
        std::vector<char*> argv{const_cast<char*>("kvxfettle_datbench")};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    char text[128] = {};
    const ssize_t got = ::read(fds[0], text, sizeof text - 1);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Fail("child " + args.front() + " failed");
    return text;
}

// Cold open in a new process after the files left the page cache.
void ColdOpen(benchmark::State& state, std::string name)
{
    auto store = MakeStore(name);
    EnsureWritten(*store);
    for (auto _ : state) {
        DropCache(*store);
        state.SetIterationTime(std::strtod(RunChild({"--cold", name}).c_str(), nullptr));
    }
}

// ---- opening, cold and warm ----

// One opening, like with like: the dat read-only (header, root node, stamps)
// beside SQLite's open with its schema read (what a reader does before its
// first lookup; a bare sqlite3_open reads nothing), and the dat writable
// (as the dat set opens it: journaled, with the check that no write can
// land on live data) beside SQLite's PRAGMA quick_check (every b-tree page
// checked). Timed up to the end of the opening; the close is not.
struct OpeningCost {
    double seconds = 0;
    double cpuSeconds = 0;
    uint64_t readBytes = 0; // read from storage (not served by the page cache)
};

// The bytes this process has read from storage (/proc/self/io).
uint64_t StorageReadBytes()
{
    FILE* io = std::fopen("/proc/self/io", "r");
    if (!io)
        return 0;
    char line[128];
    unsigned long long bytes = 0;
    while (std::fgets(line, sizeof line, io)) {
        if (std::sscanf(line, "read_bytes: %llu", &bytes) == 1)
            break;
    }
    std::fclose(io);
    return bytes;
}

OpeningCost OpenOnce(const std::string& store, const std::string& mode)
{
    OpeningCost cost;
    const uint64_t readBefore = StorageReadBytes();
    const double cpuBefore = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    auto measured = [&] {
        cost.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cost.cpuSeconds = CpuSeconds() - cpuBefore;
        cost.readBytes = StorageReadBytes() - readBefore;
    };
    if (store.rfind("dat", 0) == 0) {
        auto made = MakeStore(store);
        auto& dat = dynamic_cast<DatStore&>(*made);
        dat.Open(mode == "writable" ? (kDatOpenWritable | kDatOpenJournaled)
                                    : (kDatOpenReadOnly | kDatOpenJournaled));
        measured();
        dat.Close();
        return cost;
    }
    auto made = MakeStore(store);
    const std::string path = made->Files().front();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        Fail("sqlite open " + path);
    if (mode == "quick_check") {
        std::string verdict;
        auto row = [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) += values[0] ? values[0] : "";
            return 0;
        };
        if (sqlite3_exec(db, "PRAGMA quick_check", row, &verdict, nullptr) != SQLITE_OK || verdict != "ok")
            Fail("sqlite quick_check: " + verdict);
    } else {
        sqlite3_stmt* get = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT v FROM r WHERE id = ?", -1, &get, nullptr) != SQLITE_OK)
            Fail("sqlite schema");
        sqlite3_finalize(get);
    }
    measured();
    sqlite3_close(db);
    return cost;
}

// Drops the store's files from the page cache before a cold opening: with
// DATBENCH_DROP_CACHES=1 (root) the whole page cache, dentries and inodes
// (/proc/sys/vm/drop_caches), else the files' own pages
// (posix_fadvise(POSIX_FADV_DONTNEED) after an fsync, which leaves the
// file system's own metadata cached).
void DropForColdOpening(const Store& store)
{
    DropCache(store);
    const char* all = std::getenv("DATBENCH_DROP_CACHES");
    if (!all || std::strcmp(all, "1") != 0)
        return;
    ::sync();
    const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY);
    if (fd < 0 || ::write(fd, "3", 1) != 1)
        Fail("cannot drop the page cache (DATBENCH_DROP_CACHES=1)");
    ::close(fd);
}

void SetOpeningCounters(benchmark::State& state, const std::vector<OpeningCost>& costs)
{
    double cpu = 0;
    double read = 0;
    for (const OpeningCost& c : costs) {
        cpu += c.cpuSeconds;
        read += static_cast<double>(c.readBytes);
    }
    const double n = costs.empty() ? 1 : static_cast<double>(costs.size());
    state.counters["cpu_s"] = cpu / n;
    state.counters["read_mib"] = read / n / 1048576.0;
}

// A cold opening: a new process, the store's files dropped from the page
// cache first.
void OpenCold(benchmark::State& state, std::string name, std::string mode)
{
    auto store = MakeStore(name);
    EnsureWritten(*store);
    std::vector<OpeningCost> costs;
    for (auto _ : state) {
        DropForColdOpening(*store);
        const std::string text = RunChild({"--open", name, mode});
        OpeningCost cost;
        unsigned long long read = 0;
        if (std::sscanf(text.c_str(), "%lf %lf %llu", &cost.seconds, &cost.cpuSeconds, &read) != 3)
            Fail("opening child failed");
        cost.readBytes = read;
        costs.push_back(cost);
        state.SetIterationTime(cost.seconds);
    }
    SetOpeningCounters(state, costs);
}

// A warm opening, in this process, after one untimed opening.
void OpenWarm(benchmark::State& state, std::string name, std::string mode)
{
    auto store = MakeStore(name);
    EnsureWritten(*store);
    (void)OpenOnce(name, mode);
    std::vector<OpeningCost> costs;
    for (auto _ : state) {
        costs.push_back(OpenOnce(name, mode));
        state.SetIterationTime(costs.back().seconds);
    }
    SetOpeningCounters(state, costs);
}

// The child of OpenCold: one opening, "seconds cpu-seconds read-bytes" on
// stdout.
int OpenChild(const std::string& name, const std::string& mode)
{
    const OpeningCost cost = OpenOnce(name, mode);
    std::printf(
        "%.9f %.9f %llu\n", cost.seconds, cost.cpuSeconds, static_cast<unsigned long long>(cost.readBytes));
    return 0;
}

// The child of ColdOpen: open and 1000 lookups, the seconds on stdout.
int ColdChild(const std::string& name)
{
    auto store = MakeStore(name);
    Bytes out;
    const auto start = std::chrono::steady_clock::now();
    store->OpenRead(true);
    for (uint32_t i = 0; i < 1000; ++i)
        store->Get(ReadOrder()[i], out);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.9f\n", took.count());
    store->Close();
    return 0;
}

// Compressed records: the dat writes the text-like half with mode 2 and
// reads it back; raw zlib does the same work on the same payloads.
void CompressedWrite(benchmark::State& state)
{
    auto store = MakeStore("dat112z");
    WriteCase(state, *store, true);
}

void CompressedRead(benchmark::State& state)
{
    auto store = MakeStore("dat112z");
    ReadCase(state, *store, true);
}

// The deflate streams of the text-like half, by index / 2.
const std::vector<Bytes>& PackedData()
{
    static const std::vector<Bytes>* packed = [] {
        auto* streams = new std::vector<Bytes>();
        for (size_t i = 0; i < Data().values.size(); i += 2) {
            const Bytes& v = Data().values[i];
            uLongf n = compressBound(v.size());
            Bytes s(n);
            compress2(s.data(), &n, v.data(), v.size(), Z_DEFAULT_COMPRESSION);
            s.resize(n);
            streams->push_back(std::move(s));
        }
        return streams;
    }();
    return *packed;
}

void ZlibCompress(benchmark::State& state)
{
    const DataSet& d = Data();
    Bytes out;
    uint64_t bytes = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < d.values.size(); i += 2) {
            const Bytes& v = d.values[i];
            uLongf n = compressBound(v.size());
            out.resize(n);
            compress2(out.data(), &n, v.data(), v.size(), Z_DEFAULT_COMPRESSION);
            bytes += v.size();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void ZlibUncompress(benchmark::State& state)
{
    const DataSet& d = Data();
    const std::vector<Bytes>& packed = PackedData();
    const std::vector<uint32_t>& order = ReadOrder();
    Bytes out;
    uint64_t bytes = 0;
    size_t next = 0;
    for (auto _ : state) {
        const size_t index = (order[next++ % order.size()] - 1) / 2;
        const Bytes& v = d.values[index * 2];
        out.resize(v.size());
        uLongf n = v.size();
        uncompress(out.data(), &n, packed[index].data(), packed[index].size());
        bytes += n;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// One batch of the first `range(0)` records, durable at the end: the time
// per record must not grow with the batch.
// The peak resident size of the process so far, in MiB.
double PeakMiB()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void OneBatch(benchmark::State& state)
{
    const uint32_t count = std::min<uint32_t>(RecordCount(), static_cast<uint32_t>(state.range(0)));
    DatStore store(112, 0);
    Data(); // built before the peak is taken
    uint64_t syncs = 0;
    double growth = 0;
    for (auto _ : state) {
        const double before = PeakMiB();
        syncs = WriteAll(store, 0, count);
        growth = PeakMiB() - before;
        state.PauseTiming();
        store.Close();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(count * state.iterations()));
    state.counters["fsyncs"] = static_cast<double>(syncs);
    // How far the batch raised the peak memory of the process.
    state.counters["peak_growth_mib"] = growth;
}

// ---- applying a data patch ----

constexpr uint64_t kPatchIdentity = 0x0103000000000000ull; // a "general" dat
constexpr int64_t kPatchValue = 0x1122334455667788; // the enciphered items' value
constexpr uint32_t kPatchIterations = 20;

// Records per iteration: 1000, fewer when the data set is small (smoke run).
uint32_t PatchRecords()
{
    return std::max<uint32_t>(1, std::min<uint32_t>(1000, RecordCount() / kPatchIterations));
}

uint64_t PatchBytes()
{
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < kPatchIterations * PatchRecords(); ++i)
        bytes += Data().values[i].size();
    return bytes;
}

// The item of iteration n (1-based): records (n-1)k+1 ... nk of the set, as
// the library reads items (ForwardItem.h), enciphered under `value` unless
// it is -1. Written with the library's own message writer: the items are
// the workload here, not what is checked.
Bytes MakePatchItem(uint32_t n, int64_t value)
{
    auto item = MakeCounted<ItemMessage>();
    item->forward.identity = kPatchIdentity;
    const uint32_t k = PatchRecords();
    for (uint32_t id = (n - 1) * k + 1; id <= n * k; ++id) {
        auto record = MakeCounted<ItemRecordMessage>();
        const Bytes& payload = Data().values[id - 1];
        record->dataId = id;
        record->format = 1;
        record->bytes.resize(RecordBuffer::kHeadRoom + payload.size());
        std::memcpy(record->bytes.data() + RecordBuffer::kHeadRoom, payload.data(), payload.size());
        item->records.push_back(record);
    }
    CBuffer body;
    if (!item->Serialize(false, body))
        Fail("cannot write item " + std::to_string(n));
    CBuffer data;
    if (!data.Resize(8 + body.Size(), 0))
        Fail("out of memory");
    StoreLE32(data.Data(), kItemTag);
    StoreLE32(data.Data() + 4, body.Size());
    std::memcpy(data.Data() + 8, body.Data(), body.Size());
    if (value != -1) {
        CountedPtr<CCipherContext> cipher = BuildItemKey(value);
        if (!cipher || !cipher->EncryptPad(data, 0, nullptr))
            Fail("cannot encipher item " + std::to_string(n));
    }
    return Bytes(data.Data(), data.Data() + data.Size());
}

const std::vector<Bytes>& PatchItems(bool enciphered)
{
    static std::map<bool, std::vector<Bytes>> items;
    std::vector<Bytes>& list = items[enciphered];
    if (list.empty()) {
        for (uint32_t n = 1; n <= kPatchIterations; ++n)
            list.push_back(MakePatchItem(n, enciphered ? kPatchValue : -1));
    }
    return list;
}

void RemovePatchDat()
{
    for (const auto& entry : std::filesystem::directory_iterator(Folder())) {
        if (entry.path().filename().string().rfind("patch", 0) == 0)
            std::filesystem::remove(entry.path());
    }
}

std::unique_ptr<CompoundDiskController> OpenPatchDat(uint32_t flags)
{
    auto con = std::make_unique<CompoundDiskController>();
    DiskConParams p(CoreString("patch.dat"),
        CoreWString(std::u16string_view(std::filesystem::path(Folder()).u16string())), kPatchIdentity,
        flags | kDatOpenJournaled | kDatOpenTrackIterations, 0x100000, 0, 112, -1, 0, GUID{}, GUID{},
        CoreString("bench"));
    if (!con->InitFile(p, nullptr))
        Fail("cannot open patch.dat: " + std::to_string(con->GetLastError()));
    return con;
}

// Every record of the patch read back from the dat, byte by byte, and every
// iteration recorded.
void CheckPatchDat()
{
    auto con = OpenPatchDat(kDatOpenReadOnly);
    RecordBuffer buffer;
    for (uint32_t id = 1; id <= kPatchIterations * PatchRecords(); ++id) {
        DataRequest request(0);
        const Bytes& value = Data().values[id - 1];
        if (!con->LoadData(id, buffer, nullptr, request) || buffer.PayloadLength() != value.size() ||
            std::memcmp(buffer.Payload(), value.data(), value.size()) != 0)
            Fail("patch.dat gave back wrong bytes for id " + std::to_string(id));
    }
    IterationSet iterations;
    if (!con->GetIterations(iterations) || iterations.Numbers().size() != kPatchIterations)
        Fail("patch.dat does not record the patch's iterations");
}

// The whole patch applied, each iteration durable when ApplyItem returns
// (SQLite: one transaction per iteration): MB/s of record bytes.
void DataPatch(benchmark::State& state, bool enciphered)
{
    const std::vector<Bytes>& items = PatchItems(enciphered);
    uint64_t syncs = 0;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        RemovePatchDat();
        std::vector<Bytes> work = items; // ApplyItem deciphers in place
        state.ResumeTiming();
        const uint64_t before = g_syncs;
        const double cpuBefore = CpuSeconds();
        auto con = OpenPatchDat(kDatOpenCreate | kDatOpenWritable);
        for (uint32_t n = 1; n <= kPatchIterations; ++n) {
            const ItemKey key{static_cast<int64_t>(kPatchIdentity), static_cast<int32_t>(n)};
            const HRESULT hr =
                ApplyItem(key, work[n - 1], enciphered ? kPatchValue : -1, *con, nullptr, nullptr);
            if (hr != S_OK)
                Fail("ApplyItem of iteration " + std::to_string(n) + " gave " + std::to_string(hr));
        }
        if (!con->Flush(true))
            Fail("patch.dat flush failed");
        syncs = g_syncs - before;
        cpu = CpuSeconds() - cpuBefore;
        state.PauseTiming();
        (void)con->CloseFile();
        con.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(PatchBytes() * state.iterations()));
    state.counters["fsyncs"] = static_cast<double>(syncs);
    state.counters["cpu_s"] = cpu;
    CheckPatchDat();
}

// SQLite writing the patch's records, one transaction per iteration.
void DataPatchSqlite(benchmark::State& state, std::string name)
{
    auto store = MakeStore(name);
    uint64_t syncs = 0;
    for (auto _ : state)
        syncs = WriteAll(*store, PatchRecords(), kPatchIterations * PatchRecords());
    store->Close();
    Written().erase(store->Name()); // not the whole set: the read cases write their own
    state.SetBytesProcessed(static_cast<int64_t>(PatchBytes() * state.iterations()));
    state.counters["fsyncs"] = static_cast<double>(syncs);
    store->OpenRead(false);
    Bytes out;
    for (uint32_t id = 1; id <= kPatchIterations * PatchRecords(); ++id) {
        if (store->Get(id, out) != Data().values[id - 1].size() || out != Data().values[id - 1])
            Fail(name + " gave back wrong bytes for patch record " + std::to_string(id));
    }
    store->Close();
}

// Raw 3DES counter-mode deciphering of the enciphered items (a new key
// context per item, as ApplyItem makes one): MB/s of item bytes.
void Decipher3des(benchmark::State& state)
{
    const std::vector<Bytes>& items = PatchItems(true);
    uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<CBuffer> work;
        for (const Bytes& item : items)
            work.emplace_back(item.data(), static_cast<uint32_t>(item.size()));
        state.ResumeTiming();
        for (CBuffer& buffer : work) {
            CountedPtr<CCipherContext> cipher = BuildItemKey(kPatchValue);
            bytes += buffer.Size();
            if (!cipher || !cipher->DecryptUnpad(buffer, nullptr))
                Fail("3DES deciphering failed");
        }
        state.PauseTiming();
        const std::vector<Bytes>& plain = PatchItems(false);
        for (size_t i = 0; i < work.size(); ++i) {
            if (work[i].Size() != plain[i].size() ||
                std::memcmp(work[i].Data(), plain[i].data(), plain[i].size()) != 0)
                Fail("3DES deciphering gave other bytes for item " + std::to_string(i + 1));
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// ---- the table ----

struct Result {
    double seconds = 0; // real time per iteration
    double bytesPerSecond = 0;
    double itemsPerSecond = 0;
    double fsyncs = 0;
    double cpuSeconds = 0;
    double peakGrowthMiB = 0;
    double readMiB = 0;
};

class TableReporter : public benchmark::ConsoleReporter {
public:
    TableReporter() : ConsoleReporter(::isatty(1) ? OO_ColorTabular : OO_Tabular) { }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            Result r;
            r.seconds =
                run.iterations > 0 ? run.real_accumulated_time / static_cast<double>(run.iterations) : 0;
            if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end())
                r.bytesPerSecond = it->second;
            if (auto it = run.counters.find("items_per_second"); it != run.counters.end())
                r.itemsPerSecond = it->second;
            if (auto it = run.counters.find("fsyncs"); it != run.counters.end())
                r.fsyncs = it->second;
            if (auto it = run.counters.find("cpu_s"); it != run.counters.end())
                r.cpuSeconds = it->second;
            if (auto it = run.counters.find("peak_growth_mib"); it != run.counters.end())
                r.peakGrowthMiB = it->second;
            if (auto it = run.counters.find("read_mib"); it != run.counters.end())
                r.readMiB = it->second;
            results[run.benchmark_name()] = r;
        }
    }
    std::map<std::string, Result> results;
};

double Ratio(double a, double b)
{
    return b > 0 ? a / b : 0;
}

void PrintTable(const std::map<std::string, Result>& r)
{
    auto get = [&](const std::string& name) {
        for (const auto& [key, value] : r) {
            if (key == name || key.rfind(name + "/", 0) == 0)
                return value;
        }
        return Result{};
    };
    std::printf("\n%u records, %.1f MiB\n\n", RecordCount(), Data().bytes / 1048576.0);
    std::printf("| case | store | result | ratio |\n|---|---|---|---|\n");
    const Result flat = get("WarmRead/flat");
    const Result sqlite = get("WarmRead/sqlite");
    for (const char* s : kStores) {
        const Result w = get(std::string("WarmRead/") + s);
        std::printf("| warm point reads | %s | %.0f reads/s | %.2fx flat, %.2fx SQLite |\n", s,
            w.itemsPerSecond, Ratio(w.itemsPerSecond, flat.itemsPerSecond),
            Ratio(w.itemsPerSecond, sqlite.itemsPerSecond));
    }
    const Result coldFlat = get("ColdOpen/flat");
    for (const char* s : kStores) {
        const Result c = get(std::string("ColdOpen/") + s);
        std::printf("| cold open + 1000 lookups | %s | %.1f ms | %.2fx flat time |\n", s, c.seconds * 1e3,
            Ratio(c.seconds, coldFlat.seconds));
    }
    // Openings: the dat read-only beside SQLite's open, the dat writable
    // beside SQLite's quick_check (both modes of SQLite; the ratio is to the
    // rollback-journal file, which is the same database without a log).
    for (const char* temperature : {"cold", "warm"}) {
        const std::string prefix = std::string(temperature) == "cold" ? "OpenCold/" : "OpenWarm/";
        for (const auto& [s, mode] : kOpenings) {
            const Result o = get(prefix + s + "/" + mode);
            const bool isDat = std::string(s).rfind("dat", 0) == 0;
            const std::string peer = std::string(mode) == "writable" ? "quick_check" : "open";
            // A patched dat beside SQLite patched the same way.
            const bool patched = std::string(s).back() == 'p';
            const Result p = get(prefix + (patched ? "sqlite-rjp/" : "sqlite-rj/") + peer);
            char ratio[64] = "";
            if (isDat)
                std::snprintf(
                    ratio, sizeof ratio, "%.3fx SQLite %s time", Ratio(o.seconds, p.seconds), peer.c_str());
            std::printf("| opening, %s | %s %s | %.2f ms, %.3f s CPU, %.1f MiB read from disk | %s |\n",
                temperature, s, mode, o.seconds * 1e3, o.cpuSeconds, o.readMiB, ratio);
        }
    }
    // The median round of a store's durable writes.
    auto median = [&](const std::string& store) {
        std::vector<Result> rounds;
        const std::string prefix = "BulkWrite/" + store + "/round";
        for (const auto& [key, value] : r) {
            if (key.rfind(prefix, 0) == 0)
                rounds.push_back(value);
        }
        if (rounds.empty())
            return Result{};
        std::sort(rounds.begin(), rounds.end(),
            [](const Result& a, const Result& b) { return a.bytesPerSecond < b.bytesPerSecond; });
        return rounds[rounds.size() / 2];
    };
    // Durable writes are held against the faster of SQLite's durable modes.
    const Result wal = median("sqlite");
    const Result rollback = median("sqlite-rj");
    const bool walFaster = wal.bytesPerSecond >= rollback.bytesPerSecond;
    const Result writeSqlite = walFaster ? wal : rollback;
    for (const char* s : kStores) {
        const Result w = median(s);
        std::string rounds;
        const std::string prefix = std::string("BulkWrite/") + s + "/round";
        for (const auto& [key, value] : r) {
            if (key.rfind(prefix, 0) == 0)
                rounds += (rounds.empty() ? "" : ", ") +
                    std::to_string(static_cast<int>(value.bytesPerSecond / 1e6));
        }
        std::printf(
            "| durable bulk write, 1000-record batches | %s | %.1f MB/s (rounds: %s), %.0f fsyncs, %.2f s "
            "CPU | %.2fx SQLite (%s) |\n",
            s, w.bytesPerSecond / 1e6, rounds.c_str(), w.fsyncs, w.cpuSeconds,
            Ratio(w.bytesPerSecond, writeSqlite.bytesPerSecond), walFaster ? "WAL" : "rollback journal");
    }
    const Result zr = get("ZlibUncompress");
    const Result dr = get("CompressedRead");
    std::printf("| compressed reads | dat112 | %.1f MB/s | %.2fx raw uncompress (%.1f MB/s) |\n",
        dr.bytesPerSecond / 1e6, Ratio(dr.bytesPerSecond, zr.bytesPerSecond), zr.bytesPerSecond / 1e6);
    const Result zw = get("ZlibCompress");
    const Result dw = get("CompressedWrite");
    std::printf(
        "| compressed durable writes | dat112 | %.1f MB/s, %.0f fsyncs | %.2fx raw compress2 (%.1f MB/s) |\n",
        dw.bytesPerSecond / 1e6, dw.fsyncs, Ratio(dw.bytesPerSecond, zw.bytesPerSecond),
        zw.bytesPerSecond / 1e6);
    // Applying a data patch, medians of the rounds as above.
    auto medianOf = [&](const std::string& prefix) {
        std::vector<Result> rounds;
        for (const auto& [key, value] : r) {
            if (key.rfind(prefix + "/round", 0) == 0)
                rounds.push_back(value);
        }
        if (rounds.empty())
            return std::make_pair(Result{}, std::string());
        std::string list;
        for (const Result& round : rounds)
            list += (list.empty() ? "" : ", ") + std::to_string(static_cast<int>(round.bytesPerSecond / 1e6));
        std::sort(rounds.begin(), rounds.end(),
            [](const Result& a, const Result& b) { return a.bytesPerSecond < b.bytesPerSecond; });
        return std::make_pair(rounds[rounds.size() / 2], list);
    };
    const auto [plain, plainRounds] = medianOf("DataPatch/plain");
    const auto [enciphered, encipheredRounds] = medianOf("DataPatch/enciphered");
    const Result bulk = median("dat112");
    const Result cipher = get("Decipher3des");
    const std::string patch = "data patch, " + std::to_string(kPatchIterations) + " x " +
        std::to_string(PatchRecords()) + " records, every iteration durable";
    std::printf("| %s | dat112 compound, plain items | %.1f MB/s (rounds: %s), %.0f fsyncs, %.2f s CPU | "
                "%.2fx dat112 durable bulk write (%.1f MB/s) |\n",
        patch.c_str(), plain.bytesPerSecond / 1e6, plainRounds.c_str(), plain.fsyncs, plain.cpuSeconds,
        Ratio(plain.bytesPerSecond, bulk.bytesPerSecond), bulk.bytesPerSecond / 1e6);
    std::printf(
        "| %s | dat112 compound, enciphered items | %.1f MB/s (rounds: %s), %.0f fsyncs, %.2f s CPU | "
        "%.2fx plain; 3DES CTR deciphering alone %.1f MB/s |\n",
        patch.c_str(), enciphered.bytesPerSecond / 1e6, encipheredRounds.c_str(), enciphered.fsyncs,
        enciphered.cpuSeconds, Ratio(enciphered.bytesPerSecond, plain.bytesPerSecond),
        cipher.bytesPerSecond / 1e6);
    for (const char* s : {"sqlite", "sqlite-rj"}) {
        const auto [q, qRounds] = medianOf(std::string("DataPatchSqlite/") + s);
        std::printf("| %s | %s, one transaction per iteration | %.1f MB/s (rounds: %s), %.0f fsyncs | plain "
                    "items %.2fx this |\n",
            patch.c_str(), s, q.bytesPerSecond / 1e6, qRounds.c_str(), q.fsyncs,
            Ratio(plain.bytesPerSecond, q.bytesPerSecond));
    }
    std::printf("| 3DES counter-mode deciphering of the enciphered items | CCipherContext | %.1f MB/s | |\n",
        cipher.bytesPerSecond / 1e6);
    const Result first = get("OneBatch/1000");
    for (const int batch : {1000, 10000, 100000}) {
        const Result b = get("OneBatch/" + std::to_string(batch));
        std::printf(
            "| one durable batch | dat112, %d records | %.2f us/record, %.0f fsyncs, peak memory +%.0f MiB "
            "| %.2fx the 1000-record batch |\n",
            static_cast<int>(std::min<uint32_t>(RecordCount(), static_cast<uint32_t>(batch))),
            Ratio(1e6, b.itemsPerSecond), b.fsyncs, b.peakGrowthMiB,
            Ratio(first.itemsPerSecond, b.itemsPerSecond));
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--cold") == 0)
        return ColdChild(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "--open") == 0)
        return OpenChild(argv[2], argv[3]);
    std::filesystem::create_directories(Folder());
    benchmark::Initialize(&argc, argv);
    std::fprintf(stderr, "data set: %u records, %.1f MiB in %s\n", RecordCount(), Data().bytes / 1048576.0,
        Folder().c_str());
    // The durable writes run in rounds, every store once per round, so that
    // the load of a shared machine falls on all of them alike; the table
    // takes each store's median round.
    for (uint32_t round = 1; round <= WriteRounds(); ++round) {
        for (const char* s : kStores)
            benchmark::RegisterBenchmark(
                (std::string("BulkWrite/") + s + "/round" + std::to_string(round)).c_str(), BulkWrite,
                std::string(s))
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
    }
    // The data patch's cases join the rounds: their ratio is to the dat's
    // own bulk write of the same rounds.
    for (uint32_t round = 1; round <= WriteRounds(); ++round) {
        const std::string suffix = "/round" + std::to_string(round);
        for (const bool enciphered : {false, true})
            benchmark::RegisterBenchmark(
                (std::string("DataPatch/") + (enciphered ? "enciphered" : "plain") + suffix).c_str(),
                DataPatch, enciphered)
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        for (const char* s : {"sqlite", "sqlite-rj"})
            benchmark::RegisterBenchmark(
                (std::string("DataPatchSqlite/") + s + suffix).c_str(), DataPatchSqlite, std::string(s))
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("Decipher3des", Decipher3des)
        ->Iterations(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    for (const char* s : kStores)
        benchmark::RegisterBenchmark((std::string("WarmRead/") + s).c_str(), WarmRead, std::string(s))
            ->UseRealTime();
    for (const char* s : kStores)
        benchmark::RegisterBenchmark((std::string("ColdOpen/") + s).c_str(), ColdOpen, std::string(s))
            ->Iterations(3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    for (const auto& [s, mode] : kOpenings) {
        benchmark::RegisterBenchmark(
            (std::string("OpenCold/") + s + "/" + mode).c_str(), OpenCold, std::string(s), std::string(mode))
            ->Iterations(3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(
            (std::string("OpenWarm/") + s + "/" + mode).c_str(), OpenWarm, std::string(s), std::string(mode))
            ->Iterations(5)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("CompressedWrite", CompressedWrite)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("CompressedRead", CompressedRead)->UseRealTime();
    benchmark::RegisterBenchmark("ZlibCompress", ZlibCompress)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ZlibUncompress", ZlibUncompress)->UseRealTime();
    benchmark::RegisterBenchmark("OneBatch", OneBatch)
        ->Arg(1000)
        ->Arg(10000)
        ->Arg(100000)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintTable(reporter.results);
    benchmark::Shutdown();
    return 0;
}
