// The typed key-value database every persistent store of the node goes
// through: one LevelDB database with fixed tuning, keys and values encoded
// by the serialization framework, and every value XORed with an 8-byte key
// that the database keeps in its own record (value obfuscation).
//
// Every LevelDB failure other than "not found" is fatal: it is logged and
// thrown as dbwrapper_error. Typed reads instead report found, absent or a
// failure to the caller.
//
// Thread-safety: a CDBWrapper has no lock of its own; reads, batch writes,
// iterators and queries may come from several threads at once and rely on
// LevelDB's own thread safety. A CDBBatch or CDBIterator belongs to one
// thread at a time and must not outlive its wrapper.
#ifndef QUENTA_DBWRAPPER_H
#define QUENTA_DBWRAPPER_H

#include <serialize.h>
#include <streams.h>
#include <util/check.h>
#include <util/expected.h>
#include <util/fs.h>
#include <util/obfuscation.h>

#include <leveldb/env.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace leveldb {
class Iterator;
class Status;
class WriteBatch;
} // namespace leveldb

static constexpr size_t DBWRAPPER_MAX_FILE_SIZE{32 << 20};

/** Options passed through to every database. */
struct DatabaseOptions {
    /** Compact the whole key range right after opening. */
    bool force_compaction{false};
};

/** The parameters of one database. */
struct DBParams {
    fs::path path;
    /** Memory budget: half goes to LevelDB's block cache, a quarter to its write buffer. */
    size_t cache_size_bytes{0};
    /** Keep the whole database in memory; nothing is created or read on disk. */
    bool memory_only{false};
    /** Destroy the database at `path` before opening it. */
    bool wipe_existing{false};
    /** Give an empty database without key record a new random obfuscation key. */
    bool obfuscate_values{false};
    /** Use a Bloom filter of 10 bits per key. */
    bool bloom_filter{false};
    DatabaseOptions options{};
    /** Environment to use instead of the default one (not owned); never with `memory_only`. */
    leveldb::Env* testing_env{nullptr};
    size_t max_file_size{DBWRAPPER_MAX_FILE_SIZE};
};

/** A fatal database failure. */
class dbwrapper_error : public std::runtime_error
{
public:
    explicit dbwrapper_error(const std::string& msg) : std::runtime_error{msg} {}
};

/** Logs a non-OK status ("Fatal LevelDB error: …") and throws it as dbwrapper_error. */
void HandleError(const leveldb::Status& status);

/** Feeds LevelDB's diagnostic messages into the debug log (category leveldb). Stateless. */
class CQuentaLevelDBLogger : public leveldb::Logger
{
public:
    /** One debug line: the message cut to 29,999 bytes, without its trailing line feed. */
    void Logv(const char* format, va_list ap) override;
};

/** Destroys the database at `path`; true on success. Logs and throws nothing. */
[[nodiscard]] bool DestroyDB(const std::string& path);

/**
 * Whether the existing database at `path` holds a key whose first byte is `prefix`. A
 * directory without a "CURRENT" file gives false without opening (or creating) anything.
 * Store failures throw dbwrapper_error.
 */
[[nodiscard]] bool DatabaseHasKeyWithPrefix(const fs::path& path, uint8_t prefix);

namespace dbwrapper_private {
/** How a memory budget is shared: half to the block cache, a quarter to the write buffer. */
struct CacheSplit {
    size_t block_cache_bytes;
    size_t write_buffer_bytes;
};
CacheSplit SplitCache(size_t cache_size_bytes);

/** A property text that is an unsigned decimal number fitting size_t, and nothing else. */
std::optional<size_t> ParseMemoryUsage(std::string_view text);
} // namespace dbwrapper_private

class CDBBatch;
class CDBIterator;

class CDBWrapper
{
public:
    /** The error of a typed read. */
    struct ReadFailure {
        enum Kind : int32_t {
            UNDECODABLE = 0, //!< the stored value did not decode into the requested type
            DATABASE = 1,    //!< the database read failed
        };
        Kind kind;
        std::string message;
    };
    /** true: found and decoded; false: no record under the key. */
    using ReadResult = util::Expected<bool, ReadFailure>;

    /** Opens or creates the database; throws dbwrapper_error on a LevelDB failure. */
    explicit CDBWrapper(const DBParams& params);
    ~CDBWrapper();
    CDBWrapper(const CDBWrapper&) = delete;
    CDBWrapper& operator=(const CDBWrapper&) = delete;

    /** Reads and decodes the value stored under `key`; never throws for store or decoding problems. */
    template <typename K, typename V>
    [[nodiscard]] ReadResult Read(const K& key, V& value) const
    {
        std::optional<std::string> raw;
        try {
            raw = ReadImpl(KeyBytes(key));
        } catch (const dbwrapper_error& e) {
            return util::Unexpected{ReadFailure{ReadFailure::DATABASE, e.what()}};
        }
        if (!raw) return false;
        const std::span<std::byte> bytes{std::as_writable_bytes(std::span{raw->data(), raw->size()})};
        m_obfuscation(bytes);
        try {
            SpanReader{bytes} >> value;
        } catch (const std::exception& e) {
            return util::Unexpected{ReadFailure{ReadFailure::UNDECODABLE, e.what()}};
        }
        return true;
    }

    /** Whether a record exists under `key`; store failures throw dbwrapper_error. */
    template <typename K>
    [[nodiscard]] bool Exists(const K& key) const
    {
        return ReadImpl(KeyBytes(key)).has_value();
    }

