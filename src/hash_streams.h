// Streams that hash the bytes passing through them.
//
// The adapters are templates over a hasher type H with
//   - `H::OUTPUT_SIZE`, the digest length in bytes,
//   - `Write(const unsigned char* data, size_t len)`, appending bytes,
//   - `Finalize(unsigned char* out)`, writing the digest of everything written,
//   - default construction and copying (a copy is a midstate that continues
//     independently),
// and over a Digest type with `data()` giving OUTPUT_SIZE writable bytes
// (std::array by default). The node's SHA-256 instances are named where the
// hasher lives.
//
// "The hash" of an adapter is the hasher applied twice: H(H(bytes)).
//
// Thread-safety: none; an adapter belongs to one thread at a time.
#ifndef QUENTA_HASH_STREAMS_H
#define QUENTA_HASH_STREAMS_H

#include <serialize.h>
#include <streams.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <span>
#include <utility>

template <typename H>
concept StreamHasher = std::copyable<H> && std::default_initializable<H> &&
                       requires(H h, const unsigned char* in, unsigned char* out, size_t len) {
                           { H::OUTPUT_SIZE } -> std::convertible_to<size_t>;
                           h.Write(in, len);
                           h.Finalize(out);
                       };

/** A serialization sink that hashes everything written to it. Writing may continue after reading a hash. */
template <StreamHasher Hasher, typename Digest = std::array<unsigned char, Hasher::OUTPUT_SIZE>>
class BasicHashWriter
{
    Hasher m_ctx;

public:
    void write(std::span<const std::byte> src)
    {
        m_ctx.Write(reinterpret_cast<const unsigned char*>(src.data()), src.size());
    }

    /** The double hash of everything written so far. */
    Digest GetHash() const
    {
        const Digest once{GetSHA256()};
        Digest twice;
        Hasher second;
        second.Write(once.data(), Hasher::OUTPUT_SIZE);
        second.Finalize(twice.data());
        return twice;
    }

    /** The single hash of everything written so far. */
    Digest GetSHA256() const
    {
        Digest result;
        Hasher copy{m_ctx};
        copy.Finalize(result.data());
        return result;
    }

    template <typename T>
    BasicHashWriter& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }
};

/**
 * Reads from a source stream and hashes every byte read or skipped, after any
 * bytes written into the verifier first. Errors of the source pass through
 * unchanged. The source must outlive the verifier.
 */
template <StreamHasher Hasher, typename Digest, typename Source>
class BasicHashVerifier
{
    Source& m_source;
    BasicHashWriter<Hasher, Digest> m_writer;

public:
    explicit BasicHashVerifier(Source& source) : m_source{source} {}

    void read(std::span<std::byte> dst)
    {
        m_source.read(dst);
        m_writer.write(dst);
    }

    /** Skips n bytes by reading them, so that they are hashed too. */
    void ignore(size_t n)
    {
        std::array<std::byte, 1024> chunk;
        while (n > 0) {
            const size_t now{std::min(n, chunk.size())};
            read(std::span{chunk}.first(now));
            n -= now;
        }
    }

    /** Feeds bytes to the hash without reading them from the source. */
    void write(std::span<const std::byte> src) { m_writer.write(src); }

    Digest GetHash() const { return m_writer.GetHash(); }

    template <typename T>
    BasicHashVerifier& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }

    template <typename T>
    BasicHashVerifier& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }
};

/**
 * Writes to a file (an AutoFile, or any sink with `write(span)`) and hashes
 * every byte written, after whatever the starting hash writer already holds.
 * A byte is hashed only after the sink accepted it; writes complete or throw.
 * The sink must outlive the writer.
 */
template <StreamHasher Hasher, typename Digest = std::array<unsigned char, Hasher::OUTPUT_SIZE>, typename Sink = AutoFile>
class BasicHashedFileWriter
{
    Sink& m_sink;
    BasicHashWriter<Hasher, Digest> m_writer;

public:
    explicit BasicHashedFileWriter(Sink& sink, BasicHashWriter<Hasher, Digest> start = {})
        : m_sink{sink}, m_writer{std::move(start)} {}

    void write(std::span<const std::byte> src)
    {
        m_sink.write(src);
        m_writer.write(src);
    }

    Digest GetHash() const { return m_writer.GetHash(); }

    template <typename T>
    BasicHashedFileWriter& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }
};

#endif // QUENTA_HASH_STREAMS_H
