// Test helper: the bytes the plaintext transport writes for a message, as a
// peer's socket would carry them. Requires: chain parameters selected.
#ifndef QUENTA_TEST_UTIL_V1_WIRE_H
#define QUENTA_TEST_UTIL_V1_WIRE_H

#include <net_transport.h>
#include <serialized_net_msg.h>
#include <util/check.h>

#include <cstdint>
#include <vector>

namespace test {

inline std::vector<uint8_t> V1WireBytes(CSerializedNetMsg msg)
{
    V1Transport framer{0};
    Assert(framer.QueueMessageForSending(msg));
    std::vector<uint8_t> wire;
    while (true) {
        const auto [bytes, more, type]{framer.PeekBytesToSend(/*have_next_message=*/false)};
        if (bytes.empty()) return wire;
        wire.insert(wire.end(), bytes.begin(), bytes.end());
        framer.MarkBytesSent(bytes.size());
    }
}

} // namespace test

#endif // QUENTA_TEST_UTIL_V1_WIRE_H
