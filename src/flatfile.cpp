#include <flatfile.h>

#include <logging.h>
#include <tinyformat.h>
#include <util/fs_helpers.h>

#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <sys/types.h>

std::string FlatFilePos::ToString() const
{
    return strprintf("FlatFilePos(nFile=%i, nPos=%i)", nFile, nPos);
}

FlatFileSeq::FlatFileSeq(fs::path dir, const char* prefix, size_t chunk_size)
    : m_dir{std::move(dir)}, m_prefix{prefix}, m_chunk_size{chunk_size}
{
    if (chunk_size == 0) throw std::invalid_argument("chunk_size must be positive");
}

fs::path FlatFileSeq::FilePath(const FlatFilePos& pos) const
{
    return m_dir / strprintf("%s%05u.dat", m_prefix, pos.nFile);
}

FILE* FlatFileSeq::Open(const FlatFilePos& pos, bool read_only) const
{
    if (pos.IsNull()) return nullptr;
    const fs::path path{FilePath(pos)};
    fs::create_directories(path.parent_path());
    FILE* file{OpenCFile(path, read_only ? "rb" : "rb+")};
    if (file == nullptr && !read_only) file = OpenCFile(path, "wb+");
    if (file == nullptr) {
        LogError("Unable to open file %s", PathToString(path));
        return nullptr;
    }
    if (pos.nPos != 0) {
        const bool in_range{pos.nPos <= static_cast<uint64_t>(std::numeric_limits<off_t>::max())};
        if (!in_range || fseeko(file, static_cast<off_t>(pos.nPos), SEEK_SET) != 0) {
            LogError("Unable to seek to position %u of %s", pos.nPos, PathToString(path));
            if (std::fclose(file) != 0) LogError("Unable to close file %s", PathToString(path));
            return nullptr;
        }
    }
    return file;
}

size_t FlatFileSeq::Allocate(const FlatFilePos& pos, size_t add_size, bool& out_of_space) const
{
    out_of_space = false;
    const uint64_t old_chunks{(pos.nPos + m_chunk_size - 1) / m_chunk_size};
    const uint64_t new_chunks{(pos.nPos + add_size + m_chunk_size - 1) / m_chunk_size};
    if (new_chunks <= old_chunks) return 0;

    const uint64_t new_size{new_chunks * m_chunk_size};
    const uint64_t inc_size{new_size - pos.nPos};
    if (!HasDiskSpace(m_dir, inc_size)) {
        out_of_space = true;
        return 0;
    }

    FILE* file{Open(pos)};
    if (file == nullptr) return 0;
    LogDebug(BCLog::VALIDATION, "Pre-allocating up to position 0x%x in %s%05u.dat\n", new_size, m_prefix, pos.nFile);

    // A reservation the file system refuses means the space is not there, even when the free
    // space looked sufficient a moment ago: report it as such, and give back what a partial
    // reservation may have added.
    std::error_code ec;
    const uint64_t old_length{fs::file_size(FilePath(pos), ec)};
    if (!ExtendCFile(file, pos.nPos, inc_size)) {
        LogError("Failed to pre-allocate %u bytes in %s%05u.dat", inc_size, m_prefix, pos.nFile);
        if (!ec) (void)TruncateCFile(file, old_length);
        if (std::fclose(file) != 0) LogError("Unable to close file %s", PathToString(FilePath(pos)));
        out_of_space = true;
        return 0;
    }
    if (std::fclose(file) != 0) {
        LogError("Cannot close file %s%05u.dat after extending it with %u bytes", m_prefix, pos.nFile, inc_size);
        return 0;
    }
    return inc_size;
}

bool FlatFileSeq::Flush(const FlatFilePos& pos, bool finalize) const
{
    // Only an existing file is opened: creating one here would turn lost data into a file
    // of zeros that looks committed. A missing file that should hold nothing yet has
    // nothing to commit.
    FILE* file{pos.IsNull() ? nullptr : OpenCFile(FilePath(pos), "rb+")};
    if (file == nullptr && pos.nPos == 0 && !pos.IsNull() && !fs::exists(FilePath(pos))) return true;
    if (file == nullptr) {
        LogError("%s: failed to open file %d\n", "Flush", pos.nFile);
        return false;
    }
    const auto close_after_failure{[&] {
        if (std::fclose(file) != 0) LogError("Failed to close file %d", pos.nFile);
        return false;
    }};
    if (finalize && !TruncateCFile(file, pos.nPos)) {
        LogError("%s: failed to truncate file %d\n", "Flush", pos.nFile);
        return close_after_failure();
    }
    if (!FileCommit(file)) {
        LogError("%s: failed to commit file %d\n", "Flush", pos.nFile);
        return close_after_failure();
    }
    CommitDirectory(m_dir);
    if (std::fclose(file) != 0) {
        LogError("Failed to close file %d after flush", pos.nFile);
        return false;
    }
    return true;
}
