// Transports: the framing of one peer connection. On the receive side a
// transport turns bytes read from the socket into complete `CNetMessage`
// records; on the send side it turns one `CSerializedNetMsg` at a time into
// the bytes to write. `V1Transport` frames each message with the 24-byte
// plaintext header.
//
// Thread-safety: the receive side and the send side have separate mutexes,
// so the socket thread may feed received bytes while another thread queues a
// message; no operation holds both. The peer that owns the transport is its
// only caller.
#ifndef QUENTA_NET_TRANSPORT_H
#define QUENTA_NET_TRANSPORT_H

#include <crypto/sha256.h>
#include <kernel/chainparams.h>
#include <node/connection_types.h>
#include <protocol.h>
#include <serialized_net_msg.h>
#include <streams.h>
#include <sync.h>
#include <uint256.h>
#include <util/time.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

/** A peer's id, unique for the life of the process. */
using NodeId = int64_t;

/** The largest payload a plaintext message may announce. */
inline constexpr uint32_t MAX_PROTOCOL_MESSAGE_LENGTH{4'000'000};

/** A received message. */
class CNetMessage
{
public:
    explicit CNetMessage(DataStream&& payload) : m_payload{std::move(payload)} {}
    CNetMessage(CNetMessage&&) = default;
    CNetMessage& operator=(CNetMessage&&) = default;
    CNetMessage(const CNetMessage&) = delete;
    CNetMessage& operator=(const CNetMessage&) = delete;

    /** The record, its type text and its payload buffer, as the flow control counts them. */
    size_t GetMemoryUsage() const noexcept;

    DataStream m_payload;
    /** When the bytes that completed the message were read. */
    NodeClock::time_point m_received_at{};
    uint32_t m_payload_size{0};
    /** Bytes the message took on the wire, framing included. */
    uint32_t m_wire_size{0};
    std::string m_msg_type;
};

/** What a transport reports about itself. */
struct TransportInfo {
    TransportType transport_type;
    /** Present only for an established encrypted session. */
    std::optional<uint256> session_id;
};

/** The framing of one connection. */
class Transport
{
public:
    virtual ~Transport() = default;

    virtual TransportInfo QueryInfo() const noexcept = 0;

    /** Whether GetReceivedMessage may be called. */
    virtual bool HasCompleteMessage() const = 0;
    /**
     * Consumes a prefix of `bytes`, advancing the span past it. It may stop
     * early when a complete message waits: take it, then call again with the
     * rest. False on a framing error: the connection must be dropped.
     */
    virtual bool FeedReceivedBytes(std::span<const uint8_t>& bytes) = 0;
    /**
     * Takes the complete message. `reject` is set when it must be dropped
     * (bad checksum or type) without disconnecting; the record still carries
     * its wire size. Requires: HasCompleteMessage().
     */
    virtual CNetMessage GetReceivedMessage(NodeClock::time_point time, bool& reject) = 0;

    /** Takes the message (moving its contents out) and returns true, or returns false untouched while busy. */
    virtual bool QueueMessageForSending(CSerializedNetMsg& msg) noexcept = 0;

    /**
     * The bytes to write next (maybe none); whether more bytes will follow
     * once they are written, given whether the caller holds another message;
     * and the type of the message they belong to (empty for handshake bytes).
     * The span stays valid until the next MarkBytesSent or QueueMessageForSending.
     */
    using BytesToSend = std::tuple<std::span<const uint8_t>, bool, const std::string&>;
    virtual BytesToSend PeekBytesToSend(bool have_next_message) const noexcept = 0;
    /** `bytes_sent` bytes of the last span were written; never more than its length. */
    virtual void MarkBytesSent(size_t bytes_sent) noexcept = 0;
    /** Memory held by the send side. */
    virtual size_t SendBufferMemoryUsage() const noexcept = 0;

    /** Whether the connection should be retried with the plaintext transport. */
    virtual bool ShouldRetryWithV1() const noexcept = 0;
};

/** The plaintext transport: a 24-byte header (message start, type, size, checksum) before each payload. */
class V1Transport final : public Transport
{
public:
    /** Frames with the selected network's message start; `node_id` only names the peer in log lines. */
    explicit V1Transport(NodeId node_id) noexcept;

    TransportInfo QueryInfo() const noexcept override;

    bool HasCompleteMessage() const override EXCLUSIVE_LOCKS_REQUIRED(!m_recv_mutex);
    bool FeedReceivedBytes(std::span<const uint8_t>& bytes) override EXCLUSIVE_LOCKS_REQUIRED(!m_recv_mutex);
    CNetMessage GetReceivedMessage(NodeClock::time_point time, bool& reject) override EXCLUSIVE_LOCKS_REQUIRED(!m_recv_mutex);

    bool QueueMessageForSending(CSerializedNetMsg& msg) noexcept override EXCLUSIVE_LOCKS_REQUIRED(!m_send_mutex);
    BytesToSend PeekBytesToSend(bool have_next_message) const noexcept override EXCLUSIVE_LOCKS_REQUIRED(!m_send_mutex);
    void MarkBytesSent(size_t bytes_sent) noexcept override EXCLUSIVE_LOCKS_REQUIRED(!m_send_mutex);
    size_t SendBufferMemoryUsage() const noexcept override EXCLUSIVE_LOCKS_REQUIRED(!m_send_mutex);

    bool ShouldRetryWithV1() const noexcept override { return false; }

private:
    /** How far the payload buffer may grow ahead of the bytes actually received. */
    static constexpr size_t MAX_BUFFER_AHEAD{256 * 1024};

    void ResetReceiveState() EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    bool CompleteInternal() const EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex)
    {
        return m_in_data && m_header.m_payload_size == m_payload_pos;
    }
    /** Bytes taken, or -1 on a header error. */
    int ReadHeader(std::span<const uint8_t> bytes) EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    int ReadPayload(std::span<const uint8_t> bytes) EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    /** The payload's double SHA-256. Requires: CompleteInternal(). */
    const uint256& PayloadHash() EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);

    const MessageStartChars m_magic_bytes;
    const NodeId m_node_id;

    mutable Mutex m_recv_mutex;
    CSHA256 m_hasher GUARDED_BY(m_recv_mutex);
    /** All zero until computed. */
    uint256 m_payload_hash GUARDED_BY(m_recv_mutex);
    /** The header is complete and accepted; payload bytes are being read. */
    bool m_in_data GUARDED_BY(m_recv_mutex){false};
    std::array<uint8_t, CNetMsgHeader::HEADER_SIZE> m_header_buf GUARDED_BY(m_recv_mutex){};
    CNetMsgHeader m_header GUARDED_BY(m_recv_mutex);
    DataStream m_payload GUARDED_BY(m_recv_mutex);
    /** The payload buffer's reservation: never beyond the announced size. */
    size_t m_payload_reserved GUARDED_BY(m_recv_mutex){0};
    uint32_t m_header_pos GUARDED_BY(m_recv_mutex){0};
    uint32_t m_payload_pos GUARDED_BY(m_recv_mutex){0};

    mutable Mutex m_send_mutex;
    std::vector<uint8_t> m_header_to_send GUARDED_BY(m_send_mutex);
    CSerializedNetMsg m_message_to_send GUARDED_BY(m_send_mutex);
    bool m_sending_header GUARDED_BY(m_send_mutex){false};
    /** Bytes of the current part (header or payload) already written. */
    size_t m_bytes_sent GUARDED_BY(m_send_mutex){0};
};

#endif // QUENTA_NET_TRANSPORT_H
