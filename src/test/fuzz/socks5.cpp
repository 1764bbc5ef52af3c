// The SOCKS5 client against arbitrary proxy replies: the exchange ends with
// a result for any reply, and never sends more than its greeting, at most one
// authentication request and one CONNECT request.
#include <netbase.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/util/scripted_sock.h>
#include <util/check.h>

#include <deque>
#include <string>

FUZZ_TARGET(socks5, .seeds = {std::string("\x00\x02\x05\x00\x0a\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 15),
                              std::string("\x01\x02\x05\x02\x02\x01\x00\x05\x05\x00\x00\x03\x00\x00\x01", 15)})
{
    fuzz::DataProvider provider{buffer};
    const bool with_auth{provider.ConsumeBool()};
    const ProxyCredentials auth{.username = provider.ConsumeRandomLengthString(300), .password = "p"};
    std::deque<std::string> chunks;
    while (provider.RemainingBytes() > 0) chunks.push_back(provider.ConsumeRandomLengthString(32));
    // The peer always closes in the end, so no read waits out its timeout.
    const test::ScriptedSock sock{std::move(chunks), /*eof_at_end=*/true};
    const std::string dest{"peer.example"};
    (void)Socks5(dest, 8333, with_auth ? &auth : nullptr, sock);
    const std::string sent{sock.Sent()};
    const size_t greeting{with_auth ? 4u : 3u};
    const size_t auth_request{with_auth && auth.username.size() <= 255 ? 3 + auth.username.size() + auth.password.size() : 0};
    Assert(sent.size() >= greeting);
    Assert(sent.size() <= greeting + auth_request + 5 + dest.size() + 2);
}
