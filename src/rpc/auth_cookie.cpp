#include <rpc/auth_cookie.h>

#include <common/args.h>
#include <logging.h>
#include <random.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

//! Set once this process has put a cookie in place: only then is there a file of ours to delete.
std::atomic<bool> g_auth_cookie_written{false};

/** Creates `path` for writing, owner-only, never through a symbolic link; -1 on failure. */
int CreateSecretFile(const fs::path& path)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
}

bool WriteAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t written{write(fd, data.data(), data.size())};
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

} // namespace

fs::path CookieFilePath(bool temp)
{
    fs::path path{g_option_registry.GetPathOption("-rpccookiefile", ".cookie")};
    if (path.empty()) return path;
    if (temp) path += ".tmp";
    return AbsPathForOption(g_option_registry, path);
}

AuthCookieResult GenerateAuthCookie(const std::optional<fs::perms>& perms, std::string& user, std::string& password)
{
    std::array<std::byte, 32> secret;
    GetRandBytes(secret);
    const std::string new_password{HexStr(secret)};

    const fs::path temp_path{CookieFilePath(/*temp=*/true)};
    if (temp_path.empty()) return AuthCookieResult::Disabled;
    const fs::path path{CookieFilePath()};

    const int fd{CreateSecretFile(temp_path)};
    if (fd < 0) {
        LogWarning("Unable to open cookie authentication file %s for writing", PathToString(temp_path));
        return AuthCookieResult::Failed;
    }
    // The permissions go on before the secret does, so it is never readable by more than asked.
    if (perms && fchmod(fd, static_cast<mode_t>(*perms)) != 0) {
        close(fd);
        unlink(temp_path.c_str());
        LogWarning("Unable to set permissions on cookie authentication file %s", PathToString(temp_path));
        return AuthCookieResult::Failed;
    }
    const bool written{WriteAll(fd, std::string{COOKIEAUTH_USER} + ":" + new_password)};
    if (close(fd) != 0 || !written) {
        unlink(temp_path.c_str());
        LogWarning("Unable to open cookie authentication file %s for writing", PathToString(temp_path));
        return AuthCookieResult::Failed;
    }
    if (!RenameOver(temp_path, path)) {
        unlink(temp_path.c_str());
        LogWarning("Unable to rename cookie authentication file %s to %s", PathToString(temp_path), PathToString(path));
        return AuthCookieResult::Failed;
    }

    g_auth_cookie_written = true;
    LogInfo("Generated RPC authentication cookie %s\n", PathToString(path));
    std::error_code ec;
    LogInfo("Permissions used for cookie: %s\n", PermissionsToText(fs::status(path, ec).permissions()));
    user = COOKIEAUTH_USER;
    password = new_password;
    return AuthCookieResult::Ok;
}

AuthCookieResult ReadAuthCookie(std::string& cookie)
{
    const fs::path path{CookieFilePath()};
    if (path.empty()) return AuthCookieResult::Disabled;
    std::ifstream file{path};
    if (!file.is_open()) return AuthCookieResult::Failed;
    std::getline(file, cookie);
    return AuthCookieResult::Ok;
}

void DeleteAuthCookie()
{
    if (!g_auth_cookie_written) return;
    try {
        fs::remove(CookieFilePath());
    } catch (const fs::filesystem_error& e) {
        LogWarning("Unable to remove random auth cookie file %s: %s\n", PathToString(e.path1()), e.code().message());
    }
}
