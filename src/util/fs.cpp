#include <util/fs.h>

#include <util/check.h>

#include <system_error>

#ifndef __GLIBC__
#include <fcntl.h>
#endif

std::string PathToString(const fs::path& path)
{
    return path.string();
}

fs::path PathFromUtf8String(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos) {
        throw fs::filesystem_error("Path contains a NUL character", std::make_error_code(std::errc::invalid_argument));
    }
    return fs::path{text};
}

fs::path AbsPathJoin(const fs::path& base, const fs::path& path)
{
    Assert(base.is_absolute());
    return path.empty() ? base : base / path;
}

std::string QuotedPath(const fs::path& path)
{
    const std::string text{PathToString(path)};
    std::string out{"\""};
    for (const char c : text) {
        if (c == '"' || c == '&') out += '&';
        out += c;
    }
    out += '"';
    return out;
}

FILE* OpenCFile(const fs::path& path, const char* mode)
{
#ifdef __GLIBC__
    // The "e" flag opens with O_CLOEXEC, leaving no window in which a
    // concurrently started child could inherit the descriptor.
    const std::string mode_cloexec{std::string{mode} + "e"};
    return std::fopen(path.c_str(), mode_cloexec.c_str());
#else
    FILE* file{std::fopen(path.c_str(), mode)};
    if (file != nullptr) fcntl(fileno(file), F_SETFD, FD_CLOEXEC);
    return file;
#endif
}