    /** Applies the batch atomically (synced to disk when `sync`); the batch keeps its content. */
    void WriteBatch(CDBBatch& batch, bool sync = false);

    [[nodiscard]] std::unique_ptr<CDBIterator> NewIterator();

    /** True when the database holds no record at all. */
    [[nodiscard]] bool IsEmpty();

    /** The approximate on-disk size of the keys from `key_begin` (included) to `key_end` (excluded). */
    template <typename K>
    [[nodiscard]] uint64_t EstimateSize(const K& key_begin, const K& key_end) const
    {
        return EstimateSizeImpl(KeyBytes(key_begin), KeyBytes(key_end));
    }

    /** Compacts the whole key range; returns when done. */
    void CompactFull() const;

    /** LevelDB's property of that name, or none when it does not know it. */
    [[nodiscard]] std::optional<std::string> GetProperty(const std::string& property) const;

    /** LevelDB's approximate memory usage in bytes; 0 (with a debug line) when unavailable. */
    [[nodiscard]] size_t DynamicMemoryUsage() const;

    const Obfuscation& GetObfuscation() const { return m_obfuscation; }

private:
    friend class CDBBatch;
    friend class CDBIterator;
    struct DatabaseContext;

    static constexpr size_t KEY_RESERVE{64};

    /** The key as stored: its serialization. */
    template <typename K>
    static DataStream KeyBytes(const K& key)
    {
        DataStream stream{};
        stream.reserve(KEY_RESERVE);
        stream << key;
        return stream;
    }

    const std::unique_ptr<DatabaseContext> m_db_context;
    const std::string m_name;
    Obfuscation m_obfuscation;

    DatabaseContext& DBContext() const;
    /** The raw value as stored (still obfuscated); none when absent. */
    std::optional<std::string> ReadImpl(std::span<const std::byte> key) const;
    uint64_t EstimateSizeImpl(std::span<const std::byte> key_begin, std::span<const std::byte> key_end) const;
};

/** A set of writes and erases that CDBWrapper::WriteBatch applies atomically. */
class CDBBatch
{
public:
    explicit CDBBatch(const CDBWrapper& parent);
    ~CDBBatch();
    CDBBatch(const CDBBatch&) = delete;
    CDBBatch& operator=(const CDBBatch&) = delete;

    void Clear();

    template <typename K, typename V>
    void Write(const K& key, const V& value)
    {
        Assert(m_key_scratch.empty());
        Assert(m_value_scratch.empty());
        const ScratchGuard guard{*this};
        m_key_scratch << key;
        m_value_scratch << value;
        WriteImpl(m_key_scratch, m_value_scratch);
    }

    template <typename K>
    void Erase(const K& key)
    {
        Assert(m_key_scratch.empty());
        const ScratchGuard guard{*this};
        m_key_scratch << key;
        EraseImpl(m_key_scratch);
    }

    /** The byte length of the batch's LevelDB representation. */
    [[nodiscard]] size_t ApproximateSize() const;

private:
    friend class CDBWrapper;

    /** Empties the scratch streams when a write or erase ends, also by an exception. */
    struct ScratchGuard {
        CDBBatch& batch;
        ~ScratchGuard()
        {
            batch.m_key_scratch.clear();
            batch.m_value_scratch.clear();
        }
    };

    const CDBWrapper& m_parent;
    const std::unique_ptr<leveldb::WriteBatch> m_batch;
    DataStream m_key_scratch;
    DataStream m_value_scratch;

    void WriteImpl(std::span<const std::byte> key, DataStream& value);
    void EraseImpl(std::span<const std::byte> key);
};

/**
 * A cursor over the records in key order. An iterator that stops on a store error throws
 * dbwrapper_error from Valid(), so a failed scan never looks like the end of the data.
 */
class CDBIterator
{
public:
    ~CDBIterator();
    CDBIterator(const CDBIterator&) = delete;
    CDBIterator& operator=(const CDBIterator&) = delete;

    /** Whether the iterator is on a record; throws dbwrapper_error when it stopped on an error. */
    [[nodiscard]] bool Valid() const;
    void SeekToFirst();
    void Next();

    /** Moves to the first record whose key is not below `key` in bytewise order. */
    template <typename K>
    void Seek(const K& key)
    {
        Assert(m_scratch.empty());
        const ScratchGuard guard{m_scratch};
        m_scratch << key;
        SeekImpl(m_scratch);
    }

    /** Decodes the current key; false when it does not decode. */
    template <typename K>
    [[nodiscard]] bool GetKey(K& key) const
    {
        try {
            SpanReader{GetKeyImpl()} >> key;
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    /** Decodes the current value; false when it does not decode. */
    template <typename V>
    [[nodiscard]] bool GetValue(V& value)
    {
        Assert(m_scratch.empty());
        const ScratchGuard guard{m_scratch};
        try {
            m_scratch.write(GetValueImpl());
            m_parent.GetObfuscation()(m_scratch);
            m_scratch >> value;
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

private:
    friend class CDBWrapper;

    struct ScratchGuard {
        DataStream& stream;
        ~ScratchGuard() { stream.clear(); }
    };

    const CDBWrapper& m_parent;
    const std::unique_ptr<leveldb::Iterator> m_it;
    DataStream m_scratch;

    CDBIterator(const CDBWrapper& parent, std::unique_ptr<leveldb::Iterator> it);
    void SeekImpl(std::span<const std::byte> key);
    std::span<const std::byte> GetKeyImpl() const;
    std::span<const std::byte> GetValueImpl() const;
};

#endif // QUENTA_DBWRAPPER_H
