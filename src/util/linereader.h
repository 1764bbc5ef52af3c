// Reads lines and fixed-length blocks from a byte buffer without copying.
//
// Used by protocol parsers (HTTP): a line ends at "\n", one "\r" before it is
// dropped, and no line may grow beyond the maximum length, so a peer cannot
// make the parser scan without bound.
// Thread-safety: none; one reader belongs to one parser. The buffer must
// outlive the reader and the views it returns.
#ifndef QUENTA_UTIL_LINEREADER_H
#define QUENTA_UTIL_LINEREADER_H

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

class LineReader
{
public:
    LineReader(std::span<const std::byte> buffer, size_t max_line_length);

    /**
     * The next line without its "\n" (and one "\r" before it), or none when
     * no "\n" remains; the cursor then stays at the line start. Throws
     * std::runtime_error "max_line_length exceeded by LineReader" as soon as
     * more than the maximum was scanned without a "\n" (cursor unchanged).
     */
    std::optional<std::string_view> ReadLine();

    /** The next n bytes; throws std::runtime_error "Not enough data in buffer" when fewer remain. */
    std::string_view ReadLength(size_t n);

    /** Bytes between the cursor and the end. */
    size_t Remaining() const;
    /** Bytes between the start and the cursor. */
    size_t Consumed() const;

private:
    const char* const m_start;
    const char* const m_end;
    const char* m_it;
    const size_t m_max_line_length;
};

#endif // QUENTA_UTIL_LINEREADER_H
