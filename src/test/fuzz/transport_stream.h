// Feeding a byte stream to a transport in chunks, taking every message it
// completes: the fuzz targets of both transports compare the outcome of
// different chunkings of one stream.
#ifndef QUENTA_TEST_FUZZ_TRANSPORT_STREAM_H
#define QUENTA_TEST_FUZZ_TRANSPORT_STREAM_H

#include <net_transport.h>
#include <util/check.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace fuzz {

/** The messages taken (type, rejected, wire size, payload) and whether the stream failed. */
struct TransportFeedResult {
    std::vector<std::tuple<std::string, bool, uint32_t, std::vector<std::byte>>> messages;
    bool failed{false};
    bool operator==(const TransportFeedResult&) const = default;
};

/**
 * Feeds `stream` in the given chunk sizes (cycled; none: all at once) until it
 * ends or fails. Every call must consume bytes or leave a message to take;
 * `check` sees each message before it is recorded.
 */
template <typename Check>
TransportFeedResult FeedInChunks(Transport& transport, std::span<const uint8_t> stream, std::span<const size_t> chunks,
                                 Check check)
{
    TransportFeedResult result;
    size_t next{0};
    while (!stream.empty() && !result.failed) {
        const size_t size{std::min(stream.size(), chunks.empty() ? stream.size() : chunks[next++ % chunks.size()])};
        std::span<const uint8_t> chunk{stream.first(size)};
        stream = stream.subspan(size);
        while (!chunk.empty()) {
            const size_t before{chunk.size()};
            if (!transport.FeedReceivedBytes(chunk)) {
                result.failed = true;
                break;
            }
            if (!transport.HasCompleteMessage()) {
                Assert(chunk.size() < before);
                continue;
            }
            bool reject;
            CNetMessage msg{transport.GetReceivedMessage({}, reject)};
            Assert(msg.m_payload.size() == msg.m_payload_size);
            check(msg);
            result.messages.emplace_back(msg.m_msg_type, reject, msg.m_wire_size,
                                         std::vector<std::byte>(msg.m_payload.begin(), msg.m_payload.end()));
        }
    }
    return result;
}

} // namespace fuzz

#endif // QUENTA_TEST_FUZZ_TRANSPORT_STREAM_H
