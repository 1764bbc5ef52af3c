#include <v2_transport.h>

#include <chainparams.h>
#include <crypto/common.h>
#include <logging.h>
#include <memusage.h>
#include <random.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <v2_short_ids.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

/** Size of a reservation ahead of a large packet's received bytes. */
constexpr size_t MAX_RESERVE_AHEAD{256 * 1024};
/** Where the contents start in a packet: after the length field and the header byte. */
constexpr size_t CONTENTS_OFFSET{V2PacketCipher::LENGTH_LEN + V2PacketCipher::PACKET_HEADER_LEN};
/** Garbage and terminator: the most the key, prefix and garbage phases ever buffer. */
constexpr size_t HANDSHAKE_BUFFER_SIZE{V2Transport::MAX_GARBAGE_LEN + V2PacketCipher::TERMINATOR_LEN};

/** Empties a vector and returns its memory. */
template <typename T>
void ReleaseMemory(std::vector<T>& v)
{
    std::vector<T>{}.swap(v);
}

std::array<std::byte, 32> FreshEntropy()
{
    std::array<std::byte, 32> entropy;
    GetRandBytes(entropy);
    return entropy;
}

std::vector<uint8_t> FreshGarbage()
{
    FastRandomContext rng;
    std::vector<uint8_t> garbage(rng.NextBits(12));
    rng.FillBytes(garbage);
    return garbage;
}

std::array<uint8_t, V2Transport::V1_PREFIX_LEN> V1Prefix(const MessageStartChars& magic)
{
    std::array<uint8_t, V2Transport::V1_PREFIX_LEN> prefix{};
    std::copy(magic.begin(), magic.end(), prefix.begin());
    static constexpr std::string_view VERSION{"version"};
    std::copy(VERSION.begin(), VERSION.end(), prefix.begin() + magic.size());
    return prefix;
}

} // namespace

V2Transport::V2Transport(NodeId node_id, bool initiator)
    : V2Transport{node_id, initiator, MakeRandomKey(), FreshEntropy(), FreshGarbage()}
{
}

V2Transport::V2Transport(NodeId node_id, bool initiator, const CKey& key, std::span<const std::byte> ent32,
                         std::vector<uint8_t> garbage)
    : m_cipher{key, ent32},
      m_initiator{initiator},
      m_node_id{node_id},
      m_magic{CurrentChainParams().MessageStart()},
      m_v1_fallback{node_id}
{
    Assert(garbage.size() <= MAX_GARBAGE_LEN);
    LOCK2(m_recv_mutex, m_send_mutex);
    m_recv_state = initiator ? RecvState::RECV_KEY : RecvState::RECV_PREFIX;
    m_send_state = initiator ? SendState::SEND_HANDSHAKE : SendState::SEND_UNDECIDED;
    m_send_garbage = std::move(garbage);
    if (initiator) BeginHandshakeSend();
}

void V2Transport::BeginHandshakeSend()
{
    AssertLockHeld(m_send_mutex);
    const auto key{m_cipher.OurPublicKey()};
    const auto* key_bytes{reinterpret_cast<const uint8_t*>(key.data())};
    m_send_buffer.reserve(key.size() + m_send_garbage.size());
    m_send_buffer.assign(key_bytes, key_bytes + key.size());
    m_send_buffer.insert(m_send_buffer.end(), m_send_garbage.begin(), m_send_garbage.end());
}

size_t V2Transport::MaxBytesToProcess() const
{
    AssertLockHeld(m_recv_mutex);
    switch (m_recv_state) {
    case RecvState::RECV_PREFIX: return V1_PREFIX_LEN - m_recv_buffer.size();
    case RecvState::RECV_KEY: return EllSwiftKey::size() - m_recv_buffer.size();
    // Up to the garbage limit; bytes past the terminator are handed back once it is found.
    case RecvState::RECV_GARBAGE: return HANDSHAKE_BUFFER_SIZE - m_recv_buffer.size();
    case RecvState::RECV_VERSION:
    case RecvState::RECV_PACKET:
        if (m_recv_buffer.size() < V2PacketCipher::LENGTH_LEN) return V2PacketCipher::LENGTH_LEN - m_recv_buffer.size();
        return m_recv_len + V2PacketCipher::EXPANSION - m_recv_buffer.size();
    case RecvState::RECV_MESSAGE_READY:
    case RecvState::RECV_V1: return 0;
    }
    Assume(false);
    return 0;
}

