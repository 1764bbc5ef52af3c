// Inbound admission and shutdown of the connection manager: accepting on a
// full inbound set, where every newcomer evicts a peer, against a bare
// accept4/close loop on one listener; and the time from InterruptThreads to
// the joined threads against a bare thread woken from an interruptible sleep.
#include <bench/compare.h>
#include <net.h>
#include <test/util/connman.h>
#include <util/thread.h>

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

/** Connects to 127.0.0.1:port; the close sends a reset, so no TIME_WAIT piles up over a long run. */
int ConnectLoopback(uint16_t port)
{
    const int fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (fd < 0) std::abort();
    const linger reset{.l_onoff = 1, .l_linger = 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) std::abort();
    return fd;
}

/**
 * One connection into a full inbound set of 30: the admission evicts a peer
 * and the disconnection pass deletes it. The reference connects, accepts with
 * accept4 and closes. "vs_reference" must stay at 0.3 or more.
 */
void AcceptWithEviction(benchmark::State& state)
{
    CConnman::Options options{.max_automatic_connections = 41, .send_buffer_max = 1'000'000, .recv_flood_size = 5'000'000};
    TestConnman test{options};
    if (!ConnmanTestAccess::BindListenPort(test.connman(), CService{in_addr{htonl(INADDR_LOOPBACK)}, 0})) {
        state.SkipWithError("cannot listen on 127.0.0.1");
        return;
    }
    const auto& listener{ConnmanTestAccess::ListenSockets(test.connman()).front()};
    const uint16_t port{GetBindAddress(*listener.sock).GetPort()};
    Sock::EventsPerSock ready;
    ready.emplace(listener.sock, Sock::Events{Sock::RECV}).first->second.occurred = Sock::RECV;
    const auto admit{[&] {
        const int client{ConnectLoopback(port)};
        ConnmanTestAccess::AcceptOnReadyListeners(test.connman(), ready);
        close(client);
        ConnmanTestAccess::DisconnectNodes(test.connman());
    }};
    for (int i{0}; i < 30; ++i) admit();
    if (ConnmanTestAccess::PeerCount(test.connman()) != 30) {
        state.SkipWithError("the inbound set did not fill");
        return;
    }

    const int bare{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len{sizeof(any)};
    if (bind(bare, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0 || listen(bare, SOMAXCONN) != 0 ||
        getsockname(bare, reinterpret_cast<sockaddr*>(&any), &len) != 0) {
        state.SkipWithError("cannot listen for the reference");
        return;
    }
    const uint16_t bare_port{ntohs(any.sin_port)};
    const auto bare_accept{[&] {
        const int client{ConnectLoopback(bare_port)};
        const int accepted{accept4(bare, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)};
        if (accepted < 0) std::abort();
        close(accepted);
        close(client);
    }};
    bench::CompareRounds(state, admit, bare_accept);
    state.counters["ours_accepts_per_second"] = 1e9 / state.counters["ours_ns_per_call"];
    close(bare);
    if (ConnmanTestAccess::PeerCount(test.connman()) != 30) state.SkipWithError("the inbound set changed size");
}

/**
 * Interrupt to joined threads of a started manager ("net", "opencon" on a
 * refused -connect destination, "msghand"), against a bare thread in an
 * interruptible sleep. Reports both medians; "vs_reference" is the
 * reference's latency over ours.
 */
void InterruptToJoin(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    std::vector<double> ours_ms, reference_ms;
    for (auto _ : state) {
        {
            CConnman::Options options{.send_buffer_max = 1'000'000, .recv_flood_size = 5'000'000};
            options.use_addrman_outgoing = false;
            // Port 1 on loopback refuses at once.
            options.specified_outgoing = {"127.0.0.1:1"};
            TestConnman test{options};
            test.Start();
            std::this_thread::sleep_for(std::chrono::milliseconds{20});
            const auto start{Clock::now()};
            test.connman().InterruptThreads();
            test.connman().JoinThreads();
            ours_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        {
            CThreadInterrupt interrupt;
            std::thread sleeper{&util::TraceThread, "benchsleep", [&] { (void)interrupt.SleepFor(std::chrono::hours{1}); }};
            std::this_thread::sleep_for(std::chrono::milliseconds{20});
            const auto start{Clock::now()};
            interrupt.Interrupt();
            sleeper.join();
            reference_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    std::sort(ours_ms.begin(), ours_ms.end());
    std::sort(reference_ms.begin(), reference_ms.end());
    const double ours{ours_ms[ours_ms.size() / 2]};
    const double reference{reference_ms[reference_ms.size() / 2]};
    state.counters["ours_median_ms"] = ours;
    state.counters["ours_max_ms"] = ours_ms.back();
    state.counters["reference_median_ms"] = reference;
    state.counters["vs_reference"] = reference / ours;
}

} // namespace

BENCHMARK(AcceptWithEviction)->Iterations(21)->Unit(benchmark::kMillisecond);
BENCHMARK(InterruptToJoin)->Iterations(21)->Unit(benchmark::kMillisecond);
