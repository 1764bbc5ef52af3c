#include <dbwrapper.h>

#include <logging.h>
#include <random.h>
#include <tinyformat.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/helpers/memenv.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/status.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <vector>

namespace {

/** The key of the obfuscation-key record: a zero byte, then "obfuscate_key". */
const std::string OBFUSCATION_KEY_KEY{"\000obfuscate_key", 14};

leveldb::Slice ToSlice(std::span<const std::byte> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::byte> ToSpan(const leveldb::Slice& slice)
{
    return std::as_bytes(std::span{slice.data(), slice.size()});
}

/** The key as 16 hexadecimal digits, its bytes in stored order. */
std::string KeyHex(const Obfuscation& obfuscation)
{
    DataStream stream{};
    stream << obfuscation;
    stream.ignore(1); // the length prefix
    return HexStr(stream);
}

/** A database that exists but cannot be used as it stands: logged, then thrown as fatal. */
[[noreturn]] void ThrowUnusableDatabase(const std::string& detail)
{
    const std::string message{"Fatal LevelDB error: " + detail};
    LogError("%s", message);
    throw dbwrapper_error{message};
}

/**
 * Whether `dir` holds the data of a database without the CURRENT file that names its manifest.
 * Write-ahead logs and tables hold every record; a manifest alone is a creation that never
 * finished, since CURRENT is written last.
 */
bool HasDataWithoutCurrent(leveldb::Env& env, const std::string& dir)
{
    if (env.FileExists(dir + "/CURRENT")) return false;
    std::vector<std::string> children;
    if (!env.GetChildren(dir, &children).ok()) return false;
    return std::any_of(children.begin(), children.end(), [](const std::string& name) {
        return name.ends_with(".log") || name.ends_with(".ldb") || name.ends_with(".sst");
    });
}

} // namespace

void HandleError(const leveldb::Status& status)
{
    if (status.ok()) return;
    const std::string message{"Fatal LevelDB error: " + status.ToString()};
    LogError("%s", message);
    LogInfo("You can use -debug=leveldb to get more complete diagnostic messages");
    throw dbwrapper_error{message};
}

void CQuentaLevelDBLogger::Logv(const char* format, va_list ap)
{
    if (!LogCategoryEnabled(BCLog::LEVELDB)) return;

    // Most messages fit the stack buffer; LevelDB's list of files can be far longer.
    static constexpr size_t STACK_BUFFER{500};
    static constexpr size_t HEAP_BUFFER{30'000};
    std::array<char, STACK_BUFFER> stack_buffer;
    std::vector<char> heap_buffer;
    std::string_view text;

    // The argument list is formatted twice when the first buffer is too small; each pass
    // needs its own copy.
    va_list first;
    va_copy(first, ap);
    const int length{std::vsnprintf(stack_buffer.data(), stack_buffer.size(), format, first)};
    va_end(first);
    if (length < 0) return;
    if (static_cast<size_t>(length) < STACK_BUFFER) {
        text = {stack_buffer.data(), static_cast<size_t>(length)};
    } else {
        heap_buffer.resize(HEAP_BUFFER);
        va_list second;
        va_copy(second, ap);
        const int full_length{std::vsnprintf(heap_buffer.data(), heap_buffer.size(), format, second)};
        va_end(second);
        if (full_length < 0) return;
        text = {heap_buffer.data(), std::min(static_cast<size_t>(full_length), HEAP_BUFFER - 1)};
    }
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    LogDebug(BCLog::LEVELDB, "%s\n", text);
}

bool DestroyDB(const std::string& path)
{
    return leveldb::DestroyDB(path, {}).ok();
}

bool DatabaseHasKeyWithPrefix(const fs::path& path, uint8_t prefix)
{
    if (!fs::exists(path / "CURRENT")) return false;

    CQuentaLevelDBLogger logger;
    leveldb::Options options;
    options.paranoid_checks = true;
    options.info_log = &logger;
    leveldb::DB* raw_db{nullptr};
    HandleError(leveldb::DB::Open(options, PathToString(path), &raw_db));
    const std::unique_ptr<leveldb::DB> db{raw_db};

    leveldb::ReadOptions read_options;
    read_options.verify_checksums = true;
    read_options.fill_cache = false;
    const std::unique_ptr<leveldb::Iterator> it{db->NewIterator(read_options)};
    const char prefix_char{static_cast<char>(prefix)};
    it->Seek(leveldb::Slice{&prefix_char, 1});
    HandleError(it->status());
    return it->Valid() && !it->key().empty() && it->key()[0] == prefix_char;
}

namespace dbwrapper_private {

CacheSplit SplitCache(size_t cache_size_bytes)
{
    return {.block_cache_bytes = cache_size_bytes / 2, .write_buffer_bytes = cache_size_bytes / 4};
}

std::optional<size_t> ParseMemoryUsage(std::string_view text)
{
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    size_t value{0};
    const auto [end, ec]{std::from_chars(text.data(), text.data() + text.size(), value)};
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace dbwrapper_private

struct CDBWrapper::DatabaseContext {
    /** The in-memory environment of a memory-only database. */
    std::unique_ptr<leveldb::Env> owned_env;
    leveldb::Options options;
    leveldb::ReadOptions read_options;
    leveldb::ReadOptions iterator_options;
    leveldb::WriteOptions write_options;
    leveldb::WriteOptions sync_write_options;
    std::unique_ptr<leveldb::DB> db;

    // Owners of what `options` points at.
    std::unique_ptr<leveldb::Cache> block_cache;
    std::unique_ptr<const leveldb::FilterPolicy> filter_policy;
    std::unique_ptr<leveldb::Logger> info_log;

    ~DatabaseContext()
    {
        // The database goes first: it uses everything below.
        db.reset();
        filter_policy.reset();
        info_log.reset();
        block_cache.reset();
        owned_env.reset();
    }
};

CDBWrapper::CDBWrapper(const DBParams& params)
    : m_db_context{std::make_unique<DatabaseContext>()},
      m_name{PathToString(params.path.stem())}
{
    DatabaseContext& ctx{DBContext()};
    ctx.read_options.verify_checksums = true;
    ctx.iterator_options.verify_checksums = true;
    ctx.iterator_options.fill_cache = false;
    ctx.sync_write_options.sync = true;

    const dbwrapper_private::CacheSplit split{dbwrapper_private::SplitCache(params.cache_size_bytes)};
    ctx.block_cache.reset(leveldb::NewLRUCache(split.block_cache_bytes));
    ctx.options.block_cache = ctx.block_cache.get();
    ctx.options.write_buffer_size = split.write_buffer_bytes;
    if (params.bloom_filter) {
        ctx.filter_policy.reset(leveldb::NewBloomFilterPolicy(10));
        ctx.options.filter_policy = ctx.filter_policy.get();
    }
    ctx.options.compression = leveldb::kNoCompression;
    ctx.info_log = std::make_unique<CQuentaLevelDBLogger>();
    ctx.options.info_log = ctx.info_log.get();
    ctx.options.paranoid_checks = true;
    LogDebug(BCLog::LEVELDB, "LevelDB using max_open_files=%d (default=%d)\n",
             ctx.options.max_open_files, leveldb::Options{}.max_open_files);
    ctx.options.max_file_size = params.max_file_size;
    ctx.options.create_if_missing = true;

    if (params.testing_env) {
        Assert(!(params.testing_env && params.memory_only));
        ctx.options.env = params.testing_env;
    } else if (params.memory_only) {
        ctx.owned_env.reset(leveldb::NewMemEnv(leveldb::Env::Default()));
        ctx.options.env = ctx.owned_env.get();
    }

    if (!params.memory_only) {
        if (params.wipe_existing) {
            LogInfo("Wiping LevelDB in %s", PathToString(params.path));
            HandleError(leveldb::DestroyDB(PathToString(params.path), ctx.options));
        }
        if (!params.testing_env) TryCreateDirectories(params.path);
        // Creating a database is only right where none exists: over the remains of one that
        // lost its CURRENT file, a new one would hide every record they hold.
        if (HasDataWithoutCurrent(ctx.options.env ? *ctx.options.env : *leveldb::Env::Default(), PathToString(params.path))) {
            ThrowUnusableDatabase(strprintf("the database in %s has lost its CURRENT file; its data files remain, "
                                            "so no new database is created there",
                                            PathToString(params.path)));
        }
        LogInfo("Opening LevelDB in %s", PathToString(params.path));
    }

    leveldb::DB* raw_db{nullptr};
    HandleError(leveldb::DB::Open(ctx.options, PathToString(params.path), &raw_db));
    ctx.db.reset(raw_db);
    LogInfo("Opened LevelDB successfully");

    if (params.options.force_compaction) {
        LogInfo("Starting database compaction of %s", PathToString(params.path));
        CompactFull();
        LogInfo("Finished database compaction of %s", PathToString(params.path));
    }

    const ReadResult key_read{Read(OBFUSCATION_KEY_KEY, m_obfuscation)};
    if (!key_read) {
        const ReadFailure& failure{key_read.error()};
        if (failure.kind == ReadFailure::DATABASE) throw dbwrapper_error{failure.message};
        // The record exists but does not decode. Going on without the key would read every
        // value wrongly and store new ones in the clear beside them.
        ThrowUnusableDatabase(strprintf("the obfuscation key of the database in %s is corrupt (%s)",
                                        PathToString(params.path), failure.message));
    }
    if (!*key_read && params.obfuscate_values && !IsEmpty()) {
        // The key record is the first record such a database ever gets, so records without it
        // mean it was lost: the values cannot be read without it.
        ThrowUnusableDatabase(strprintf("the database in %s holds records but has lost its obfuscation key",
                                        PathToString(params.path)));
    }
    if (!*key_read && params.obfuscate_values) {
        std::array<std::byte, Obfuscation::KEY_SIZE> key_bytes;
        {
            FastRandomContext rng;
            rng.FillBytes(key_bytes);
        }
        const Obfuscation new_key{key_bytes};
        Assert(!m_obfuscation);
        CDBBatch batch{*this};
        batch.Write(OBFUSCATION_KEY_KEY, new_key);
        WriteBatch(batch);
        m_obfuscation = new_key;
        LogInfo("Wrote new obfuscation key for %s: %s", PathToString(params.path), KeyHex(m_obfuscation));
    }
    LogInfo("Using obfuscation key for %s: %s", PathToString(params.path), KeyHex(m_obfuscation));
}

CDBWrapper::~CDBWrapper() = default;

CDBWrapper::DatabaseContext& CDBWrapper::DBContext() const
{
    return *Assert(m_db_context);
}

std::optional<std::string> CDBWrapper::ReadImpl(std::span<const std::byte> key) const
{
    std::string value;
    const leveldb::Status status{DBContext().db->Get(DBContext().read_options, ToSlice(key), &value)};
    if (status.IsNotFound()) return std::nullopt;
    if (!status.ok()) {
        LogError("LevelDB read failure: %s", status.ToString());
        HandleError(status);
    }
    return value;
}

void CDBWrapper::WriteBatch(CDBBatch& batch, bool sync)
{
    const bool log_memory{LogCategoryEnabled(BCLog::LEVELDB)};
    const double mem_before{log_memory ? static_cast<double>(DynamicMemoryUsage()) / (1 << 20) : 0.0};
    DatabaseContext& ctx{DBContext()};
    HandleError(ctx.db->Write(sync ? ctx.sync_write_options : ctx.write_options, batch.m_batch.get()));
    if (log_memory) {
        const double mem_after{static_cast<double>(DynamicMemoryUsage()) / (1 << 20)};
        LogDebug(BCLog::LEVELDB, "WriteBatch memory usage: db=%s, before=%.1fMiB, after=%.1fMiB\n",
                 m_name, mem_before, mem_after);
    }
}

std::unique_ptr<CDBIterator> CDBWrapper::NewIterator()
{
    return std::unique_ptr<CDBIterator>{new CDBIterator{
        *this, std::unique_ptr<leveldb::Iterator>{DBContext().db->NewIterator(DBContext().iterator_options)}}};
}

bool CDBWrapper::IsEmpty()
{
    const std::unique_ptr<CDBIterator> it{NewIterator()};
    it->SeekToFirst();
    return !it->Valid();
}

uint64_t CDBWrapper::EstimateSizeImpl(std::span<const std::byte> key_begin, std::span<const std::byte> key_end) const
{
    const leveldb::Range range{ToSlice(key_begin), ToSlice(key_end)};
    uint64_t size{0};
    DBContext().db->GetApproximateSizes(&range, 1, &size);
    return size;
}

void CDBWrapper::CompactFull() const
{
    DBContext().db->CompactRange(nullptr, nullptr);
}

std::optional<std::string> CDBWrapper::GetProperty(const std::string& property) const
{
    std::string value;
    if (!DBContext().db->GetProperty(property, &value)) return std::nullopt;
    return value;
}

size_t CDBWrapper::DynamicMemoryUsage() const
{
    const std::optional<std::string> text{GetProperty("leveldb.approximate-memory-usage")};
    const std::optional<size_t> usage{text ? dbwrapper_private::ParseMemoryUsage(*text) : std::nullopt};
    if (!usage) {
        LogDebug(BCLog::LEVELDB, "Failed to get approximate-memory-usage property\n");
        return 0;
    }
    return *usage;
}

CDBBatch::CDBBatch(const CDBWrapper& parent)
    : m_parent{parent}, m_batch{std::make_unique<leveldb::WriteBatch>()}
{
    m_key_scratch.reserve(64);
    m_value_scratch.reserve(1024);
}

CDBBatch::~CDBBatch() = default;

void CDBBatch::Clear()
{
    m_batch->Clear();
    Assert(m_key_scratch.empty());
    Assert(m_value_scratch.empty());
}

void CDBBatch::WriteImpl(std::span<const std::byte> key, DataStream& value)
{
    m_parent.GetObfuscation()(value);
    m_batch->Put(ToSlice(key), ToSlice(value));
}

void CDBBatch::EraseImpl(std::span<const std::byte> key)
{
    m_batch->Delete(ToSlice(key));
}

size_t CDBBatch::ApproximateSize() const
{
    return m_batch->ApproximateSize();
}

CDBIterator::CDBIterator(const CDBWrapper& parent, std::unique_ptr<leveldb::Iterator> it)
    : m_parent{parent}, m_it{std::move(it)}
{
    m_scratch.reserve(64);
}

CDBIterator::~CDBIterator() = default;

bool CDBIterator::Valid() const
{
    if (m_it->Valid()) return true;
    // LevelDB ends an iteration both at the last record and on a read error; only the
    // status tells them apart.
    HandleError(m_it->status());
    return false;
}

void CDBIterator::SeekToFirst()
{
    m_it->SeekToFirst();
}

void CDBIterator::Next()
{
    m_it->Next();
}

void CDBIterator::SeekImpl(std::span<const std::byte> key)
{
    m_it->Seek(ToSlice(key));
}

std::span<const std::byte> CDBIterator::GetKeyImpl() const
{
    return ToSpan(m_it->key());
}

std::span<const std::byte> CDBIterator::GetValueImpl() const
{
    return ToSpan(m_it->value());
}
