// `CSerializedNetMsg`: an outgoing peer-to-peer message before framing, its
// type text and payload bytes. It moves from the message builder through the
// connection manager into a peer's transport; copies would double large
// payloads, so it is move-only.
//
// Thread-safety: a plain value owned by one thread at a time.
#ifndef QUENTA_SERIALIZED_NET_MSG_H
#define QUENTA_SERIALIZED_NET_MSG_H

#include <memusage.h>

#include <cstddef>
#include <string>
#include <vector>

struct CSerializedNetMsg {
    CSerializedNetMsg() = default;
    CSerializedNetMsg(CSerializedNetMsg&&) = default;
    CSerializedNetMsg& operator=(CSerializedNetMsg&&) = default;
    CSerializedNetMsg(const CSerializedNetMsg&) = delete;
    CSerializedNetMsg& operator=(const CSerializedNetMsg&) = delete;

    /** The serialized message body. */
    std::vector<unsigned char> payload;
    /** The message type, at most 12 characters (the header's limit). */
    std::string msg_type;

    /** The record, its type text and its payload buffer, as the send-queue limits count them. */
    size_t GetMemoryUsage() const noexcept
    {
        return sizeof(*this) + memusage::DynamicUsage(msg_type) + memusage::DynamicUsage(payload);
    }
};

#endif // QUENTA_SERIALIZED_NET_MSG_H
