#include <util/sock.h>

#include <test/util/log_capture.h>
#include <test/util/scripted_sock.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

/** Two connected non-blocking stream sockets. */
struct SocketPair {
    SocketPair()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        our_fd = fds[0];
        their_fd = fds[1];
        ours = std::make_unique<Sock>(our_fd);
        theirs = std::make_unique<Sock>(their_fd);
    }
    void Write(const std::string& data) const
    {
        ASSERT_EQ(send(their_fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
    }
    SOCKET our_fd, their_fd;
    std::unique_ptr<Sock> ours, theirs;
};

bool IsOpen(SOCKET fd) { return fcntl(fd, F_GETFD) != -1; }

/** Records the length and flags of every Recv call on a real descriptor. */
class RecordingSock : public Sock
{
public:
    explicit RecordingSock(Sock&& sock) : Sock{std::move(sock)} {}
    ssize_t Recv(void* buf, size_t len, int flags) const override
    {
        m_calls.emplace_back(len, flags);
        return Sock::Recv(buf, len, flags);
    }
    mutable std::vector<std::pair<size_t, int>> m_calls;
};

std::string RuntimeErrorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no exception";
}

} // namespace

TEST(SockTest, OwnershipAndMoves)
{
    SocketPair a, b;
    const SOCKET a_fd{a.our_fd};
    const SOCKET b_fd{b.our_fd};
    *a.ours = std::move(*b.ours);
    EXPECT_FALSE(IsOpen(a_fd));
    EXPECT_TRUE(*a.ours == b_fd);
    EXPECT_TRUE(*b.ours == INVALID_SOCKET);

    Sock moved{std::move(*a.ours)};
    EXPECT_TRUE(moved == b_fd);
    EXPECT_TRUE(*a.ours == INVALID_SOCKET);
    moved.Close();
    EXPECT_FALSE(IsOpen(b_fd));
    EXPECT_TRUE(moved == INVALID_SOCKET);
    moved.Close(); // a second close does nothing

    test::LogCapture log;
    { Sock empty{INVALID_SOCKET}; }
    EXPECT_TRUE(log.Lines().empty());
}

TEST(SockTest, SendAllWritesEverything)
{
    test::ScriptedSock sock;
    sock.m_max_send = 3;
    CThreadInterrupt interrupt;
    const std::string data{"0123456789"};
    sock.SendAll(std::span{data}, 1s, interrupt);
    EXPECT_EQ(sock.Sent(), data);

    // With the interrupt already set, one send is still tried; completing the data is no error.
    test::ScriptedSock whole;
    interrupt.Interrupt();
    whole.SendAll(std::span{data}, 1s, interrupt);
    EXPECT_EQ(whole.Sent(), data);

    test::ScriptedSock partial;
    partial.m_max_send = 3;
    EXPECT_EQ(RuntimeErrorOf([&] { partial.SendAll(std::span{data}, 1s, interrupt); }),
              "Send interrupted (sent only 3 of 10 bytes before that)");
}

TEST(SockTest, SendAllErrorsAndTimeout)
{
    CThreadInterrupt interrupt;
    const std::string data{"abcdef"};
    test::ScriptedSock stuck;
    stuck.m_max_send = 0;
    EXPECT_EQ(RuntimeErrorOf([&] { stuck.SendAll(std::span{data}, 0ms, interrupt); }),
              "Send timeout (sent only 0 of 6 bytes before that)");

    test::ScriptedSock broken;
    broken.m_send_error = ECONNRESET;
    EXPECT_EQ(RuntimeErrorOf([&] { broken.SendAll(std::span{data}, 1s, interrupt); }),
              "send(): " + SocketErrorText(ECONNRESET));

    // A peer that closed its end gives EPIPE, not a signal that ends the process.
    SocketPair pair;
    pair.theirs.reset();
    EXPECT_EQ(RuntimeErrorOf([&] { pair.ours->SendAll(std::span{data}, 1s, interrupt); }),
              "send(): " + SocketErrorText(EPIPE));

    // A peer that stops reading: the buffers fill and the deadline ends the send.
    SocketPair stalled;
    const std::string big(8 << 20, 'x');
    const std::string text{RuntimeErrorOf([&] { stalled.ours->SendAll(std::span{big}, 100ms, interrupt); })};
    EXPECT_TRUE(text.starts_with("Send timeout (sent only ")) << text;
    EXPECT_TRUE(text.ends_with(" of 8388608 bytes before that)")) << text;

    test::ScriptedSock untouched;
    untouched.m_send_error = EBADF;
    untouched.SendAll(std::span<const char>{}, 1s, interrupt);
}

