// Ping and pong between two in-process nodes over a loopback TCP connection,
// through both nodes' socket steps, transports and peer managers, against a
// raw two-thread ping-pong of frames of the same size over another loopback
// TCP connection. Message handling is serialized process-wide by the
// handler lock, so the benchmark thread runs both nodes' loop turns itself.
// "vs_reference" must stay at 0.25 or more; "p50_us" and "p99_us" give the
// round-trip latency of ours.
#include <bench/compare.h>
#include <test/util/peer_manager.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

namespace {

/** Bytes of a framed ping or pong: 24 of header and the 8-byte nonce. */
constexpr size_t FRAME_SIZE{32};

/** Both ends of a TCP connection over 127.0.0.1, without Nagle's delay; -1s on failure. */
std::pair<int, int> LoopbackConnection()
{
    const int listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len{sizeof(addr)};
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return {-1, -1};
    }
    const int client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return {-1, -1};
    const int server{::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)};
    ::close(listener);
    const int one{1};
    for (const int fd : {client, server}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return {client, server};
}

uint64_t PongBytesReceived(CNode& node) EXCLUSIVE_LOCKS_REQUIRED(!node.m_recv_mutex)
{
    LOCK(node.m_recv_mutex);
    const auto it{node.mapRecvBytesPerMsgType.find("pong")};
    return it == node.mapRecvBytesPerMsgType.end() ? 0 : it->second;
}

/** Reads or writes exactly FRAME_SIZE bytes on a blocking socket. */
bool Exchange(int fd, bool write)
{
    std::array<char, FRAME_SIZE> buf{};
    size_t done{0};
    while (done < buf.size()) {
        const ssize_t n{write ? ::send(fd, buf.data() + done, buf.size() - done, MSG_NOSIGNAL)
                              : ::recv(fd, buf.data() + done, buf.size() - done, 0)};
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

void PingPongTwoNodes(benchmark::State& state)
{
    test::PeerManagerHarness a, b;
    const auto [a_fd, b_fd]{LoopbackConnection()};
    if (a_fd < 0) {
        state.SkipWithError("no loopback connection");
        return;
    }
    for (const int fd : {a_fd, b_fd}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    CNode* a_node{ConnmanTestAccess::AddPeer(a.connman(), std::make_shared<Sock>(a_fd), ConnectionType::MANUAL,
                                             test::PeerManagerHarness::Loopback())};
    CNode* b_node{ConnmanTestAccess::AddPeer(b.connman(), std::make_shared<Sock>(b_fd), ConnectionType::INBOUND,
                                             test::PeerManagerHarness::Loopback())};
    const auto turn_both{[&] {
        ConnmanTestAccess::ImmediateSocketTurn(a.connman());
        a.Turn(*a_node);
        ConnmanTestAccess::ImmediateSocketTurn(b.connman());
        b.Turn(*b_node);
    }};
    const PeerRef a_peer{PeerManagerTestAccess::GetPeer(a.peerman(), a_node->GetId())};
    // The handshake, then the first automatic ping and its pong.
    for (int i = 0; i < 100000 && (!a_node->m_handshake_complete || !b_node->m_handshake_complete ||
                                   a_peer->m_ping_nonce != 0 || PongBytesReceived(*a_node) == 0);
         ++i) {
        turn_both();
    }
    if (!a_node->m_handshake_complete || a_peer->m_ping_nonce != 0) {
        state.SkipWithError("no handshake");
        return;
    }

    std::vector<double> latencies_us;
    const auto ours{[&] {
        const auto start{std::chrono::steady_clock::now()};
        a.peerman().RequestPingAll();
        do {
            turn_both();
        } while (a_peer->m_ping_requested || a_peer->m_ping_nonce != 0);
        latencies_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }};

    const auto [x, y]{LoopbackConnection()};
    if (x < 0) {
        state.SkipWithError("no loopback connection");
        return;
    }
    std::thread echo{[fd = y] {
        while (Exchange(fd, /*write=*/false) && Exchange(fd, /*write=*/true)) {
        }
    }};
    const auto reference{[fd = x] {
        if (!Exchange(fd, /*write=*/true) || !Exchange(fd, /*write=*/false)) std::abort();
    }};
    bench::CompareRounds(state, ours, reference);
    ::shutdown(x, SHUT_RDWR);
    echo.join();
    ::close(x);
    ::close(y);

    std::sort(latencies_us.begin(), latencies_us.end());
    if (!latencies_us.empty()) {
        state.counters["p50_us"] = latencies_us[latencies_us.size() / 2];
        state.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
    }
}

} // namespace

BENCHMARK(PingPongTwoNodes)->Iterations(21)->Unit(benchmark::kMillisecond);
