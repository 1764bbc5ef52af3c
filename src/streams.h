// Byte streams that the serialization framework reads from and writes to.
//
// - DataStream: a growable in-memory buffer with a read position, wiped when freed.
// - SpanReader: reads from a borrowed byte span.
// - VectorWriter: writes into a caller's byte vector at a position.
// - AutoFile: owns a C FILE handle, optionally XOR-obfuscated by absolute position.
// - FileWriteBuffer / FileReadBuffer: 64 KiB buffers in front of an AutoFile.
// - BufferedFile: a ring buffer over an AutoFile that allows bounded rewinds.
//
// Every failure to read or write is a std::ios_base::failure with a fixed
// text (with libstdc++ `what()` appends ": iostream error").
//
// Thread-safety: none of these classes is thread-safe; a stream belongs to
// one thread at a time.
#ifndef QUENTA_STREAMS_H
#define QUENTA_STREAMS_H

#include <serialize.h>
#include <util/check.h>
#include <util/obfuscation.h>
#include <util/zeroafterfree.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ios>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

/**
 * An in-memory byte stream: writes append, reads consume from a read
 * position. size(), empty(), data() and iteration cover the unread bytes only.
 * The buffer is wiped before its memory is released (also when it grows and
 * moves), so it may hold key material.
 */
class DataStream
{
    SerializeData m_data;
    size_t m_read_pos{0};

public:
    using value_type = std::byte;
    using size_type = size_t;
    using iterator = SerializeData::iterator;
    using const_iterator = SerializeData::const_iterator;

    DataStream() = default;
    explicit DataStream(std::span<const std::byte> bytes) : m_data(bytes.begin(), bytes.end()) {}
    explicit DataStream(std::span<const unsigned char> bytes) : DataStream(std::as_bytes(bytes)) {}

    /** The unread bytes as one byte string. */
    std::string str() const { return std::string{reinterpret_cast<const char*>(data()), size()}; }

    iterator begin() { return m_data.begin() + m_read_pos; }
    const_iterator begin() const { return m_data.begin() + m_read_pos; }
    iterator end() { return m_data.end(); }
    const_iterator end() const { return m_data.end(); }
    size_t size() const { return m_data.size() - m_read_pos; }
    bool empty() const { return m_data.size() == m_read_pos; }
    std::byte* data() { return m_data.data() + m_read_pos; }
    const std::byte* data() const { return m_data.data() + m_read_pos; }
    std::byte& operator[](size_t pos) { return m_data[pos + m_read_pos]; }
    const std::byte& operator[](size_t pos) const { return m_data[pos + m_read_pos]; }

    /** Sets the number of unread bytes; new bytes are zero. */
    void resize(size_t n) { m_data.resize(n + m_read_pos); }
    /** Makes room for n unread bytes without reallocating. */
    void reserve(size_t n) { m_data.reserve(n + m_read_pos); }
    /** Drops every byte and resets the read position. */
    void clear()
    {
        m_data.clear();
        m_read_pos = 0;
    }

    void write(std::span<const std::byte> src) { m_data.insert(m_data.end(), src.begin(), src.end()); }

    /** Copies the next dst.size() bytes out; a read that consumes everything empties the stream. */
    void read(std::span<std::byte> dst)
    {
        if (dst.empty()) return;
        if (dst.size() > size()) throw std::ios_base::failure("DataStream::read(): end of data");
        std::memcpy(dst.data(), data(), dst.size());
        Consume(dst.size());
    }

    /** Skips n bytes; a skip that consumes everything empties the stream. */
    void ignore(size_t n)
    {
        if (n > size()) throw std::ios_base::failure("DataStream::ignore(): end of data");
        Consume(n);
    }

    template <typename T>
    DataStream& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }

    template <typename T>
    DataStream& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }

    /** The stream object plus the modelled cost of its buffer's capacity. */
    size_t GetMemoryUsage() const noexcept;

private:
    void Consume(size_t n)
    {
        if (n == size()) {
            clear();
        } else {
            m_read_pos += n;
        }
    }
};

