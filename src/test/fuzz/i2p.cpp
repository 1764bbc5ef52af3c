// The I2P session against arbitrary bridge replies: reply lines split into
// keys whose first occurrence wins, I2P base64 that decodes only when it
// encodes back to the same text, and sessions whose connects and accepts
// end with a result (never an exception) whatever the bridge says.
#include <i2p.h>
#include <netbase.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/util/scripted_sock.h>
#include <util/check.h>

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

/** A scripted bridge connection; scripted sockets have no descriptor to make non-blocking. */
class BridgeSock : public test::ScriptedSock
{
public:
    using ScriptedSock::ScriptedSock;
    bool SetNonBlocking() const override { return true; }
};

} // namespace

FUZZ_TARGET(sam_reply, .seeds = {"HELLO REPLY RESULT=OK VERSION=3.1", "A=1 A=2  B C=x=y", "STREAM STATUS RESULT=I2P_ERROR"})
{
    const std::string line{fuzz::AsText(buffer)};
    const auto reply{i2p::sam::ParseReply(line, i2p::sam::MaskRequest(line))};
    Assert(reply.full == line);
    Assert(!reply.request.starts_with("SESSION CREATE") || reply.request == "SESSION CREATE ...");
    for (const auto& [key, value] : reply.keys) {
        Assert(key.find(' ') == std::string::npos && key.find('=') == std::string::npos);
        try {
            Assert(reply.Value(key) == *value);
        } catch (const std::runtime_error&) {
            Assert(!value.has_value());
        }
    }
    // The first occurrence of a key wins.
    const size_t space{line.find(' ')};
    const std::string first{line.substr(0, space)};
    const size_t eq{first.find('=')};
    if (eq != std::string::npos) Assert(reply.Value(first.substr(0, eq)) == first.substr(eq + 1));
}

FUZZ_TARGET(i2p_base64, .seeds = {"-~~~", "AAAA", "+AAA", "AA=="})
{
    const std::string text{fuzz::AsText(buffer)};
    Assert(i2p::I2PBase64Swap(i2p::I2PBase64Swap(text)) == text);
    try {
        const auto decoded{i2p::I2PBase64Decode(text)};
        Assert(i2p::I2PBase64Encode(decoded) == text);
        const CNetAddr address{i2p::I2PDestinationToAddress(decoded)};
        Assert(address.IsI2P() && address.ToAddrString().size() == 60);
    } catch (const std::runtime_error& e) {
        // Never the text itself: it may be a key.
        Assert(std::string{e.what()} == strprintf("Cannot decode Base64 (%u characters)", text.size()));
    }
}

FUZZ_TARGET(i2p_session, .seeds = {std::string("\x01HELLO REPLY RESULT=OK\nSESSION STATUS RESULT=OK DESTINATION=AAAA\n")})
{
    fuzz::DataProvider provider{buffer};
    const bool accept{provider.ConsumeBool()};
    std::deque<std::string> scripts;
    while (provider.RemainingBytes() > 0 && scripts.size() < 4) scripts.push_back(provider.ConsumeRandomLengthString(2000));

    const SockFactory previous{g_socket_factory};
    g_socket_factory = [&](int, int, int) -> std::unique_ptr<Sock> {
        if (scripts.empty()) return nullptr;
        // Each line of the script is one chunk; the bridge closes at the end.
        std::deque<std::string> chunks{scripts.front()};
        scripts.pop_front();
        return std::make_unique<BridgeSock>(std::move(chunks), /*eof_at_end=*/true);
    };
    {
        auto interrupt{std::make_shared<CThreadInterrupt>()};
        i2p::sam::Session session{Proxy{CService{CNetAddr{in_addr{htonl(INADDR_LOOPBACK)}}, 7656}}, interrupt};
        i2p::Connection conn;
        if (accept) {
            if (session.Listen(conn)) {
                Assert(conn.sock && conn.local_addr.IsI2P() && conn.local_addr.GetPort() == 0);
                if (session.Accept(conn)) Assert(conn.peer_addr.IsI2P() && conn.peer_addr.GetPort() == 0);
            }
        } else {
            CNetAddr peer;
            Assert(peer.SetFromSpecialName("ukeu3k5oycgaauneqgtnvselmt4yemvoilkln7jpvamvfx7dnkdq.b32.i2p"));
            bool proxy_error{false};
            if (session.Connect(CService{peer, 0}, conn, proxy_error)) Assert(conn.sock && conn.local_addr.IsI2P());
        }
    }
    g_socket_factory = previous;
}
