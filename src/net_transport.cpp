#include <net_transport.h>

#include <chainparams.h>
#include <hash.h>
#include <logging.h>
#include <memusage.h>
#include <random.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cstring>
#include <ios>

size_t CNetMessage::GetMemoryUsage() const noexcept
{
    return sizeof(*this) + memusage::DynamicUsage(m_msg_type) + m_payload.GetMemoryUsage();
}

V1Transport::V1Transport(NodeId node_id) noexcept
    : m_magic_bytes{CurrentChainParams().MessageStart()}, m_node_id{node_id}
{
    LOCK(m_recv_mutex);
    ResetReceiveState();
}

TransportInfo V1Transport::QueryInfo() const noexcept
{
    return {.transport_type = TransportType::V1, .session_id = {}};
}

void V1Transport::ResetReceiveState()
{
    AssertLockHeld(m_recv_mutex);
    m_payload.clear();
    m_payload_reserved = 0;
    m_header_buf.fill(0);
    m_header = {};
    m_in_data = false;
    m_header_pos = 0;
    m_payload_pos = 0;
    m_payload_hash.SetNull();
    m_hasher.Reset();
}

bool V1Transport::HasCompleteMessage() const
{
    LOCK(m_recv_mutex);
    return CompleteInternal();
}

bool V1Transport::FeedReceivedBytes(std::span<const uint8_t>& bytes)
{
    LOCK(m_recv_mutex);
    const int taken{m_in_data ? ReadPayload(bytes) : ReadHeader(bytes)};
    if (taken < 0) {
        ResetReceiveState();
        return false;
    }
    bytes = bytes.subspan(size_t(taken));
    return true;
}

int V1Transport::ReadHeader(std::span<const uint8_t> bytes)
{
    AssertLockHeld(m_recv_mutex);
    const size_t copy{std::min(m_header_buf.size() - m_header_pos, bytes.size())};
    std::memcpy(m_header_buf.data() + m_header_pos, bytes.data(), copy);
    m_header_pos += copy;
    if (m_header_pos < m_header_buf.size()) return int(copy);

    try {
        SpanReader{m_header_buf} >> m_header;
    } catch (const std::ios_base::failure&) {
        LogDebug(BCLog::NET, "Header error: Unable to deserialize, peer=%d\n", m_node_id);
        return -1;
    }
    // The message start is checked first, so another network's traffic is refused whatever size it announces.
    if (m_header.m_message_start != m_magic_bytes) {
        LogDebug(BCLog::NET, "Header error: Wrong MessageStart %s received, peer=%d\n", HexStr(m_header.m_message_start), m_node_id);
        return -1;
    }
    if (m_header.m_payload_size > MAX_PROTOCOL_MESSAGE_LENGTH) {
        LogDebug(BCLog::NET, "Header error: Size too large (%s, %u bytes), peer=%d\n",
                 SanitizeText(m_header.GetMessageType()), m_header.m_payload_size, m_node_id);
        return -1;
    }
    m_in_data = true;
    return int(copy);
}

int V1Transport::ReadPayload(std::span<const uint8_t> bytes)
{
    AssertLockHeld(m_recv_mutex);
    const size_t payload_size{m_header.m_payload_size};
    const size_t n{std::min(bytes.size(), payload_size - m_payload_pos)};
    if (m_payload_pos + n > m_payload_reserved) {
        // Never past the announced size, and at most 256 KiB or the bytes already received ahead of
        // them: an announced size the peer never sends costs little memory. Quadrupling moves a large
        // payload at most twice, and the few freed blocks stay small enough for the allocator to keep
        // them for the next message instead of returning them to the kernel and faulting them in again.
        m_payload_reserved = std::min(payload_size, std::max(m_payload_pos + n + MAX_BUFFER_AHEAD, 4 * m_payload_reserved));
        // Moved by hand: the stream's allocator would relocate the bytes one at a time.
        DataStream grown;
        grown.reserve(m_payload_reserved);
        grown.resize(m_payload_pos);
        if (m_payload_pos > 0) std::memcpy(grown.data(), m_payload.data(), m_payload_pos);
        m_payload = std::move(grown);
    }
    m_hasher.Write(bytes.data(), n);
    m_payload.resize(m_payload_pos + n);
    std::memcpy(m_payload.data() + m_payload_pos, bytes.data(), n);
    m_payload_pos += n;
    return int(n);
}