TEST(SockTest, RecvUntilTerminator)
{
    CThreadInterrupt interrupt;
    {
        SocketPair pair;
        pair.Write("\nabc");
        EXPECT_EQ(pair.ours->RecvUntil('\n', 1s, interrupt, 1000), "");
        char rest[8];
        EXPECT_EQ(pair.ours->Recv(rest, sizeof(rest), 0), 3);
    }
    {
        SocketPair pair;
        const std::string line(600, 'x');
        pair.Write(line + "\nafter");
        RecordingSock sock{std::move(*pair.ours)};
        EXPECT_EQ(sock.RecvUntil('\n', 1s, interrupt, 10000), line);
        // Peek 512 and read 512, then peek 512 (89 there) and read 88 + the terminator.
        const std::vector<std::pair<size_t, int>> calls{{512, MSG_PEEK}, {512, 0}, {512, MSG_PEEK}, {89, 0}};
        EXPECT_EQ(sock.m_calls, calls);
        char rest[16];
        EXPECT_EQ(sock.Recv(rest, sizeof(rest), 0), 5);
        EXPECT_EQ(std::string(rest, 5), "after");
    }
    {
        test::ScriptedSock sock{{"ab", "", "c", "", "d;e"}};
        EXPECT_EQ(sock.RecvUntil(';', 1s, interrupt, 100), "abcd");
    }
}

TEST(SockTest, RecvUntilFailures)
{
    CThreadInterrupt interrupt;
    {
        SocketPair pair;
        RecordingSock sock{std::move(*pair.ours)};
        EXPECT_EQ(RuntimeErrorOf([&] { (void)sock.RecvUntil('\n', 1s, interrupt, 0); }),
                  "Received too many bytes without a terminator (0)");
        EXPECT_TRUE(sock.m_calls.empty());
    }
    {
        test::ScriptedSock sock{{"abcdef"}};
        EXPECT_EQ(RuntimeErrorOf([&] { (void)sock.RecvUntil('\n', 1s, interrupt, 4); }),
                  "Received too many bytes without a terminator (4)");
    }
    {
        test::ScriptedSock sock{{"abc"}, /*eof_at_end=*/true};
        EXPECT_EQ(RuntimeErrorOf([&] { (void)sock.RecvUntil('\n', 1s, interrupt, 100); }),
                  "Connection unexpectedly closed by peer");
    }
    {
        test::ScriptedSock sock{{"abc"}, /*eof_at_end=*/false};
        EXPECT_EQ(RuntimeErrorOf([&] { (void)sock.RecvUntil('\n', 20ms, interrupt, 100); }),
                  "Receive timeout (received 3 bytes without terminator before that)");
    }
    {
        SocketPair pair;
        pair.theirs.reset();
        EXPECT_EQ(RuntimeErrorOf([&] { (void)pair.ours->RecvUntil('\n', 1s, interrupt, 100); }),
                  "Connection unexpectedly closed by peer");
    }
    {
        SocketPair pair;
        pair.Write("ab");
        const auto start{std::chrono::steady_clock::now()};
        std::thread setter{[&] {
            std::this_thread::sleep_for(100ms);
            interrupt.Interrupt();
        }};
        EXPECT_EQ(RuntimeErrorOf([&] { (void)pair.ours->RecvUntil('\n', 60s, interrupt, 100); }),
                  "Receive interrupted (received 2 bytes without terminator before that)");
        setter.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    }
}

TEST(SockTest, IsConnected)
{
    std::string err;
    EXPECT_FALSE(Sock{INVALID_SOCKET}.IsConnected(err));
    EXPECT_EQ(err, "not connected");

    SocketPair pair;
    EXPECT_TRUE(pair.ours->IsConnected(err));
    pair.Write("x");
    EXPECT_TRUE(pair.ours->IsConnected(err));
    char c;
    EXPECT_EQ(pair.ours->Recv(&c, 1, 0), 1); // the peek consumed nothing
    pair.theirs.reset();
    err.clear();
    EXPECT_FALSE(pair.ours->IsConnected(err));
    EXPECT_EQ(err, "closed");
}

