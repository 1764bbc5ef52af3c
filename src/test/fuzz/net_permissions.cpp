// Permission option texts: the parsers never write on failure, grant only
// known bits, and a granted set spelled out by its names parses back to itself.
#include <net_permissions.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>
#include <util/string.h>

#include <string>

FUZZ_TARGET(net_permissions, .seeds = {"noban,in,out@1.2.3.4/24", "bloom,relay@[::1]:8333", "@10.0.0.1", "all@x"})
{
    const std::string text{fuzz::AsText(buffer)};
    constexpr uint32_t ALLOWED{uint32_t(NetPermissionFlags::All) | uint32_t(NetPermissionFlags::ImpliedDefaults)};

    NetPermissionFlags flags{NetPermissionFlags::Addr};
    PeerDirection direction{PeerDirection::Both};
    size_t offset{0};
    bilingual_str error;
    if (ParsePermissionPrefix(text, flags, &direction, offset, error)) {
        Assert(error.original.empty());
        Assert((uint32_t(flags) & ~ALLOWED) == 0);
        Assert(direction != PeerDirection::None);
        Assert(offset <= text.size());
        if (flags != NetPermissionFlags::ImpliedDefaults && flags != NetPermissionFlags::None) {
            NetPermissionFlags again{NetPermissionFlags::None};
            size_t again_offset;
            const std::string spelled{JoinStrings(NetPermissionsToStrings(flags), ",") + "@"};
            Assert(ParsePermissionPrefix(spelled, again, nullptr, again_offset, error));
            Assert(again == flags);
        }
    } else {
        Assert(!error.original.empty());
        Assert(flags == NetPermissionFlags::Addr && direction == PeerDirection::Both);
    }

    WhitelistEntry list_entry;
    PeerDirection list_direction{PeerDirection::None};
    if (WhitelistEntry::Parse(text, list_entry, list_direction, error)) Assert(list_entry.m_range.IsValid());
    WhitebindEntry bind_entry;
    if (WhitebindEntry::Parse(text, bind_entry, error)) Assert(bind_entry.m_bind_addr.GetPort() != 0);
}
