// Onion and I2P names from arbitrary text: a name is either refused with the
// address untouched or gives an address whose own text parses back to it.
#include <netaddress.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>

#include <string>

FUZZ_TARGET(onion_i2p_name, .seeds = {"pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion",
                                    "ukeu3k5oycgaauneqgtnvselmt4yemvoilkln7jpvamvfx7dnkdq.b32.i2p", "x.onion"})
{
    const std::string name{fuzz::AsText(buffer)};
    CNetAddr addr;
    if (!addr.SetFromSpecialName(name)) {
        Assert(addr == CNetAddr{});
        return;
    }
    Assert(addr.IsOnion() || addr.IsI2P());
    CNetAddr again;
    Assert(again.SetFromSpecialName(addr.ToAddrString()));
    Assert(again == addr);
}
