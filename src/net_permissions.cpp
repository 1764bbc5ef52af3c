#include <net_permissions.h>

#include <common/messages.h>
#include <netbase.h>
#include <tinyformat.h>

#include <optional>

std::vector<std::string> NetPermissionsToStrings(NetPermissionFlags flags)
{
    static constexpr std::pair<NetPermissionFlags, const char*> NAMES[]{
        {NetPermissionFlags::BloomFilter, "bloomfilter"},
        {NetPermissionFlags::NoBan, "noban"},
        {NetPermissionFlags::ForceRelay, "forcerelay"},
        {NetPermissionFlags::Relay, "relay"},
        {NetPermissionFlags::Mempool, "mempool"},
        {NetPermissionFlags::Download, "download"},
        {NetPermissionFlags::Addr, "addr"},
    };
    std::vector<std::string> names;
    for (const auto& [flag, name] : NAMES) {
        if (NetPermissionsHas(flags, flag)) names.emplace_back(name);
    }
    return names;
}

bool ParsePermissionPrefix(const std::string& text, NetPermissionFlags& flags, PeerDirection* direction,
                           size_t& offset, bilingual_str& error)
{
    NetPermissionFlags parsed{NetPermissionFlags::None};
    int parsed_direction{int(PeerDirection::None)};
    const size_t at{text.find('@')};
    if (at == std::string::npos) {
        parsed = NetPermissionFlags::ImpliedDefaults;
        offset = 0;
    } else {
        const std::string list{text.substr(0, at)};
        size_t pos{0};
        while (pos < list.size()) {
            const size_t comma{list.find(',', pos)};
            const std::string token{list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)};
            pos += token.size() + (comma == std::string::npos ? 0 : 1);
            if (token == "bloomfilter" || token == "bloom") {
                NetPermissionsAdd(parsed, NetPermissionFlags::BloomFilter);
            } else if (token == "noban") {
                NetPermissionsAdd(parsed, NetPermissionFlags::NoBan);
            } else if (token == "forcerelay") {
                NetPermissionsAdd(parsed, NetPermissionFlags::ForceRelay);
            } else if (token == "mempool") {
                NetPermissionsAdd(parsed, NetPermissionFlags::Mempool);
            } else if (token == "download") {
                NetPermissionsAdd(parsed, NetPermissionFlags::Download);
            } else if (token == "all") {
                NetPermissionsAdd(parsed, NetPermissionFlags::All);
            } else if (token == "relay") {
                NetPermissionsAdd(parsed, NetPermissionFlags::Relay);
            } else if (token == "addr") {
                NetPermissionsAdd(parsed, NetPermissionFlags::Addr);
            } else if (token == "in") {
                parsed_direction |= int(PeerDirection::In);
            } else if (token == "out") {
                if (direction == nullptr) {
                    error = _("whitebind may only be used for incoming connections (\"out\" was passed)");
                    return false;
                }
                parsed_direction |= int(PeerDirection::Out);
            } else if (!token.empty()) {
                error = tinyformat::FormatTranslated("Invalid P2P permission: '%s'", token);
                return false;
            }
        }
        offset = pos + 1;
    }

    if (parsed_direction == int(PeerDirection::None)) {
        parsed_direction = int(PeerDirection::In);
    } else if (parsed == NetPermissionFlags::None) {
        error = tinyformat::FormatTranslated("Only direction was set, no permissions: '%s'", text);
        return false;
    }
    flags = parsed;
    if (direction) *direction = PeerDirection(parsed_direction);
    error = Untranslated("");
    return true;
}

bool WhitebindEntry::Parse(const std::string& text, WhitebindEntry& entry, bilingual_str& error)
{
    NetPermissionFlags flags;
    size_t offset;
    if (!ParsePermissionPrefix(text, flags, /*direction=*/nullptr, offset, error)) return false;

    const std::string rest{text.substr(offset)};
    const std::optional<CService> endpoint{LookupService(rest, /*port_default=*/0, /*allow_lookup=*/false)};
    if (!endpoint) {
        error = ResolveErrorMessage("whitebind", rest);
        return false;
    }
    if (endpoint->GetPort() == 0) {
        error = tinyformat::FormatTranslated("Need to specify a port with -whitebind: '%s'", rest);
        return false;
    }
    entry.m_permissions = flags;
    entry.m_bind_addr = *endpoint;
    error = Untranslated("");
    return true;
}

bool WhitelistEntry::Parse(const std::string& text, WhitelistEntry& entry, PeerDirection& direction, bilingual_str& error)
{
    NetPermissionFlags flags;
    size_t offset;
    PeerDirection parsed_direction;
    if (!ParsePermissionPrefix(text, flags, &parsed_direction, offset, error)) return false;

    const std::string rest{text.substr(offset)};
    const CSubNet range{ParseSubNet(rest)};
    if (!range.IsValid()) {
        error = tinyformat::FormatTranslated("Invalid netmask specified in -whitelist: '%s'", rest);
        return false;
    }
    entry.m_permissions = flags;
    entry.m_range = range;
    direction = parsed_direction;
    error = Untranslated("");
    return true;
}
