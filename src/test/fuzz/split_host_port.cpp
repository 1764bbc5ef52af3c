// SplitHostPort on any text: the outcome does not depend on the port passed
// in; a port is taken only from the end of the text and is then never
// reported valid as 0; the host is part of the text; and a host and port
// joined back together split into the same pair.
#include <test/fuzz/fuzz.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <cstdint>
#include <string>

namespace {

struct Split {
    bool valid;
    uint16_t port;
    std::string host;
};

Split Run(std::string_view text, uint16_t initial_port)
{
    Split out{false, initial_port, {}};
    out.valid = SplitHostPort(text, out.port, out.host);
    return out;
}

} // namespace

FUZZ_TARGET(split_host_port, .seeds = {"example.com", "example.com:8333", "[::1]:18444", "::1", "[::1]", "1.2.3.4:0",
                                       "host:65536", "host:-1", "[a]:b:1", ":", "[]:1", "[[x]]:5"})
{
    const std::string_view text{fuzz::AsText(buffer)};
    const Split a{Run(text, 0)};
    const Split b{Run(text, 54321)};
    Assert(a.valid == b.valid && a.host == b.host);
    const bool port_taken{a.port != 0 || b.port != 54321};
    if (port_taken) {
        Assert(a.port == b.port);
        Assert(text.ends_with(":" + std::to_string(a.port)) || text.ends_with("0" + std::to_string(a.port)));
        Assert(a.valid == (a.port != 0));
    }
    Assert(text.find(a.host) != std::string_view::npos);
    if (text.find(':') == std::string_view::npos) {
        Assert(a.valid && !port_taken);
        Assert(a.host == text || ("[" + a.host + "]") == text);
    }

    if (a.valid && port_taken && a.host.find_first_of("[]") == std::string::npos) {
        const std::string joined{a.host.find(':') == std::string::npos ? a.host + ":" + std::to_string(a.port)
                                                                       : "[" + a.host + "]:" + std::to_string(a.port)};
        const Split again{Run(joined, 0)};
        Assert(again.valid && again.port == a.port && again.host == a.host);
    }
}
