// The bytes of an estimates file, pulled from its AutoFile in a few large
// reads as parsing asks for them, so that records are checked and copied
// straight from memory instead of through a stream per value.
//
// The buffer grows only once the file has filled it, so a forged count makes
// it hold at most about twice the bytes the file really has. Running out of
// file throws the AutoFile read texts, as reading the file directly would.
// Bytes after the last one asked for are read only as far as the last read
// went.
//
// Thread-safety: none; a reader belongs to one thread.
#ifndef QUENTA_POLICY_FEES_ESTIMATES_FILE_BYTES_H
#define QUENTA_POLICY_FEES_ESTIMATES_FILE_BYTES_H

#include <serialize.h>
#include <util/check.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>

class AutoFile;

class EstimatesFileBytes
{
public:
    /** The first read asks for this much: more than a file of the built-in shape, which then arrives in one read. */
    static constexpr size_t FIRST_READ{512 * 1024};

    explicit EstimatesFileBytes(AutoFile& file) : m_file{file} {}
    EstimatesFileBytes(const EstimatesFileBytes&) = delete;
    EstimatesFileBytes& operator=(const EstimatesFileBytes&) = delete;

    /** Copies the next dst.size() bytes out; what `>>` and ReadCompactSize use. */
    void read(std::span<std::byte> dst)
    {
        Require(dst.size());
        if (!dst.empty()) std::memcpy(dst.data(), m_buffer.get() + m_pos, dst.size());
        m_pos += dst.size();
    }

    /** Consumes the next n bytes and returns their offset, for `At`. */
    size_t Skip(size_t n)
    {
        Require(n);
        const size_t offset{m_pos};
        m_pos += n;
        return offset;
    }

    /** The n consumed bytes at `offset`; the span lasts until the next read or Skip. */
    std::span<const std::byte> At(size_t offset, size_t n) const
    {
        Assert(offset <= m_pos && n <= m_pos - offset);
        return {m_buffer.get() + offset, n};
    }

    template <typename T>
    EstimatesFileBytes& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }

private:
    AutoFile& m_file;
    std::unique_ptr<std::byte[]> m_buffer;
    size_t m_capacity{0};
    /** Bytes read from the file so far. */
    size_t m_size{0};
    /** Bytes consumed by the parser; never more than m_size. */
    size_t m_pos{0};

    /** Makes n unconsumed bytes available. */
    void Require(size_t n)
    {
        if (n > m_size - m_pos) ReadMore(n);
    }
    void ReadMore(size_t n);
};

#endif // QUENTA_POLICY_FEES_ESTIMATES_FILE_BYTES_H
