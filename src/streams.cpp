#include <streams.h>

#include <memusage.h>
#include <util/log_hook.h>

#include <array>
#include <cerrno>
#include <exception>
#include <string>

// From util/fs_helpers.h and util/syserror.h (replace with those includes once they are in this tree).
[[nodiscard]] bool FileCommit(FILE* file);
[[nodiscard]] bool TruncateCFile(FILE* file, uint64_t length);
std::string SysErrorText(int errnum);

size_t DataStream::GetMemoryUsage() const noexcept
{
    return sizeof(DataStream) + memusage::MallocUsage(m_data.capacity());
}

//
// AutoFile
//

AutoFile::AutoFile(std::FILE* file, const Obfuscation& obfuscation) : m_file{file}, m_obfuscation{obfuscation}
{
    if (m_file != nullptr) {
        const int64_t pos{ftello(m_file)};
        if (pos >= 0) m_position = pos;
    }
}

AutoFile::~AutoFile()
{
    if (fclose() != 0) {
        util::LogViaHook(util::LogLevel::Error, "", "Failed to close file: " + SysErrorText(errno));
    }
}

int AutoFile::fclose()
{
    if (m_file == nullptr) return 0;
    std::FILE* const file{m_file};
    m_file = nullptr;
    m_position.reset();
    return std::fclose(file);
}

size_t AutoFile::read_some(std::span<std::byte> dst)
{
    if (m_file == nullptr) throw std::ios_base::failure("AutoFile::read: file handle is nullptr");
    if (m_obfuscation && !m_position) throw std::ios_base::failure("AutoFile::read: obfuscation position unknown");
    const size_t got{std::fread(dst.data(), 1, dst.size(), m_file)};
    if (m_position) {
        m_obfuscation(dst.first(got), static_cast<size_t>(*m_position));
        *m_position += static_cast<int64_t>(got);
    }
    return got;
}

void AutoFile::read(std::span<std::byte> dst)
{
    if (read_some(dst) != dst.size()) {
        throw std::ios_base::failure(feof() ? "AutoFile::read: end of file" : "AutoFile::read: fread failed");
    }
}

void AutoFile::ignore(size_t n)
{
    if (m_file == nullptr) throw std::ios_base::failure("AutoFile::ignore: file handle is nullptr");
    std::array<std::byte, 4096> chunk;
    while (n > 0) {
        const size_t now{std::min(n, chunk.size())};
        const size_t got{std::fread(chunk.data(), 1, now, m_file)};
        if (m_position) *m_position += static_cast<int64_t>(got);
        if (got != now) {
            throw std::ios_base::failure(feof() ? "AutoFile::ignore: end of file" : "AutoFile::ignore: fread failed");
        }
        n -= now;
    }
}

void AutoFile::write(std::span<const std::byte> src)
{
    if (m_file == nullptr) throw std::ios_base::failure("AutoFile::write: file handle is nullptr");
    if (!m_obfuscation) {
        const size_t written{std::fwrite(src.data(), 1, src.size(), m_file)};
        if (m_position) *m_position += static_cast<int64_t>(written);
        if (written != src.size()) throw std::ios_base::failure("AutoFile::write: write failed");
        return;
    }
    // The caller's bytes stay untouched: obfuscate a copy, one chunk at a time.
    std::array<std::byte, 4096> chunk;
    while (!src.empty()) {
        const size_t now{std::min(src.size(), chunk.size())};
        std::copy_n(src.begin(), now, chunk.begin());
        write_buffer(std::span{chunk}.first(now));
        src = src.subspan(now);
    }
}

void AutoFile::write_buffer(std::span<std::byte> src)
{
    if (m_file == nullptr) throw std::ios_base::failure("AutoFile::write_buffer: file handle is nullptr");
    if (m_obfuscation) {
        if (!m_position) throw std::ios_base::failure("AutoFile::write_buffer: obfuscation position unknown");
        m_obfuscation(src, static_cast<size_t>(*m_position));
    }
    const size_t written{std::fwrite(src.data(), 1, src.size(), m_file)};
    if (m_position) *m_position += static_cast<int64_t>(written);
    if (written != src.size()) throw std::ios_base::failure("AutoFile::write_buffer: write failed");
}

void AutoFile::seek(int64_t offset, int origin)
{
    if (m_file == nullptr) throw std::ios_base::failure("AutoFile::seek: file handle is nullptr");
    if (fseeko(m_file, offset, origin) != 0) throw std::ios_base::failure("AutoFile::seek: fseek failed");
    switch (origin) {
    case SEEK_SET:
        m_position = offset;
        break;
    case SEEK_CUR:
        if (m_position) *m_position += offset;
        break;
    default: {
        const int64_t pos{ftello(m_file)};
        if (pos >= 0) {
            m_position = pos;
        } else {
            m_position.reset();
        }
    }
    }
}

int64_t AutoFile::tell() const
{
    if (!m_position) throw std::ios_base::failure("AutoFile::tell: position unknown");
    return *m_position;
}

int64_t AutoFile::size()
{
    if (m_file == nullptr) throw std::ios_base::failure("AutoFile::size: file handle is nullptr");
    const int64_t current{tell()};
    seek(0, SEEK_END);
    const int64_t end{tell()};
    seek(current, SEEK_SET);
    return end;
}

bool AutoFile::Truncate(uint64_t size)
{
    return m_file != nullptr && TruncateCFile(m_file, size);
}

bool AutoFile::Commit()
{
    return m_file != nullptr && FileCommit(m_file);
}

