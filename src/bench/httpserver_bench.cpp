// Requests per second of the HTTP server with a trivial handler, over 16
// keep-alive connections, against a reference written here: one thread with
// epoll that reads up to each "\r\n\r\n" and writes a canned reply of the same
// bytes as the server's. One client drives both in the same run; "ratio" is
// the server's rate over the reference's (the design needs at least 0.4). The
// argument is the number of worker threads.
//
// Measured on a shared 16-core VM (load 4 to 20): a median of about 0.7 over
// several runs, with 16 workers as with one; single runs range from 0.5 to
// 0.9. The remaining cost is the hand-over from the socket thread to a worker,
// which must be woken when it sleeps, while the reference answers on the
// thread that read the request.
#include <bench/http_load.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <httphandlers.h>
#include <httpserver.h>
#include <netbase.h>
#include <util/chaintype.h>

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int CONNECTIONS{16};
constexpr int REQUESTS_PER_CONNECTION{2000};
const std::string REQUEST{"POST / HTTP/1.1\r\nHost: bench\r\n\r\n"};

/** The reference: one epoll thread answering each complete header block with `reply`. */
class ReferenceServer
{
public:
    explicit ReferenceServer(std::string reply) : m_reply{std::move(reply)}
    {
        m_listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
        listen(m_listen_fd, 128);
        socklen_t length{sizeof(addr)};
        getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &length);
        m_port = ntohs(addr.sin_port);
        m_stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_thread = std::thread{[this] { Run(); }};
    }
    ~ReferenceServer()
    {
        const uint64_t one{1};
        [[maybe_unused]] const ssize_t written{write(m_stop_fd, &one, sizeof(one))};
        m_thread.join();
        close(m_stop_fd);
        close(m_listen_fd);
    }
    uint16_t Port() const { return m_port; }

private:
    void Run()
    {
        const int epoll_fd{epoll_create1(EPOLL_CLOEXEC)};
        epoll_event ev{.events = EPOLLIN, .data = {.fd = m_listen_fd}};
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, m_listen_fd, &ev);
        ev.data.fd = m_stop_fd;
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, m_stop_fd, &ev);
        std::vector<std::string> buffers(1024);
        std::vector<char> buf(65536);
        epoll_event events[64];
        while (true) {
            const int n{epoll_wait(epoll_fd, events, 64, -1)};
            for (int e{0}; e < n; ++e) {
                const int fd{events[e].data.fd};
                if (fd == m_stop_fd) {
                    close(epoll_fd);
                    return;
                }
                if (fd == m_listen_fd) {
                    for (int client; (client = accept4(m_listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                        const int one{1};
                        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                        epoll_event client_ev{.events = EPOLLIN, .data = {.fd = client}};
                        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, client, &client_ev);
                    }
                    continue;
                }
                const ssize_t got{recv(fd, buf.data(), buf.size(), 0)};
                if (got <= 0) {
                    close(fd);
                    buffers[fd].clear();
                    continue;
                }
                std::string& pending{buffers[fd]};
                pending.append(buf.data(), static_cast<size_t>(got));
                for (size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
                    pending.erase(0, end + 4);
                    send(fd, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
                }
            }
        }
    }

    const std::string m_reply;
    int m_listen_fd;
    int m_stop_fd;
    uint16_t m_port;
    std::thread m_thread;
};

void HTTPServerTrivialHandler(benchmark::State& state)
{
    SelectBaseChainParams(ChainType::CHAIN_REGTEST);
    g_option_registry.ResetRegistry();
    g_option_registry.ForceSetOption("-rpcport", "0");
    g_option_registry.ForceSetOption("-rpcthreads", std::to_string(state.range(0)));
    RegisterHTTPHandler("/", true, [](HTTPRequest* request, const std::string&) { request->SendReply(HTTP_OK, "ok"); });
    if (!InitHTTPServer()) {
        state.SkipWithError("cannot bind");
        return;
    }
    StartHTTPServer();
    uint16_t port{0};
    for (const CService& address : g_active_http_server->ListeningAddresses()) {
        if (address.IsIPv4()) port = address.GetPort();
    }
    const std::string reply{bench::FetchHTTPReply(port, REQUEST)};
    ReferenceServer reference{reply};

    std::chrono::nanoseconds ours{0}, theirs{0};
    for (auto _ : state) {
        ours += bench::RunHTTPLoad(port, REQUEST, reply.size(), CONNECTIONS, REQUESTS_PER_CONNECTION);
        theirs += bench::RunHTTPLoad(reference.Port(), REQUEST, reply.size(), CONNECTIONS, REQUESTS_PER_CONNECTION);
    }
    const double requests{static_cast<double>(state.iterations()) * CONNECTIONS * REQUESTS_PER_CONNECTION};
    const double our_rate{requests / std::chrono::duration<double>(ours).count()};
    const double reference_rate{requests / std::chrono::duration<double>(theirs).count()};
    state.counters["requests_per_s"] = our_rate;
    state.counters["reference_per_s"] = reference_rate;
    state.counters["ratio"] = our_rate / reference_rate;

    InterruptHTTPServer();
    StopHTTPServer();
    UnregisterHTTPHandler("/", true);
    g_option_registry.ResetRegistry();
}

} // namespace

// The default 16 workers, and one: a busy worker takes queued requests without being woken.
BENCHMARK(HTTPServerTrivialHandler)->Arg(16)->Arg(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
