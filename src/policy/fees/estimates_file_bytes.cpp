#include <policy/fees/estimates_file_bytes.h>

#include <streams.h>

#include <algorithm>
#include <ios>

void EstimatesFileBytes::ReadMore(size_t n)
{
    while (m_size - m_pos < n) {
        if (m_size == m_capacity) {
            // Not zero-filled: every byte handed out was first written by a read.
            const size_t capacity{m_capacity == 0 ? FIRST_READ : 2 * m_capacity};
            auto grown{std::make_unique_for_overwrite<std::byte[]>(capacity)};
            std::copy_n(m_buffer.get(), m_size, grown.get());
            m_buffer = std::move(grown);
            m_capacity = capacity;
        }
        const size_t got{m_file.read_some({m_buffer.get() + m_size, m_capacity - m_size})};
        if (got == 0) {
            throw std::ios_base::failure(m_file.feof() ? "AutoFile::read: end of file" : "AutoFile::read: fread failed");
        }
        m_size += got;
    }
}