//
// FileWriteBuffer / FileReadBuffer
//

FileWriteBuffer::FileWriteBuffer(AutoFile& file)
    : m_file{file}, m_buffer(BUFFER_SIZE), m_uncaught_exceptions{std::uncaught_exceptions()}
{
}

FileWriteBuffer::~FileWriteBuffer() noexcept(false)
{
    // While another exception unwinds the record is lost anyway; throwing now would terminate.
    if (std::uncaught_exceptions() > m_uncaught_exceptions) return;
    Flush();
}

void FileWriteBuffer::write(std::span<const std::byte> src)
{
    while (!src.empty()) {
        const size_t now{std::min(src.size(), BUFFER_SIZE - m_used)};
        std::copy_n(src.begin(), now, m_buffer.begin() + m_used);
        m_used += now;
        src = src.subspan(now);
        if (m_used == BUFFER_SIZE) Flush();
    }
}

void FileWriteBuffer::Flush()
{
    if (m_used == 0) return;
    const size_t used{m_used};
    m_used = 0; // a failed write is not retried from the destructor
    m_file.write_buffer(std::span{m_buffer}.first(used));
}

FileReadBuffer::FileReadBuffer(AutoFile& file) : m_file{file}, m_buffer(BUFFER_SIZE) {}

void FileReadBuffer::read(std::span<std::byte> dst)
{
    while (!dst.empty()) {
        if (m_begin == m_end) {
            m_begin = 0;
            m_end = m_file.read_some(m_buffer);
            if (m_end == 0) {
                throw std::ios_base::failure(m_file.feof() ? "AutoFile::read: end of file" : "AutoFile::read: fread failed");
            }
        }
        const size_t now{std::min(dst.size(), m_end - m_begin)};
        std::copy_n(m_buffer.begin() + m_begin, now, dst.begin());
        m_begin += now;
        dst = dst.subspan(now);
    }
}

void FileReadBuffer::ignore(size_t n)
{
    std::array<std::byte, 4096> chunk;
    while (n > 0) {
        const size_t now{std::min(n, chunk.size())};
        read(std::span{chunk}.first(now));
        n -= now;
    }
}

//
// BufferedFile
//

BufferedFile::BufferedFile(AutoFile& file, uint64_t buf_size, uint64_t rewind_limit)
    : m_file{file}, m_rewind_limit{rewind_limit}
{
    if (rewind_limit >= buf_size) throw std::ios_base::failure("BufferedFile: rewind limit must be less than buffer size");
    m_buf.resize(buf_size);
}

// Called only when every byte read so far has been consumed, so there is room for at least one more.
void BufferedFile::Fill()
{
    const size_t pos{static_cast<size_t>(m_src_pos % m_buf.size())};
    // Never overwrite the bytes within the rewind limit behind the read position.
    const uint64_t available{m_buf.size() - (m_src_pos - m_read_pos) - m_rewind_limit};
    const size_t now{static_cast<size_t>(std::min<uint64_t>(m_buf.size() - pos, available))};
    const size_t got{m_file.read_some(std::span{m_buf}.subspan(pos, now))};
    if (got == 0) {
        throw std::ios_base::failure(m_file.feof() ? "BufferedFile::Fill: end of file" : "BufferedFile::Fill: fread failed");
    }
    m_src_pos += got;
}

std::span<const std::byte> BufferedFile::AdvanceStream(size_t n)
{
    if (n > m_read_limit || m_read_pos > m_read_limit - n) {
        throw std::ios_base::failure("BufferedFile: read past the read limit");
    }
    if (m_read_pos == m_src_pos) Fill();
    const size_t offset{static_cast<size_t>(m_read_pos % m_buf.size())};
    const size_t now{static_cast<size_t>(std::min<uint64_t>({n, m_buf.size() - offset, m_src_pos - m_read_pos}))};
    m_read_pos += now;
    return std::span{m_buf}.subspan(offset, now);
}

void BufferedFile::read(std::span<std::byte> dst)
{
    while (!dst.empty()) {
        const auto chunk{AdvanceStream(dst.size())};
        std::copy(chunk.begin(), chunk.end(), dst.begin());
        dst = dst.subspan(chunk.size());
    }
}

void BufferedFile::SkipTo(uint64_t pos)
{
    while (m_read_pos < pos) AdvanceStream(static_cast<size_t>(std::min<uint64_t>(pos - m_read_pos, m_buf.size())));
}

bool BufferedFile::SetPos(uint64_t pos)
{
    const uint64_t oldest{m_src_pos > m_buf.size() ? m_src_pos - m_buf.size() : 0};
    if (pos < oldest) {
        m_read_pos = oldest;
        return false;
    }
    if (pos > m_src_pos) {
        m_read_pos = m_src_pos;
        return false;
    }
    m_read_pos = pos;
    return true;
}

void BufferedFile::FindByte(std::byte b)
{
    while (true) {
        if (m_read_pos >= m_read_limit) throw std::ios_base::failure("BufferedFile: read past the read limit");
        if (m_read_pos == m_src_pos) Fill();
        const size_t offset{static_cast<size_t>(m_read_pos % m_buf.size())};
        const size_t now{static_cast<size_t>(
            std::min<uint64_t>({m_buf.size() - offset, m_src_pos - m_read_pos, m_read_limit - m_read_pos}))};
        const auto region{std::span{m_buf}.subspan(offset, now)};
        const auto found{std::find(region.begin(), region.end(), b)};
        m_read_pos += static_cast<uint64_t>(found - region.begin());
        if (found != region.end()) return;
    }
}