/** A read-only stream over a borrowed byte span. Bytes left unread are not an error. */
class SpanReader
{
    std::span<const std::byte> m_data;

public:
    explicit SpanReader(std::span<const std::byte> data) : m_data{data} {}
    explicit SpanReader(std::span<const unsigned char> data) : m_data{std::as_bytes(data)} {}

    template <typename T>
    SpanReader& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }

    /** Bytes left to read. */
    size_t size() const { return m_data.size(); }
    bool empty() const { return m_data.empty(); }

    void read(std::span<std::byte> dst)
    {
        if (dst.empty()) return;
        if (dst.size() > m_data.size()) throw std::ios_base::failure("SpanReader::read(): end of data");
        std::memcpy(dst.data(), m_data.data(), dst.size());
        m_data = m_data.subspan(dst.size());
    }

    void ignore(size_t n)
    {
        if (n > m_data.size()) throw std::ios_base::failure("SpanReader::ignore(): end of data");
        m_data = m_data.subspan(n);
    }
};

/**
 * Writes into a caller's byte vector starting at a position, overwriting the
 * bytes there and appending past the end. Opened at 0 on an empty vector it
 * only appends. The vector must outlive the writer.
 */
class VectorWriter
{
    std::vector<unsigned char>& m_data;
    size_t m_pos;

public:
    /** Requires nPos <= vchData.size(); serializes args at once. */
    template <typename... Args>
    VectorWriter(std::vector<unsigned char>& vchData, size_t nPos, const Args&... args) : m_data{vchData}, m_pos{nPos}
    {
        Assert(nPos <= vchData.size());
        ::SerializeMany(*this, args...);
    }

    void write(std::span<const std::byte> src)
    {
        const auto* const bytes = reinterpret_cast<const unsigned char*>(src.data());
        const size_t overwrite{std::min(src.size(), m_data.size() - m_pos)};
        if (overwrite > 0) std::memcpy(m_data.data() + m_pos, bytes, overwrite);
        m_data.insert(m_data.end(), bytes + overwrite, bytes + src.size());
        m_pos += src.size();
    }

    template <typename T>
    VectorWriter& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }
};

/**
 * Owns a C FILE handle (which may be null: test IsNull()) and an obfuscation
 * key. At construction it asks for the current offset; when that succeeds it
 * tracks the absolute position, and every byte at position p is XORed with
 * key[p mod 8] on the way in and out. Reading or writing with a non-zero key
 * needs that position.
 *
 * The destructor closes a handle that is still open and logs a failed close
 * instead of throwing; callers that must know use fclose().
 */
class AutoFile
{
    std::FILE* m_file;
    Obfuscation m_obfuscation;
    std::optional<int64_t> m_position;

public:
    explicit AutoFile(std::FILE* file, const Obfuscation& obfuscation = {});
    ~AutoFile();
    AutoFile(const AutoFile&) = delete;
    AutoFile& operator=(const AutoFile&) = delete;

    /** Closes the handle; returns the C library's result (0 on success, also when null). Leaves the object null. */
    int fclose();

    bool IsNull() const { return m_file == nullptr; }

    /** Obfuscates what follows with `obfuscation`, keyed by absolute position like the rest of the file. */
    void SetObfuscation(const Obfuscation& obfuscation) { m_obfuscation = obfuscation; }

    /** True once a read has hit the end of the file. */
    bool feof() const { return m_file != nullptr && std::feof(m_file) != 0; }

    /** Reads exactly dst.size() bytes. */
    void read(std::span<std::byte> dst);

    /** Reads up to dst.size() bytes and returns how many it got (0 at end of file or on error). */
    size_t read_some(std::span<std::byte> dst);

    /** Skips n bytes by reading them in 4096-byte chunks. */
    void ignore(size_t n);

    /** Writes all bytes (obfuscated when a key is set). */
    void write(std::span<const std::byte> src);

    /** Writes a buffer the caller gives up: it is obfuscated in place, then written. */
    void write_buffer(std::span<std::byte> src);

    /** Moves the file position; origin is SEEK_SET, SEEK_CUR or SEEK_END. */
    void seek(int64_t offset, int origin);