bool V2Transport::FeedReceivedBytes(std::span<const uint8_t>& bytes)
{
    LOCK(m_recv_mutex);
    if (m_recv_state == RecvState::RECV_V1) return m_v1_fallback.FeedReceivedBytes(bytes);

    while (!bytes.empty()) {
        const size_t max{MaxBytesToProcess()};
        const size_t n{std::min(bytes.size(), max)};
        if (m_recv_buffer.capacity() < m_recv_buffer.size() + n) {
            switch (m_recv_state) {
            case RecvState::RECV_PREFIX:
            case RecvState::RECV_KEY:
            case RecvState::RECV_GARBAGE:
                // The whole handshake fits in one allocation.
                m_recv_buffer.reserve(HANDSHAKE_BUFFER_SIZE);
                break;
            case RecvState::RECV_VERSION:
            case RecvState::RECV_PACKET:
                // Never past the packet, and at most 256 KiB or the bytes already received ahead of
                // them: an announced length the peer never sends costs little memory. Quadrupling moves
                // a large packet at most twice, and the freed blocks stay small enough for the
                // allocator to keep them for the next packet.
                m_recv_buffer.reserve(m_recv_buffer.size() +
                                      std::min(max, std::max(bytes.size() + MAX_RESERVE_AHEAD,
                                                             4 * m_recv_buffer.capacity() - m_recv_buffer.size())));
                break;
            case RecvState::RECV_MESSAGE_READY:
            case RecvState::RECV_V1:
                break;
            }
        }
        m_recv_buffer.insert(m_recv_buffer.end(), bytes.begin(), bytes.begin() + n);
        bytes = bytes.subspan(n);

        switch (m_recv_state) {
        case RecvState::RECV_PREFIX:
            if (!ProcessReceivedPrefixBytes()) return false;
            // The rest goes to the plaintext transport on the caller's next call.
            if (m_recv_state == RecvState::RECV_V1) return true;
            break;
        case RecvState::RECV_KEY:
            if (!ProcessReceivedKeyBytes()) return false;
            break;
        case RecvState::RECV_GARBAGE: {
            const size_t past_terminator{ProcessReceivedGarbageBytes(n)};
            if (past_terminator == GARBAGE_FAILED) return false;
            // Those bytes belong to the first packet: back into the span they came from.
            bytes = std::span{bytes.data() - past_terminator, bytes.size() + past_terminator};
            break;
        }
        case RecvState::RECV_VERSION:
        case RecvState::RECV_PACKET:
            if (!ProcessReceivedPacketBytes()) return false;
            break;
        case RecvState::RECV_MESSAGE_READY:
            // The rest waits until the message has been taken.
            return true;
        case RecvState::RECV_V1:
            Assume(false);
            return false;
        }
    }
    return true;
}

bool V2Transport::ProcessReceivedPrefixBytes()
{
    AssertLockHeld(m_recv_mutex);
    const auto prefix{V1Prefix(m_magic)};
    Assume(m_recv_buffer.size() <= prefix.size());
    if (!std::equal(m_recv_buffer.begin(), m_recv_buffer.end(), prefix.begin())) {
        // Not a plaintext header of this chain: the bytes start the peer's key.
        m_recv_state = RecvState::RECV_KEY;
        LOCK(m_send_mutex);
        m_send_state = SendState::SEND_HANDSHAKE;
        BeginHandshakeSend();
    } else if (m_recv_buffer.size() == prefix.size()) {
        LOCK(m_send_mutex);
        std::span<const uint8_t> held{m_recv_buffer};
        // Less than a header: the plaintext transport only buffers it.
        const bool fed{m_v1_fallback.FeedReceivedBytes(held)};
        Assume(fed && held.empty());
        m_recv_state = RecvState::RECV_V1;
        m_send_state = SendState::SEND_V1;
        ReleaseMemory(m_recv_buffer);
        ReleaseMemory(m_send_buffer);
        ReleaseMemory(m_send_garbage);
    }
    return true;
}

