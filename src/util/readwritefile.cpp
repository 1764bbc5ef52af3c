#include <util/readwritefile.h>

#include <util/fs_helpers.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::pair<bool, std::string> ReadFileText(const fs::path& filename, size_t maxsize)
{
    FILE* file{OpenCFile(filename, "rb")};
    if (file == nullptr) return {false, {}};
    std::string data;
    std::array<char, 128> buffer;
    while (data.size() < maxsize) {
        const size_t wanted{std::min(buffer.size(), maxsize - data.size())};
        const size_t got{std::fread(buffer.data(), 1, wanted, file)};
        data.append(buffer.data(), got);
        if (got < wanted) break;
    }
    const bool failed{std::ferror(file) != 0};
    std::fclose(file);
    if (failed) return {false, {}};
    return {true, std::move(data)};
}

bool WriteFileText(const fs::path& filename, const std::string& data)
{
    FILE* file{OpenCFile(filename, "wb")};
    if (file == nullptr) return false;
    const bool written{std::fwrite(data.data(), 1, data.size(), file) == data.size()};
    const bool closed{std::fclose(file) == 0};
    return written && closed;
}

bool WriteSecretFile(const fs::path& filename, const std::string& data, fs::perms perms)
{
    fs::path tmp{filename};
    tmp += ".tmp";
    // A temporary file left by an earlier attempt may have wider permissions or
    // be a link; only a file created here, owner-only from the start, is used.
    unlink(tmp.c_str());
    const int fd{open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (fd < 0) return false;
    bool ok{true};
    size_t done{0};
    while (ok && done < data.size()) {
        const ssize_t n{write(fd, data.data() + done, data.size() - done)};
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0 && fchmod(fd, static_cast<mode_t>(perms & fs::perms::mask)) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && RenameOver(tmp, filename);
    if (!ok) unlink(tmp.c_str());
    return ok;
}

uint64_t BoundedFileSize(const fs::path& filename, uint64_t max)
{
    FILE* file{OpenCFile(filename, "rb")};
    if (file == nullptr) return 0;
    std::array<char, 65536> buffer;
    uint64_t skipped{0};
    while (skipped < max) {
        const size_t wanted{static_cast<size_t>(std::min<uint64_t>(buffer.size(), max - skipped))};
        const size_t got{std::fread(buffer.data(), 1, wanted, file)};
        skipped += got;
        if (got < wanted) break;
    }
    std::fclose(file);
    return skipped;
}
