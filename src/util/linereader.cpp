#include <util/linereader.h>

#include <stdexcept>

LineReader::LineReader(std::span<const std::byte> buffer, size_t max_line_length)
    : m_start{reinterpret_cast<const char*>(buffer.data())},
      m_end{m_start + buffer.size()},
      m_it{m_start},
      m_max_line_length{max_line_length}
{
}

std::optional<std::string_view> LineReader::ReadLine()
{
    for (const char* p{m_it}; p != m_end; ++p) {
        if (*p == '\n') {
            std::string_view line{m_it, static_cast<size_t>(p - m_it)};
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            m_it = p + 1;
            return line;
        }
        if (static_cast<size_t>(p - m_it) + 1 > m_max_line_length) {
            throw std::runtime_error{"max_line_length exceeded by LineReader"};
        }
    }
    return std::nullopt;
}

std::string_view LineReader::ReadLength(size_t n)
{
    if (n > Remaining()) throw std::runtime_error{"Not enough data in buffer"};
    const std::string_view out{m_it, n};
    m_it += n;
    return out;
}

size_t LineReader::Remaining() const { return static_cast<size_t>(m_end - m_it); }

size_t LineReader::Consumed() const { return static_cast<size_t>(m_it - m_start); }
