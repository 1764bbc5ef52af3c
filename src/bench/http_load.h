// A loopback load client for HTTP benchmarks: keep-alive connections that each
// send one request and wait for its whole reply before sending the next.
//
// Thread-safety: one benchmark thread; nothing is shared between calls.
#ifndef QUENTA_BENCH_HTTP_LOAD_H
#define QUENTA_BENCH_HTTP_LOAD_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

/** A blocking TCP connection to 127.0.0.1:`port` with Nagle off; throws on failure. */
int ConnectLoopback(uint16_t port);

/** One exchange of `request` on a fresh connection: the complete reply (headers and Content-Length body). */
std::string FetchHTTPReply(uint16_t port, const std::string& request);

/**
 * `connections` connections each exchange `request` for a reply of `reply_size` bytes, one at a
 * time, `requests` times; the time until the last reply arrived.
 */
std::chrono::nanoseconds RunHTTPLoad(uint16_t port, const std::string& request, size_t reply_size, int connections, int requests);

} // namespace bench

#endif // QUENTA_BENCH_HTTP_LOAD_H
