#include <util/sock.h>

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace {

/** Waiting on `n` idle socketpair ends with WaitMultiple against raw poll() on the same
 *  descriptors; "ratio" is WaitMultiple's rate over poll's (the design needs at least 0.5). */
void SockWaitMultipleIdle(benchmark::State& state)
{
    const auto n{static_cast<size_t>(state.range(0))};
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 2 * n + 64) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2 * n + 64);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<std::shared_ptr<const Sock>> ours, theirs;
    std::vector<pollfd> pfds;
    for (size_t i{0}; i < n; ++i) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
            state.SkipWithError("not enough descriptors");
            return;
        }
        ours.push_back(std::make_shared<const Sock>(fds[0]));
        theirs.push_back(std::make_shared<const Sock>(fds[1]));
        pfds.push_back(pollfd{.fd = fds[0], .events = POLLIN, .revents = 0});
    }
    Sock::EventsPerSock events;
    for (const auto& sock : ours) events.emplace(sock, Sock::Events{Sock::RECV});

    std::chrono::nanoseconds wait_time{0}, poll_time{0};
    for (auto _ : state) {
        const auto t0{std::chrono::steady_clock::now()};
        benchmark::DoNotOptimize(ours.front()->WaitMultiple(std::chrono::milliseconds{0}, events));
        const auto t1{std::chrono::steady_clock::now()};
        benchmark::DoNotOptimize(poll(pfds.data(), pfds.size(), 0));
        const auto t2{std::chrono::steady_clock::now()};
        wait_time += t1 - t0;
        poll_time += t2 - t1;
    }
    state.counters["ratio"] = static_cast<double>(poll_time.count()) / static_cast<double>(wait_time.count());
}

} // namespace

BENCHMARK(SockWaitMultipleIdle)->Arg(125)->Arg(1000)->Unit(benchmark::kMicrosecond);
