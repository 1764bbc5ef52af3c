// The socket loop against raw socket calls on the same kind of socketpair:
// one idle turn over many peers against poll() of the same descriptors, and
// 1 MB messages through PushMessage, the "net" thread and the message
// handler against a plain send/recv copy of the same bytes.
#include <bench/compare.h>
#include <crypto/sha256.h>
#include <net.h>
#include <test/util/connman.h>

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <vector>

namespace {

bool RaiseDescriptorLimit(size_t needed)
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= needed) return true;
    if (limit.rlim_max < needed) return false;
    limit.rlim_cur = needed;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

/**
 * One "net" turn over idle peers (wait set, a wait that returns at once, the
 * per-peer step) against poll() on the same descriptors. "vs_reference" must
 * stay at 0.5 or more, and "ours_ns_per_call" grow linearly with the peers.
 */
void NetTurnIdlePeers(benchmark::State& state)
{
    const auto peers{size_t(state.range(0))};
    if (!RaiseDescriptorLimit(2 * peers + 64)) {
        state.SkipWithError("not enough descriptors");
        return;
    }
    TestConnman test;
    std::vector<std::shared_ptr<Sock>> theirs;
    std::vector<pollfd> pfds;
    for (size_t i{0}; i < peers; ++i) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
            state.SkipWithError("socketpair failed");
            return;
        }
        ConnmanTestAccess::AddPeer(test.connman(), std::make_shared<Sock>(fds[0]));
        theirs.push_back(std::make_shared<Sock>(fds[1]));
        pfds.push_back(pollfd{.fd = fds[0], .events = POLLIN, .revents = 0});
    }
    const auto turn{[&] { ConnmanTestAccess::ImmediateSocketTurn(test.connman()); }};
    const auto raw_poll{[&] { benchmark::DoNotOptimize(poll(pfds.data(), pfds.size(), 0)); }};
    bench::CompareRounds(state, turn, raw_poll);
    state.counters["ours_ns_per_peer"] = state.counters["ours_ns_per_call"] / double(peers);
}

/**
 * 1 MB messages from one peer to another through the running loops, against
 * copying the same framed bytes through a socketpair with send/recv from one
 * thread. "vs_reference" must stay at 0.5 or more.
 */
void NetLoopMegabyteMessages(benchmark::State& state)
{
    constexpr size_t PAYLOAD{1'000'000};
    // The hash implementation the node picks at start.
    SHA256AutoDetect();
    TestConnman test;
    test.events().KeepPayloads(false);
    auto [a_sock, b_sock]{SockPair()};
    CNode* a{ConnmanTestAccess::AddPeer(test.connman(), a_sock, ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode* b{ConnmanTestAccess::AddPeer(test.connman(), b_sock)};
    test.Start();
    size_t pushed{0};
    const std::vector<unsigned char> payload(PAYLOAD, 0x42);
    const auto through_loops{[&] {
        CSerializedNetMsg msg;
        msg.msg_type = "block";
        msg.payload = payload;
        test.connman().PushMessage(a, std::move(msg));
        ++pushed;
        if (test.events().WaitForCount(b->GetId(), pushed, std::chrono::seconds{60}) < pushed) std::abort();
    }};

    auto [x, y]{SockPair()};
    std::vector<unsigned char> out(PAYLOAD + 24, 0x42), in(65536);
    const auto raw_copy{[&] {
        size_t sent{0}, received{0};
        while (received < out.size()) {
            if (sent < out.size()) {
                const ssize_t n{x->Send(out.data() + sent, out.size() - sent, 0)};
                if (n > 0) sent += size_t(n);
            }
            const ssize_t n{y->Recv(in.data(), in.size(), 0)};
            if (n > 0) received += size_t(n);
        }
    }};
    bench::CompareRounds(state, through_loops, raw_copy, int64_t(PAYLOAD + 24));
}

} // namespace

BENCHMARK(NetTurnIdlePeers)->Arg(125)->Arg(500)->Arg(1000)->Iterations(21)->Unit(benchmark::kMillisecond);
BENCHMARK(NetLoopMegabyteMessages)->Iterations(21)->Unit(benchmark::kMillisecond);