bool V2Transport::ProcessReceivedKeyBytes()
{
    AssertLockHeld(m_recv_mutex);
    // A plaintext "version" header of another chain: a matching message start was caught in the prefix state.
    if (!m_initiator && m_recv_buffer.size() >= V1_PREFIX_LEN) {
        const auto prefix{V1Prefix(m_magic)};
        constexpr size_t MAGIC_LEN{std::tuple_size_v<MessageStartChars>};
        if (std::equal(m_recv_buffer.begin() + MAGIC_LEN, m_recv_buffer.begin() + V1_PREFIX_LEN,
                       prefix.begin() + MAGIC_LEN)) {
            LogDebug(BCLog::NET, "V2 transport error: V1 peer with wrong MessageStart %s\n",
                     HexStr(std::span{m_recv_buffer}.first(MAGIC_LEN)));
            return false;
        }
    }
    if (m_recv_buffer.size() == EllSwiftKey::size()) {
        LOCK(m_send_mutex);
        m_cipher.DeriveKeys(EllSwiftKey{std::as_bytes(std::span{m_recv_buffer})}, m_initiator, /*decrypt_own=*/false,
                            m_magic);
        m_recv_state = RecvState::RECV_GARBAGE;
        m_recv_buffer.clear();

        m_send_state = SendState::SEND_ENCRYPTED;
        const auto& terminator{m_cipher.SendTerminator()};
        const auto* terminator_bytes{reinterpret_cast<const uint8_t*>(terminator.data())};
        m_send_buffer.insert(m_send_buffer.end(), terminator_bytes, terminator_bytes + terminator.size());
        // The version packet: empty contents, authenticating our garbage.
        m_send_buffer.resize(m_send_buffer.size() + V2PacketCipher::EXPANSION);
        m_cipher.EncryptPacket({}, std::as_bytes(std::span{m_send_garbage}), /*ignore=*/false,
                               std::as_writable_bytes(std::span{m_send_buffer}.last(V2PacketCipher::EXPANSION)));
        ReleaseMemory(m_send_garbage);
    }
    return true;
}

size_t V2Transport::ProcessReceivedGarbageBytes(size_t appended)
{
    AssertLockHeld(m_recv_mutex);
    const auto& terminator{m_cipher.ReceiveTerminator()};
    const auto* term_begin{reinterpret_cast<const uint8_t*>(terminator.data())};
    // Earlier bytes were searched already; a terminator may straddle them and the new ones.
    const size_t searched{m_recv_buffer.size() - appended};
    const size_t from{searched < terminator.size() ? 0 : searched - (terminator.size() - 1)};
    const auto found{std::search(m_recv_buffer.begin() + from, m_recv_buffer.end(), term_begin,
                                 term_begin + terminator.size())};
    if (found != m_recv_buffer.end()) {
        const auto garbage_end{found - m_recv_buffer.begin()};
        const size_t past_terminator{m_recv_buffer.size() - (garbage_end + terminator.size())};
        m_recv_garbage.assign(m_recv_buffer.begin(), found);
        ReleaseMemory(m_recv_buffer);
        m_recv_state = RecvState::RECV_VERSION;
        return past_terminator;
    }
    if (m_recv_buffer.size() >= HANDSHAKE_BUFFER_SIZE) {
        LogDebug(BCLog::NET, "V2 transport error: missing garbage terminator, peer=%d\n", m_node_id);
        return GARBAGE_FAILED;
    }
    return 0;
}

