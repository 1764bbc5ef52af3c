// Blocking socket helpers for the scripted servers of tests (SOCKS5 proxy,
// SAM bridge): a listener on 127.0.0.1, accepting with a short wait, exact
// reads, whole writes and relaying between two connections. They use the
// socket calls directly, not the node's socket layer, so that servers built on
// them check that layer rather than repeat it.
//
// Thread-safety: stateless; each call works on the descriptors it is given.
#ifndef QUENTA_TEST_UTIL_LOOPBACK_IO_H
#define QUENTA_TEST_UTIL_LOOPBACK_IO_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace test {

/** A listening TCP socket on 127.0.0.1 at a free port; throws std::runtime_error on failure. */
int ListenLoopback(uint16_t& port);
/** Waits up to 100 ms for a connection; -1 when none came. */
int AcceptSome(int listen_fd);
/** Reads exactly n bytes (blocking, 10 s at most); false on close, error or timeout. */
bool ReadExact(int fd, std::string& out, size_t n);
/** Reads up to a line feed (dropped) within 10 s, at most `max` bytes; false on close, error or timeout. */
bool ReadLine(int fd, std::string& line, size_t max = 65536);
void WriteAll(int fd, const std::string& data);
/** A blocking TCP connection to 127.0.0.1 at `port`; -1 on failure. */
int ConnectLoopback(uint16_t port);
/** Copies bytes both ways until either side closes or both stay quiet for 10 s. */
void Relay(int a, int b);

} // namespace test

#endif // QUENTA_TEST_UTIL_LOOPBACK_IO_H
