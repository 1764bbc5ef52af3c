// I2P connectivity through the SAM (version 3.1) bridge of an I2P router.
//
// A `Session` is one STREAM-style SAM session: a control connection to the
// bridge that keeps the session alive, a session id, the session's private
// key and the node's own I2P endpoint derived from it. Each stream (one
// inbound through Listen/Accept, or one outbound through Connect) uses a
// fresh TCP connection to the bridge which, once set up, carries the peer's
// bytes. SAM 3.1 has no ports, so every I2P endpoint has port 0.
//
// A persistent session keeps its key in a file (written owner-only and
// atomically) so the node keeps its address across restarts; a transient one
// asks the bridge for a throw-away key. The key is held in locked memory that
// is wiped when the session goes away, and never appears in a message or log
// line. The session is created on first use and again whenever its control
// connection has died.
//
// Thread-safety: every public operation may be called from any thread.
// `m_mutex` guards the session state; Listen holds it while setting up the
// session and the accept stream, Connect only while setting up the session
// and opening the stream socket, so outbound streams are negotiated in
// parallel. Accept waits without it. Every send, read and wait on a SAM
// socket ends within 1000 ms of the shared interrupt being set.
#ifndef QUENTA_I2P_H
#define QUENTA_I2P_H

#include <netaddress.h>
#include <netbase.h>
#include <support/allocators/secure.h>
#include <sync.h>
#include <util/fs.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

namespace i2p {

/** Private keys and destinations as the bridge encodes them, after I2P base64 decoding. */
using Binary = secure_vector<uint8_t>;

/** One stream: the socket that carries it and both of its endpoints (port 0). */
struct Connection {
    /** Empty until the stream is set up. */
    std::unique_ptr<Sock> sock;
    CService local_addr;
    CService peer_addr;
};

/** Swaps the characters in which I2P base64 differs from standard base64 ("+"/"-", "/"/"~"); its own inverse. */
std::string I2PBase64Swap(std::string text);

/** Standard padded base64 with the I2P characters. */
std::string I2PBase64Encode(std::span<const uint8_t> data);

/**
 * Strictly decodes I2P base64. Throws std::runtime_error naming only the
 * text's length, since the text may be a private key.
 */
Binary I2PBase64Decode(std::string_view text);

/** The ".b32.i2p" address of a destination: base32 of its SHA-256. Throws std::runtime_error. */
CNetAddr I2PDestinationToAddress(std::span<const uint8_t> destination);

namespace sam {

/** The SAM version the node speaks. */
inline constexpr std::string_view HELLO_REQUEST{"HELLO VERSION MIN=3.1 MAX=3.1"};
/** The longest line read from the bridge. */
inline constexpr size_t MAX_MSG_SIZE{65536};
/** Key length below which no destination can be read from it, and where its certificate length sits. */
inline constexpr size_t MIN_PRIVATE_KEY_SIZE{387};
inline constexpr size_t CERT_LEN_POS{385};

/** One reply line of the bridge, split into its key=value words. */
struct SamReply {
    /** The whole line, without its line feed. */
    std::string full;
    /** The request it answers; SESSION CREATE is kept only as "SESSION CREATE ..." as it carries the key. */
    std::string request;
    /** Each word's key and, when the word has "=", its value; the first occurrence of a key wins. */
    std::unordered_map<std::string, std::optional<std::string>> keys;

    /** The value of a key that has one; otherwise throws std::runtime_error. */
    const std::string& Value(const std::string& key) const;
};

/** The request as it may appear in messages: SESSION CREATE requests are masked. */
std::string MaskRequest(std::string_view request);

/** Splits a reply line at every single space into keys and values. */
SamReply ParseReply(std::string line, std::string masked_request);

class Session
{
public:
    /** A persistent session whose private key lives in `private_key_file`. */
    Session(fs::path private_key_file, const Proxy& sam_proxy, std::shared_ptr<CThreadInterrupt> interrupt);
    /** A transient session with a key the bridge makes up. */
    Session(const Proxy& sam_proxy, std::shared_ptr<CThreadInterrupt> interrupt);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /**
     * Ensures the session and starts accepting one stream: on success `conn`
     * holds the socket the stream will arrive on and `local_addr`.
     */
    bool Listen(Connection& conn) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /** Waits on the socket Listen gave until a peer connects; on success fills `peer_addr`. */
    bool Accept(Connection& conn) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /**
     * Opens a stream to `to` (port 0). `proxy_error` tells whom to blame for a
     * failure: true for the bridge or the session, false for an unreachable
     * peer or a request refused before anything was sent.
     */
    bool Connect(const CService& to, Connection& conn, bool& proxy_error) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

private:
    /** Sends one request line and reads one reply line; with `check_result`, RESULT must be OK. */
    SamReply Exchange(const Sock& sock, const std::string& request, bool check_result) const;

    void CreateIfNotCreatedAlready() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    std::unique_ptr<Sock> OpenControlSocket() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void GenerateDestination(const Sock& sock) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void CreateAndStoreKey(const Sock& sock) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    std::unique_ptr<Sock> StartStreamAccept() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** The public destination at the start of the key. */
    Binary OwnDestination() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** Closes the control socket (ending the session at the bridge) and forgets the id and key. */
    void Disconnect() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** Drops the session when its control socket has died. */
    void CheckControlSock() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /** Empty for a transient session. */
    const fs::path m_key_file;
    const Proxy m_sam_proxy;
    const std::shared_ptr<CThreadInterrupt> m_interrupt;

    mutable Mutex m_mutex;
    Binary m_key GUARDED_BY(m_mutex);
    /** Present exactly while a session exists at the bridge. */
    std::unique_ptr<Sock> m_control_sock GUARDED_BY(m_mutex);
    CService m_own_address GUARDED_BY(m_mutex);
    /** Ten characters while a session exists, empty otherwise. */
    std::string m_session_id GUARDED_BY(m_mutex);
    const bool m_transient;
};

} // namespace sam
} // namespace i2p

#endif // QUENTA_I2P_H
