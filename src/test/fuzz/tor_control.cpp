// The Tor control connection against arbitrary control-port bytes, and the
// reply-text helpers against arbitrary lines. Invariants: replies reach the
// waiting handlers in order, none holds more than 1000 lines; a parsed mapping
// only holds keys without "=" or space; the line split keeps every byte but
// the separating space.
#include <netbase.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/util/scripted_sock.h>
#include <torcontrol.h>
#include <util/check.h>
#include <util/threadinterrupt.h>

#include <deque>
#include <memory>
#include <string>

namespace {

/** A scripted control port; scripted sockets have no descriptor to make non-blocking. */
class ControlSock : public test::ScriptedSock
{
public:
    using ScriptedSock::ScriptedSock;
    bool SetNonBlocking() const override { return true; }
};

} // namespace

FUZZ_TARGET(tor_control_reply, .seeds = {std::string("\x05") + "250-A\r\n250 OK\r\n",
                                         std::string("\x01") + "650 X\n2x0 Y\n250 OK\n"})
{
    fuzz::DataProvider provider{buffer};
    const int commands{provider.ConsumeIntegralInRange(0, 8)};
    std::deque<std::string> chunks;
    while (provider.RemainingBytes() > 0) chunks.push_back(provider.ConsumeRandomLengthString(300));

    const SockFactory saved{g_socket_factory};
    g_socket_factory = [&chunks](int, int, int) -> std::unique_ptr<Sock> {
        return std::make_unique<ControlSock>(std::move(chunks), /*eof_at_end=*/true);
    };
    CThreadInterrupt interrupt;
    TorControlConnection conn{interrupt};
    const bool connected{conn.Connect("127.0.0.1:9051")};
    g_socket_factory = saved;
    Assert(connected);

    int answered{0};
    for (int i = 0; i < commands; ++i) {
        Assert(conn.Command("GETINFO x", [&answered, i](TorControlConnection&, const TorControlReply& reply) {
            Assert(answered++ == i);
            Assert(reply.lines.size() <= 1000);
            Assert(reply.code > -100 && reply.code < 1000);
            Assert(reply.code < 600);
        }));
    }
    for (int reads = 0; reads < 10000 && conn.WaitForData(std::chrono::milliseconds{0}); ++reads) {
        if (!conn.ReceiveAndProcess()) break;
    }
    Assert(answered <= commands);
}

FUZZ_TARGET(tor_reply_text, .seeds = {"AUTH METHODS=COOKIE,SAFECOOKIE COOKIEFILE=\"/a b/c\"", "A=\"\\101\\777\" B=x=y C",
                                      "ServiceID=x PrivateKey=ED25519-V3:abc"})
{
    const std::string_view text{fuzz::AsText(buffer)};
    const auto [type, args]{SplitReplyLine(text)};
    Assert(type.find(' ') == std::string::npos);
    Assert(type.size() + args.size() + (type.size() < text.size() ? 1 : 0) == text.size());
    for (const auto& [key, value] : ParseReplyMapping(text)) {
        Assert(key.find('=') == std::string::npos && key.find(' ') == std::string::npos);
    }
    (void)RedactReplyLine(text);
    (void)IsWellFormedOnionKey(text);
}