const uint256& V1Transport::PayloadHash()
{
    AssertLockHeld(m_recv_mutex);
    Assert(CompleteInternal());
    if (m_payload_hash.IsNull()) {
        uint256 first;
        m_hasher.Finalize(first.data());
        CSHA256{}.Write(first.data(), first.size()).Finalize(m_payload_hash.data());
    }
    return m_payload_hash;
}

CNetMessage V1Transport::GetReceivedMessage(NodeClock::time_point time, bool& reject)
{
    LOCK(m_recv_mutex);
    reject = false;
    // The buffer holds exactly the received payload; only its reservation runs ahead.
    CNetMessage msg{std::move(m_payload)};
    msg.m_msg_type = m_header.GetMessageType();
    msg.m_payload_size = m_header.m_payload_size;
    msg.m_wire_size = m_header.m_payload_size + CNetMsgHeader::HEADER_SIZE;
    msg.m_received_at = time;

    const uint256& hash{PayloadHash()};
    uint32_t checksum_word;
    std::memcpy(&checksum_word, hash.data(), sizeof(checksum_word));
    RandAddEvent(checksum_word);

    if (std::memcmp(hash.data(), m_header.m_checksum.data(), CNetMsgHeader::CHECKSUM_SIZE) != 0) {
        LogDebug(BCLog::NET, "Header error: Wrong checksum (%s, %u bytes), expected %s was %s, peer=%d\n",
                 SanitizeText(msg.m_msg_type), msg.m_payload_size,
                 HexStr(std::span{hash.data(), CNetMsgHeader::CHECKSUM_SIZE}), HexStr(m_header.m_checksum), m_node_id);
        reject = true;
    } else if (!m_header.CheckMessageType()) {
        LogDebug(BCLog::NET, "Header error: Invalid message type (%s, %u bytes), peer=%d\n",
                 SanitizeText(msg.m_msg_type), msg.m_payload_size, m_node_id);
        reject = true;
    }
    ResetReceiveState();
    return msg;
}

bool V1Transport::QueueMessageForSending(CSerializedNetMsg& msg) noexcept
{
    LOCK(m_send_mutex);
    if (m_sending_header || m_bytes_sent < m_message_to_send.payload.size()) return false;

    const uint256 hash{Hash(msg.payload)};
    CNetMsgHeader header{m_magic_bytes, msg.msg_type.c_str(), uint32_t(msg.payload.size())};
    std::memcpy(header.m_checksum.data(), hash.data(), CNetMsgHeader::CHECKSUM_SIZE);

    m_header_to_send.clear();
    VectorWriter{m_header_to_send, 0, header};

    m_message_to_send = std::move(msg);
    m_sending_header = true;
    m_bytes_sent = 0;
    return true;
}

Transport::BytesToSend V1Transport::PeekBytesToSend(bool have_next_message) const noexcept
{
    LOCK(m_send_mutex);
    if (m_sending_header) {
        return {std::span{m_header_to_send}.subspan(m_bytes_sent),
                have_next_message || !m_message_to_send.payload.empty(), m_message_to_send.msg_type};
    }
    return {std::span{m_message_to_send.payload}.subspan(m_bytes_sent), have_next_message, m_message_to_send.msg_type};
}

void V1Transport::MarkBytesSent(size_t bytes_sent) noexcept
{
    LOCK(m_send_mutex);
    m_bytes_sent += bytes_sent;
    if (m_sending_header && m_bytes_sent == m_header_to_send.size()) {
        m_sending_header = false;
        m_bytes_sent = 0;
    } else if (!m_sending_header && m_bytes_sent == m_message_to_send.payload.size()) {
        // Release the payload's memory at once rather than at the next message.
        std::vector<unsigned char>{}.swap(m_message_to_send.payload);
        m_bytes_sent = 0;
    }
}

size_t V1Transport::SendBufferMemoryUsage() const noexcept
{
    LOCK(m_send_mutex);
    return m_message_to_send.GetMemoryUsage();
}
