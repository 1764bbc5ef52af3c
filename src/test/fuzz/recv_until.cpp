// Receiving up to a terminator over a peer that sends arbitrary bytes in
// arbitrary chunks: either a std::runtime_error, or the bytes before the first
// terminator, shorter than the limit, with nothing after it consumed.
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <test/util/scripted_sock.h>
#include <util/check.h>
#include <util/sock.h>

#include <chrono>
#include <deque>
#include <stdexcept>
#include <string>

FUZZ_TARGET(recv_until, .seeds = {std::string("\x0a\x40hello\nworld", 13), std::string("\x00\xff", 2) + std::string(600, 'x')})
{
    fuzz::DataProvider provider{buffer};
    const auto terminator{provider.ConsumeIntegral<uint8_t>()};
    const auto max_data{provider.ConsumeIntegralInRange<size_t>(0, 2000)};
    std::deque<std::string> chunks;
    std::string all;
    while (provider.RemainingBytes() > 0) {
        chunks.push_back(provider.ConsumeRandomLengthString(700));
        all += chunks.back();
    }
    const test::ScriptedSock sock{std::move(chunks), /*eof_at_end=*/true};
    CThreadInterrupt interrupt;
    std::string line;
    try {
        line = sock.RecvUntil(terminator, std::chrono::seconds{10}, interrupt, max_data);
    } catch (const std::runtime_error&) {
        return;
    }
    Assert(line.size() < max_data);
    Assert(all.size() > line.size() && all.compare(0, line.size(), line) == 0);
    Assert(static_cast<uint8_t>(all[line.size()]) == terminator);
    Assert(line.find(static_cast<char>(terminator)) == std::string::npos);
    // What follows the terminator is still there for the next reader.
    std::string rest;
    char buf[4096];
    ssize_t n;
    // Pauses in the script read as -1 once each; the peer closes at the end.
    while ((n = sock.Recv(buf, sizeof(buf), 0)) != 0) {
        if (n > 0) rest.append(buf, static_cast<size_t>(n));
    }
    Assert(rest == all.substr(line.size() + 1));
}