bool V2Transport::ProcessReceivedPacketBytes()
{
    AssertLockHeld(m_recv_mutex);
    if (m_recv_buffer.size() == V2PacketCipher::LENGTH_LEN) {
        m_recv_len = m_cipher.DecryptPacketLength(std::as_bytes(std::span{m_recv_buffer}));
        if (m_recv_len > MAX_CONTENTS_LEN) {
            LogDebug(BCLog::NET, "V2 transport error: packet too large (%u bytes), peer=%d\n", m_recv_len, m_node_id);
            return false;
        }
    } else if (m_recv_buffer.size() > V2PacketCipher::LENGTH_LEN &&
               m_recv_buffer.size() == m_recv_len + V2PacketCipher::EXPANSION) {
        bool ignore{false};
        // Decrypted in place: the contents replace their ciphertext, so a large packet is never copied.
        const auto packet{std::as_writable_bytes(std::span{m_recv_buffer})};
        if (!m_cipher.DecryptPacket(packet.subspan(V2PacketCipher::LENGTH_LEN), std::as_bytes(std::span{m_recv_garbage}),
                                    ignore, packet.subspan(CONTENTS_OFFSET, m_recv_len))) {
            LogDebug(BCLog::NET, "V2 transport error: packet decryption failure (%u bytes), peer=%d\n", m_recv_len,
                     m_node_id);
            return false;
        }
        // The garbage authenticates the first packet only, whatever that packet is.
        ReleaseMemory(m_recv_garbage);
        RandAddEvent(ReadLE32(m_recv_buffer.data() + m_recv_buffer.size() - 4));
        if (!ignore) {
            // The version packet's contents carry no meaning yet.
            m_recv_state = m_recv_state == RecvState::RECV_VERSION ? RecvState::RECV_PACKET
                                                                    : RecvState::RECV_MESSAGE_READY;
        }
        if (m_recv_state == RecvState::RECV_MESSAGE_READY) {
            m_recv_decode_buffer = std::move(m_recv_buffer);
        }
        ReleaseMemory(m_recv_buffer);
    }
    return true;
}

bool V2Transport::HasCompleteMessage() const
{
    LOCK(m_recv_mutex);
    if (m_recv_state == RecvState::RECV_V1) return m_v1_fallback.HasCompleteMessage();
    return m_recv_state == RecvState::RECV_MESSAGE_READY;
}

CNetMessage V2Transport::GetReceivedMessage(NodeClock::time_point time, bool& reject)
{
    LOCK(m_recv_mutex);
    if (m_recv_state == RecvState::RECV_V1) return m_v1_fallback.GetReceivedMessage(time, reject);
    Assert(m_recv_state == RecvState::RECV_MESSAGE_READY);

    std::span<const uint8_t> contents{std::span{m_recv_decode_buffer}.subspan(CONTENTS_OFFSET, m_recv_len)};
    const std::optional<std::string> type{DecodeV2MessageType(contents)};
    CNetMessage msg{DataStream{}};
    msg.m_wire_size = m_recv_len + V2PacketCipher::EXPANSION;
    if (type) {
        // Copied by hand: the stream's allocator would copy the bytes one at a time.
        msg.m_payload.resize(contents.size());
        if (!contents.empty()) std::memcpy(msg.m_payload.data(), contents.data(), contents.size());
        reject = false;
        msg.m_msg_type = *type;
        msg.m_received_at = time;
        msg.m_payload_size = uint32_t(contents.size());
    } else {
        LogDebug(BCLog::NET, "V2 transport error: invalid message type (%u bytes contents), peer=%d\n", m_recv_len,
                 m_node_id);
        reject = true;
    }
    ReleaseMemory(m_recv_decode_buffer);
    m_recv_state = RecvState::RECV_PACKET;
    return msg;
}