    /** The tracked position; throws when it is unknown. */
    int64_t tell() const;

    /** The file's size in bytes (the position is kept). */
    int64_t size();

    /** Cuts or extends the file to exactly size bytes. */
    [[nodiscard]] bool Truncate(uint64_t size);

    /** Flushes the C buffers and syncs the file to disk. */
    [[nodiscard]] bool Commit();

    template <typename T>
    AutoFile& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }

    template <typename T>
    AutoFile& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }
};

/**
 * Collects writes into one 65,536-byte buffer and passes each full buffer on
 * to the file in one write. The rest is written when the buffer is destroyed;
 * a failure there throws (unless another exception is already propagating,
 * in which case the unwritten rest is dropped).
 */
class FileWriteBuffer
{
public:
    static constexpr size_t BUFFER_SIZE{65'536};

    explicit FileWriteBuffer(AutoFile& file);
    ~FileWriteBuffer() noexcept(false);
    FileWriteBuffer(const FileWriteBuffer&) = delete;
    FileWriteBuffer& operator=(const FileWriteBuffer&) = delete;

    void write(std::span<const std::byte> src);

    template <typename T>
    FileWriteBuffer& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }

private:
    AutoFile& m_file;
    std::vector<std::byte> m_buffer;
    size_t m_used{0};
    int m_uncaught_exceptions;

    void Flush();
};

/**
 * Reads from a file through a 65,536-byte buffer that refills with one read.
 * The file's own position runs ahead of the bytes handed out; running out of
 * file gives the AutoFile read texts.
 */
class FileReadBuffer
{
public:
    static constexpr size_t BUFFER_SIZE{65'536};

    explicit FileReadBuffer(AutoFile& file);
    FileReadBuffer(const FileReadBuffer&) = delete;
    FileReadBuffer& operator=(const FileReadBuffer&) = delete;

    void read(std::span<std::byte> dst);
    void ignore(size_t n);

    template <typename T>
    FileReadBuffer& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }

private:
    AutoFile& m_file;
    std::vector<std::byte> m_buffer;
    size_t m_begin{0};
    size_t m_end{0};
};

/**
 * Reads a file through a ring buffer of buf_size bytes. The read position may
 * move back by up to rewind_limit bytes without touching the disk: refills
 * never overwrite the bytes within that distance behind the read position.
 * A read limit can stop reads beyond a position.
 */
class BufferedFile
{
public:
    /** Requires rewind_limit < buf_size. */
    BufferedFile(AutoFile& file, uint64_t buf_size, uint64_t rewind_limit);
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;

    /** True when every byte read from the file has been consumed and the file is at its end. */
    bool eof() const { return m_read_pos == m_src_pos && m_file.feof(); }

    void read(std::span<std::byte> dst);

    /** Moves forward to pos, reading as needed. */
    void SkipTo(uint64_t pos);

    uint64_t GetPos() const { return m_read_pos; }

    /**
     * Moves the read position within the bytes still buffered. A position
     * beyond them moves as far as possible (to the oldest or newest buffered
     * byte) and returns false.
     */
    bool SetPos(uint64_t pos);

    /** Reads that would pass limit fail; the default removes the limit. */
    void SetLimit(uint64_t limit = std::numeric_limits<uint64_t>::max()) { m_read_limit = limit; }

    /** Moves the read position to the next occurrence of b, reading as needed. */
    void FindByte(std::byte b);

    template <typename T>
    BufferedFile& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }

private:
    AutoFile& m_file;
    uint64_t m_src_pos{0};   //!< bytes read from the file so far
    uint64_t m_read_pos{0};  //!< stream position of the next byte handed out
    uint64_t m_read_limit{std::numeric_limits<uint64_t>::max()};
    uint64_t m_rewind_limit;
    std::vector<std::byte> m_buf;

    /** Reads more of the file into the ring; throws at end of file or on error. */
    void Fill();

    /** Makes up to n bytes at the read position available and consumes them. */
    std::span<const std::byte> AdvanceStream(size_t n);
};

#endif // QUENTA_STREAMS_H
