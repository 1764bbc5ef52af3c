// The encrypted transport (BIP324): an ElligatorSwift key exchange, random
// garbage ended by a terminator, a version packet, then one authenticated,
// encrypted packet per message.
//
// A responder (inbound connection) looks at the peer's first 16 bytes: the
// start of a plaintext "version" header hands the connection to an embedded
// plaintext transport, anything else is taken as the start of the peer's key.
// An initiator (outbound) always speaks the encrypted protocol; when the peer
// closes before answering, ShouldRetryWithV1 tells the connection manager to
// try again in plaintext.
//
// Thread-safety: the receive side and the send side have separate mutexes.
// The receive mutex may be held while taking the send mutex (the prefix
// decision, key completion, ShouldRetryWithV1), never the other way round.
// The embedded plaintext transport's mutexes are taken only inside the
// matching mutex of this one.
#ifndef QUENTA_V2_TRANSPORT_H
#define QUENTA_V2_TRANSPORT_H

#include <key.h>
#include <net_transport.h>
#include <sync.h>
#include <v2_packet_cipher.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

class V2Transport final : public Transport
{
public:
    /** The most garbage a peer may send before its terminator. */
    static constexpr size_t MAX_GARBAGE_LEN{4095};
    /** Largest packet contents: the long type encoding plus the largest payload. */
    static constexpr uint32_t MAX_CONTENTS_LEN{13 + MAX_PROTOCOL_MESSAGE_LENGTH};
    /** The first bytes of a plaintext "version" header: message start, "version", five NULs. */
    static constexpr size_t V1_PREFIX_LEN{16};
    /** Bytes of one plaintext header; a peer that has had this many and answered nothing may be v1 only. */
    static constexpr size_t V1_HEADER_WORTH{24};

    /** Fresh random key, entropy and garbage (0 to 4095 bytes). */
    V2Transport(NodeId node_id, bool initiator);
    /** Given key material and garbage (at most MAX_GARBAGE_LEN bytes); an initiator starts its handshake at once. */
    V2Transport(NodeId node_id, bool initiator, const CKey& key, std::span<const std::byte> ent32,
                std::vector<uint8_t> garbage);

    TransportInfo QueryInfo() const noexcept override EXCLUSIVE_LOCKS_REQUIRED(!m_recv_mutex);

    bool HasCompleteMessage() const override EXCLUSIVE_LOCKS_REQUIRED(!m_recv_mutex);
    bool FeedReceivedBytes(std::span<const uint8_t>& bytes) override
        EXCLUSIVE_LOCKS_REQUIRED(!m_recv_mutex, !m_send_mutex);
    CNetMessage GetReceivedMessage(NodeClock::time_point time, bool& reject) override
        EXCLUSIVE_LOCKS_REQUIRED(!m_recv_mutex);

    bool QueueMessageForSending(CSerializedNetMsg& msg) noexcept override EXCLUSIVE_LOCKS_REQUIRED(!m_send_mutex);
    BytesToSend PeekBytesToSend(bool have_next_message) const noexcept override EXCLUSIVE_LOCKS_REQUIRED(!m_send_mutex);
    void MarkBytesSent(size_t bytes_sent) noexcept override EXCLUSIVE_LOCKS_REQUIRED(!m_send_mutex);
    size_t SendBufferMemoryUsage() const noexcept override EXCLUSIVE_LOCKS_REQUIRED(!m_send_mutex);

    bool ShouldRetryWithV1() const noexcept override EXCLUSIVE_LOCKS_REQUIRED(!m_recv_mutex, !m_send_mutex);

private:
    enum class RecvState : uint8_t {
        /** Responder only: deciding from the first 16 bytes whether the peer speaks plaintext. */
        RECV_PREFIX = 0,
        /** Reading the peer's 64-byte public key. */
        RECV_KEY = 1,
        /** Reading garbage until the peer's terminator. */
        RECV_GARBAGE = 2,
        /** Reading packets until the first one that is not a decoy (the version packet). */
        RECV_VERSION = 3,
        /** Reading message packets. */
        RECV_PACKET = 4,
        /** A decrypted message waits to be taken. */
        RECV_MESSAGE_READY = 5,
        /** Everything goes to the plaintext transport. */
        RECV_V1 = 6,
    };
    enum class SendState : uint8_t {
        /** Responder before the prefix decision: nothing is offered for sending. */
        SEND_UNDECIDED = 0,
        /** Our key and garbage are buffered; waiting for the peer's key. */
        SEND_HANDSHAKE = 1,
        /** Keys derived: terminator, version packet and then messages. */
        SEND_ENCRYPTED = 2,
        /** Everything goes to the plaintext transport. */
        SEND_V1 = 3,
    };

    void BeginHandshakeSend() EXCLUSIVE_LOCKS_REQUIRED(m_send_mutex);
    size_t MaxBytesToProcess() const EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    bool ProcessReceivedPrefixBytes() EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex, !m_send_mutex);
    bool ProcessReceivedKeyBytes() EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex, !m_send_mutex);
    /** ProcessReceivedGarbageBytes' result when the garbage limit is passed without a terminator. */
    static constexpr size_t GARBAGE_FAILED{SIZE_MAX};
    /**
     * Looks for the peer's terminator, which may end inside the `appended`
     * newest bytes. Returns how many of them follow it (to be read as packet
     * bytes), or GARBAGE_FAILED.
     */
    size_t ProcessReceivedGarbageBytes(size_t appended) EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);
    bool ProcessReceivedPacketBytes() EXCLUSIVE_LOCKS_REQUIRED(m_recv_mutex);

    /** Derived once DeriveKeys has run with both mutexes held; afterwards the send ciphers are used only under the
     * send mutex and the receive ciphers only under the receive mutex. */
    V2PacketCipher m_cipher;
    const bool m_initiator;
    const NodeId m_node_id;
    const MessageStartChars m_magic;
    V1Transport m_v1_fallback;

    mutable Mutex m_recv_mutex;
    RecvState m_recv_state GUARDED_BY(m_recv_mutex);
    /** Bytes of the current prefix, key, garbage or packet. */
    std::vector<uint8_t> m_recv_buffer GUARDED_BY(m_recv_mutex);
    /** The peer's garbage: associated data of its first packet. */
    std::vector<uint8_t> m_recv_garbage GUARDED_BY(m_recv_mutex);
    /** The waiting message's packet, its m_recv_len contents decrypted in place after the length and header bytes. */
    std::vector<uint8_t> m_recv_decode_buffer GUARDED_BY(m_recv_mutex);
    /** Contents length of the packet being read (once its length field is complete) or waiting. */
    uint32_t m_recv_len GUARDED_BY(m_recv_mutex){0};

    mutable Mutex m_send_mutex;
    SendState m_send_state GUARDED_BY(m_send_mutex);
    std::vector<uint8_t> m_send_buffer GUARDED_BY(m_send_mutex);
    /** Bytes of m_send_buffer already written. */
    uint32_t m_send_pos GUARDED_BY(m_send_mutex){0};
    /** Our garbage, kept until it has served as associated data of our version packet. */
    std::vector<uint8_t> m_send_garbage GUARDED_BY(m_send_mutex);
    /** Type of the message in the send buffer; empty while only handshake bytes were buffered. */
    std::string m_send_type GUARDED_BY(m_send_mutex);
    /** At least one plaintext header's worth of bytes has been written. */
    bool m_sent_v1_header_worth GUARDED_BY(m_send_mutex){false};
};

#endif // QUENTA_V2_TRANSPORT_H