TEST(SockTest, Waits)
{
    SocketPair pair;
    Sock::Event occurred{0xFF};
    EXPECT_TRUE(pair.ours->Wait(0ms, Sock::RECV, &occurred));
    EXPECT_EQ(occurred, 0);
    EXPECT_TRUE(pair.ours->Wait(0ms, Sock::RECV | Sock::SEND, &occurred));
    EXPECT_EQ(occurred, Sock::SEND);
    pair.Write("x");
    EXPECT_TRUE(pair.ours->Wait(1s, Sock::RECV, &occurred));
    EXPECT_EQ(occurred, Sock::RECV);

    // Nothing to watch: the wait just passes, with no events.
    Sock::EventsPerSock none{{std::shared_ptr<const Sock>{std::shared_ptr<const Sock>{}, pair.ours.get()}, Sock::Events{0}}};
    none.begin()->second.occurred = 0xFF;
    EXPECT_TRUE(pair.ours->WaitMultiple(0ms, none));
    EXPECT_EQ(none.begin()->second.occurred, 0);
}

TEST(SockTest, WaitsOnHighDescriptors)
{
    // A descriptor above 1023 would overrun a select() set; poll() takes it like any other.
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 1600) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1600);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    if (limit.rlim_cur < 1600) GTEST_SKIP() << "descriptor limit too low";
    SocketPair pair;
    const int high{fcntl(pair.our_fd, F_DUPFD_CLOEXEC, 1500)};
    ASSERT_GE(high, 1500);
    const Sock sock{high};
    pair.Write("x");
    Sock::Event occurred{0};
    ASSERT_TRUE(sock.Wait(1s, Sock::RECV, &occurred));
    EXPECT_EQ(occurred, Sock::RECV);
}

TEST(SockTest, ErrorsReachOnlyReceivers)
{
    // A UDP socket connected to a closed loopback port gets a pending error after one datagram.
    const int probe_fd{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    ASSERT_GE(probe_fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len{sizeof(addr)};
    ASSERT_EQ(bind(probe_fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(getsockname(probe_fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    close(probe_fd); // now nothing listens on that port

    const int fd{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    ASSERT_GE(fd, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(send(fd, "x", 1, 0), 1);
    const auto receiver{std::make_shared<const Sock>(fd)};
    const auto sender_only{std::make_shared<const Sock>(dup(fd))};

    Sock::Event occurred{0};
    ASSERT_TRUE(sender_only->Wait(1s, Sock::SEND, &occurred));
    EXPECT_EQ(occurred & Sock::ERR, 0);
    EXPECT_NE(occurred & Sock::SEND, 0);
    ASSERT_TRUE(receiver->Wait(1s, Sock::RECV, &occurred));
    EXPECT_NE(occurred & Sock::ERR, 0);
}

TEST(SockTest, AcceptGivesNonBlockingSockets)
{
    const int listen_fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    Sock listener{listen_fd};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len{sizeof(addr)};
    ASSERT_EQ(listener.Bind(reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(listener.Listen(SOMAXCONN), 0);
    ASSERT_EQ(listener.GetSockName(reinterpret_cast<sockaddr*>(&addr), &len), 0);

    Sock client{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    ASSERT_EQ(client.Connect(reinterpret_cast<sockaddr*>(&addr), len), 0);
    const auto accepted{listener.Accept(nullptr, nullptr)};
    ASSERT_NE(accepted, nullptr);
    char c;
    EXPECT_EQ(accepted->Recv(&c, 1, 0), -1);
    EXPECT_TRUE(IOErrorIsTransient(errno));
    EXPECT_TRUE(listener.SetNonBlocking());
    EXPECT_EQ(listener.Accept(nullptr, nullptr), nullptr);
}

TEST(SockTest, ErrorClasses)
{
    for (const int err : {EAGAIN, EWOULDBLOCK, EINTR, EINPROGRESS}) EXPECT_TRUE(IOErrorIsTransient(err)) << err;
    for (const int err : {EINVAL, ECONNREFUSED, EPIPE, EBADF, EMSGSIZE}) EXPECT_FALSE(IOErrorIsTransient(err)) << err;
    EXPECT_EQ(SocketErrorText(ECONNREFUSED), std::string{"Connection refused ("} + std::to_string(ECONNREFUSED) + ")");
}
