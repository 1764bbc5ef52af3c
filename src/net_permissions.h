// Permissions an operator grants to peers: to every peer accepted on a
// `-whitebind` endpoint and to every peer whose address lies in a
// `-whitelist` network. Some flags span two bits so that granting them also
// grants another (noban implies download, forcerelay implies relay).
//
// A `-whitelist` entry written without a permission list carries
// ImpliedDefaults, which the connection manager replaces by noban, download,
// mempool and (by default) relay: broader than an operator may expect, since
// noban peers are never discouraged or evicted and are accepted while banned.
//
// Thread-safety: plain values and pure functions.
#ifndef QUENTA_NET_PERMISSIONS_H
#define QUENTA_NET_PERMISSIONS_H

#include <netaddress.h>
#include <util/translation.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class NetPermissionFlags : uint32_t {
    None = 0,
    /** May load Bloom filters and ask for filtered blocks and transactions. */
    BloomFilter = (1U << 1),
    /** Relays even in blocks-only mode, without the per-peer announcement cap. */
    Relay = (1U << 3),
    /** Relays transactions already in the mempool again; implies Relay. */
    ForceRelay = (1U << 2) | Relay,
    /** May ask for the mempool's contents. */
    Mempool = (1U << 5),
    /** Served headers and historical blocks even in initial download or past the upload target. */
    Download = (1U << 6),
    /** Never discouraged or disconnected for misbehaviour; implies Download. */
    NoBan = (1U << 4) | Download,
    /** Address requests bypass the per-requestor cache and the rate limit. */
    Addr = (1U << 7),
    /** Set for an entry without a permission list; replaced before a peer is created. */
    ImpliedDefaults = (1U << 31),
    All = BloomFilter | ForceRelay | Relay | NoBan | Mempool | Download | Addr,
};

/** Whether every bit of `f` is set in `flags`. */
constexpr bool NetPermissionsHas(NetPermissionFlags flags, NetPermissionFlags f)
{
    return (uint32_t(flags) & uint32_t(f)) == uint32_t(f);
}
constexpr void NetPermissionsAdd(NetPermissionFlags& flags, NetPermissionFlags f)
{
    flags = NetPermissionFlags(uint32_t(flags) | uint32_t(f));
}
constexpr void NetPermissionsClear(NetPermissionFlags& flags, NetPermissionFlags f)
{
    flags = NetPermissionFlags(uint32_t(flags) & ~uint32_t(f));
}

/**
 * A bit set of connection directions. For a `-whitelist` entry Out means
 * manual outbound connections only; in peer counts it means every
 * non-inbound connection.
 */
enum class PeerDirection : int {
    None = 0,
    In = (1 << 0),
    Out = (1 << 1),
    Both = In | Out,
};

/** One help text per permission, in the order the option help lists them. */
inline constexpr std::array<std::string_view, 7> PermissionHelpTexts{
    "bloomfilter (allow requesting BIP37 filtered blocks and transactions)",
    "noban (do not ban for misbehavior; implies download)",
    "forcerelay (relay transactions that are already in the mempool; implies relay)",
    "relay (relay even in -blocksonly mode, and unlimited transaction announcements)",
    "mempool (allow requesting BIP35 mempool contents)",
    "download (allow getheaders during IBD, no disconnect after maxuploadtarget limit)",
    "addr (responses to GETADDR avoid hitting the cache and contain random records with the most up-to-date info)",
};

/** The names of the flags present, in the fixed order bloomfilter, noban, forcerelay, relay, mempool, download, addr. */
std::vector<std::string> NetPermissionsToStrings(NetPermissionFlags flags);

/**
 * Splits "permissions@address" into the permission set, the direction (when
 * `direction` is given: the `-whitelist` form) and the position where the
 * address part starts. Without "@" the flags are ImpliedDefaults. False with
 * `error` set for an unknown keyword, "out" without a direction output, or a
 * direction without permissions; `flags` and `direction` are then unchanged.
 */
bool ParsePermissionPrefix(const std::string& text, NetPermissionFlags& flags, PeerDirection* direction,
                           size_t& offset, bilingual_str& error);

/** One parsed `-whitebind` value: a numeric endpoint with a port and its permissions. */
struct WhitebindEntry {
    NetPermissionFlags m_permissions{NetPermissionFlags::None};
    CService m_bind_addr;

    static bool Parse(const std::string& text, WhitebindEntry& entry, bilingual_str& error);
};

/** One parsed `-whitelist` value: a network and its permissions. */
struct WhitelistEntry {
    NetPermissionFlags m_permissions{NetPermissionFlags::None};
    CSubNet m_range;

    static bool Parse(const std::string& text, WhitelistEntry& entry, PeerDirection& direction, bilingual_str& error);
};

#endif // QUENTA_NET_PERMISSIONS_H