bool V2Transport::QueueMessageForSending(CSerializedNetMsg& msg) noexcept
{
    LOCK(m_send_mutex);
    if (m_send_state == SendState::SEND_V1) return m_v1_fallback.QueueMessageForSending(msg);
    // Only once the handshake and the previous packet are written.
    if (m_send_state != SendState::SEND_ENCRYPTED || !m_send_buffer.empty()) return false;

    // The contents are laid out in the send buffer where their ciphertext goes and encrypted in place.
    const auto short_id{g_v2_short_id_map.Find(msg.msg_type)};
    const size_t contents_len{(short_id ? 1 : V2_LONG_TYPE_SIZE) + msg.payload.size()};
    m_send_buffer.reserve(contents_len + V2PacketCipher::EXPANSION);
    m_send_buffer.assign(CONTENTS_OFFSET, 0);
    if (short_id) {
        m_send_buffer.push_back(*short_id);
    } else {
        // Our own types always fit the 12-byte field.
        Assume(msg.msg_type.size() < V2_LONG_TYPE_SIZE);
        m_send_buffer.resize(CONTENTS_OFFSET + V2_LONG_TYPE_SIZE, 0);
        std::copy_n(msg.msg_type.begin(), std::min(msg.msg_type.size(), V2_LONG_TYPE_SIZE - 1),
                    m_send_buffer.begin() + CONTENTS_OFFSET + 1);
    }
    m_send_buffer.insert(m_send_buffer.end(), msg.payload.begin(), msg.payload.end());
    m_send_buffer.resize(contents_len + V2PacketCipher::EXPANSION);
    const auto packet{std::as_writable_bytes(std::span{m_send_buffer})};
    m_cipher.EncryptPacket(packet.subspan(CONTENTS_OFFSET, contents_len), {}, /*ignore=*/false, packet);
    m_send_type = msg.msg_type;
    ReleaseMemory(msg.payload);
    return true;
}

Transport::BytesToSend V2Transport::PeekBytesToSend(bool have_next_message) const noexcept
{
    LOCK(m_send_mutex);
    if (m_send_state == SendState::SEND_V1) return m_v1_fallback.PeekBytesToSend(have_next_message);
    return {std::span{m_send_buffer}.subspan(m_send_pos),
            m_send_state == SendState::SEND_ENCRYPTED && have_next_message, m_send_type};
}

void V2Transport::MarkBytesSent(size_t bytes_sent) noexcept
{
    LOCK(m_send_mutex);
    if (m_send_state == SendState::SEND_V1) return m_v1_fallback.MarkBytesSent(bytes_sent);
    if (m_send_state == SendState::SEND_HANDSHAKE && m_send_pos == 0 && bytes_sent > 0) {
        LogDebug(BCLog::NET, "start sending v2 handshake to peer=%d\n", m_node_id);
    }
    m_send_pos += bytes_sent;
    Assume(m_send_pos <= m_send_buffer.size());
    if (m_send_pos >= V1_HEADER_WORTH) m_sent_v1_header_worth = true;
    if (m_send_pos == m_send_buffer.size()) {
        m_send_pos = 0;
        ReleaseMemory(m_send_buffer);
    }
}

size_t V2Transport::SendBufferMemoryUsage() const noexcept
{
    LOCK(m_send_mutex);
    if (m_send_state == SendState::SEND_V1) return m_v1_fallback.SendBufferMemoryUsage();
    return sizeof(m_send_buffer) + memusage::DynamicUsage(m_send_buffer);
}

TransportInfo V2Transport::QueryInfo() const noexcept
{
    LOCK(m_recv_mutex);
    switch (m_recv_state) {
    case RecvState::RECV_V1: return {.transport_type = TransportType::V1, .session_id = {}};
    // Reported only once the peer's version packet has proven the session.
    case RecvState::RECV_PACKET:
    case RecvState::RECV_MESSAGE_READY: {
        const auto& id{m_cipher.SessionId()};
        return {.transport_type = TransportType::V2,
                .session_id = uint256{std::span{reinterpret_cast<const unsigned char*>(id.data()), id.size()}}};
    }
    default: return {.transport_type = TransportType::DETECTING, .session_id = {}};
    }
}

bool V2Transport::ShouldRetryWithV1() const noexcept
{
    if (!m_initiator) return false;
    LOCK(m_recv_mutex);
    if (m_recv_state != RecvState::RECV_KEY || !m_recv_buffer.empty()) return false;
    LOCK(m_send_mutex);
    return m_sent_v1_header_worth;
}
