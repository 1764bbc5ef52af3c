#include <rpc/auth.h>

#include <common/args.h>
#include <crypto/hmac_sha256.h>
#include <logging.h>
#include <random.h>
#include <rpc/auth_cookie.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <array>
#include <cstddef>
#include <map>
#include <vector>

namespace {

struct RPCCredential {
    std::string user;
    std::string salt;
    std::string hash;
};

std::vector<RPCCredential> g_rpc_credentials;
std::map<std::string, std::set<std::string>> g_rpc_user_whitelists;
bool g_rpc_whitelist_for_all{false};

std::string PasswordHash(std::string_view salt, std::string_view password)
{
    std::array<unsigned char, CHMAC_SHA256::OUTPUT_SIZE> mac;
    CHMAC_SHA256{reinterpret_cast<const unsigned char*>(salt.data()), salt.size()}
        .Write(reinterpret_cast<const unsigned char*>(password.data()), password.size())
        .Finalize(mac.data());
    return HexStr(mac);
}

} // namespace

bool TimingSafeEqual(std::string_view a, std::string_view b)
{
    if (b.empty()) return a.empty();
    // Kept apart from the byte differences: folded into a byte, lengths differing by a multiple
    // of 256 would cancel out.
    const bool length_differs{a.size() != b.size()};
    unsigned char differences{0};
    for (size_t i{0}; i < a.size(); ++i) differences |= static_cast<unsigned char>(a[i] ^ b[i % b.size()]);
    return !length_differs & (differences == 0);
}

bool InitRPCAuthentication()
{
    std::string user;
    std::string password;
    const std::string rpc_password{g_option_registry.GetStringOption("-rpcpassword", "")};
    if (rpc_password.empty()) {
        std::optional<fs::perms> perms;
        if (const auto word{g_option_registry.GetOptionalString("-rpccookieperms")}) {
            perms = ParsePermissionWord(*word);
            if (!perms) {
                LogError("Invalid -rpccookieperms=%s; must be one of 'owner', 'group', or 'all'.", *word);
                return false;
            }
        }
        switch (GenerateAuthCookie(perms, user, password)) {
        case AuthCookieResult::Failed:
            return false;
        case AuthCookieResult::Ok:
            LogInfo("Using random cookie authentication.");
            break;
        case AuthCookieResult::Disabled:
            LogInfo("RPC authentication cookie file generation is disabled.");
            break;
        }
    } else {
        LogInfo("Using rpcuser/rpcpassword authentication.");
        LogWarning("The use of rpcuser/rpcpassword is less secure, because credentials are configured in plain text. It is recommended that locally-run instances switch to cookie-based auth, or otherwise to use hashed rpcauth credentials. See share/rpcauth in the source directory for more information.");
        user = g_option_registry.GetStringOption("-rpcuser", "");
        password = rpc_password;
    }

    if (!user.empty() || !password.empty()) {
        std::array<std::byte, 16> salt_bytes;
        GetStrongRandBytes(salt_bytes);
        std::string salt{HexStr(salt_bytes)};
        std::string hash{PasswordHash(salt, password)};
        g_rpc_credentials.push_back({std::move(user), std::move(salt), std::move(hash)});
    }

    const std::vector<std::string> rpcauth{g_option_registry.GetOptionValues("-rpcauth")};
    if (!rpcauth.empty()) {
        LogInfo("Using rpcauth authentication.\n");
        for (const std::string& value : rpcauth) {
            const std::vector<std::string> fields{SplitString(value, ':')};
            const std::vector<std::string> salt_hash{SplitString(fields.back(), '$')};
            if (fields.size() != 2 || salt_hash.size() != 2) {
                LogWarning("Invalid -rpcauth argument.");
                return false;
            }
            g_rpc_credentials.push_back({fields[0], salt_hash[0], salt_hash[1]});
        }
    }

    const std::vector<std::string> whitelists{g_option_registry.GetOptionValues("-rpcwhitelist")};
    g_rpc_whitelist_for_all = g_option_registry.GetBoolOption("-rpcwhitelistdefault", !whitelists.empty());
    for (const std::string& value : whitelists) {
        const size_t colon{value.find(':')};
        const std::string whitelist_user{value.substr(0, colon)};
        const bool existed{g_rpc_user_whitelists.contains(whitelist_user)};
        std::set<std::string>& allowed{g_rpc_user_whitelists[whitelist_user]};
        if (colon == std::string::npos) continue;
        const std::vector<std::string> names{SplitString(std::string_view{value}.substr(colon + 1), ", ")};
        std::set<std::string> listed{names.begin(), names.end()};
        if (existed) std::erase_if(listed, [&](const std::string& name) { return !allowed.contains(name); });
        allowed = std::move(listed);
    }
    return true;
}

bool CheckRPCAuthorization(std::string_view header, std::string& user)
{
    if (header.size() <= 5 || !header.starts_with("Basic ")) return false;
    const std::optional<std::vector<uint8_t>> decoded{DecodeBase64(TrimStringView(header.substr(6), " \t\n\v\f\r"))};
    if (!decoded) return false;
    const std::string credential{decoded->begin(), decoded->end()};
    const size_t colon{credential.find(':')};
    if (colon == std::string::npos) return false;
    user = credential.substr(0, colon);
    const std::string_view password{std::string_view{credential}.substr(colon + 1)};
    for (const RPCCredential& stored : g_rpc_credentials) {
        if (!TimingSafeEqual(stored.user, user)) continue;
        if (TimingSafeEqual(stored.hash, PasswordHash(stored.salt, password))) {
            // The whitelists are keyed by the stored name, which the check proved equal.
            user = stored.user;
            return true;
        }
    }
    return false;
}

const std::set<std::string>* FindRPCWhitelist(const std::string& user)
{
    const auto it{g_rpc_user_whitelists.find(user)};
    return it == g_rpc_user_whitelists.end() ? nullptr : &it->second;
}

bool RPCWhitelistForAll() { return g_rpc_whitelist_for_all; }

void ResetRPCAuthenticationForTesting()
{
    g_rpc_credentials.clear();
    g_rpc_user_whitelists.clear();
    g_rpc_whitelist_for_all = false;
}
