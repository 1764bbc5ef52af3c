// The RPC authentication cookie: a random password that the node writes to a
// file at start and removes at shutdown, so that local clients able to read
// the file can log in without configured credentials.
//
// The file holds one line without line end, "__cookie__:" and 64 lower-case
// hexadecimal characters (75 bytes). It is written to the path with ".tmp"
// appended and renamed into place, so a reader never sees a partial cookie.
// Thread-safety: the node writes and deletes it from its start-up and
// shutdown threads; reading takes no lock.
#ifndef QUENTA_RPC_AUTH_COOKIE_H
#define QUENTA_RPC_AUTH_COOKIE_H

#include <util/fs.h>

#include <cstdint>
#include <optional>
#include <string>

enum class AuthCookieResult : int32_t {
    Disabled = 0, //!< -norpccookiefile
    Failed = 1,
    Ok = 2,
};

/** The cookie's user name. */
inline constexpr std::string_view COOKIEAUTH_USER{"__cookie__"};

/**
 * The absolute cookie path (-rpccookiefile, default ".cookie", relative to the network data
 * directory), with ".tmp" appended when `temp`; empty when the cookie is switched off.
 */
fs::path CookieFilePath(bool temp = false);

/**
 * Writes a new cookie. The file is created readable by its owner only (whatever the umask) and
 * given `perms` before any secret is written; on failure nothing of it is left behind. On Ok
 * `user` and `password` hold the credential.
 */
AuthCookieResult GenerateAuthCookie(const std::optional<fs::perms>& perms, std::string& user, std::string& password);

/** The cookie file's first line ("__cookie__:" and the password) into `cookie`. */
AuthCookieResult ReadAuthCookie(std::string& cookie);

/** Removes the cookie file when this process wrote it; errors are logged, never thrown. */
void DeleteAuthCookie();

#endif // QUENTA_RPC_AUTH_COOKIE_H
