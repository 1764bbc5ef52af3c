#include <init/bind_checks.h>

#include <set>

std::optional<CService> FindDuplicateBinding(std::span<const CService> white_binds, std::span<const CService> binds,
                                             std::span<const CService> onion_binds)
{
    std::set<CService> seen;
    for (const auto list : {white_binds, binds, onion_binds}) {
        for (const CService& endpoint : list) {
            if (!seen.insert(endpoint).second) return endpoint;
        }
    }
    return std::nullopt;
}

bilingual_str BadPortWarningText(const std::string& option, uint16_t port)
{
    return tfm::FormatTranslated("%s request to listen on port %u. This port is considered \"bad\" and thus it is unlikely "
                                 "that any peer will connect to it. See doc/p2p-bad-ports.md for details and a full list.",
                                 option, port);
}
