// Publishing the node as a Tor onion service through the control port of a
// local Tor daemon.
//
// `TorControlConnection` is the client end of the control protocol: one TCP
// connection over which one command line is sent at a time and numbered reply
// lines come back. It assembles replies from the byte stream and hands each
// synchronous reply to the handler queued with its command, strictly in
// order; asynchronous events (codes 600 and up) are dropped. A reply is
// bounded in line length and line count, so a hostile control port cannot
// make it grow without bound.
//
// `TorController` runs the "torcontrol" thread: it connects, authenticates
// (no authentication, a password, or the SAFECOOKIE challenge), asks Tor for
// a version 3 onion service forwarding to a local endpoint of the node,
// advertises the onion endpoint as a local address and, unless an onion proxy
// was configured, installs Tor's SOCKS listener as the onion proxy. A lost
// connection withdraws the endpoint and is retried after a delay that grows
// by half each time, up to ten minutes. Secrets stay out of logs: the password
// goes out hex encoded, the service key lives only in an owner-only file, and
// key values in logged replies are redacted.
//
// Thread-safety: a `TorControlConnection` and its handlers belong to one
// thread. Of a `TorController` only `Interrupt`, `Join` and the destructor are
// called from other threads.
#ifndef QUENTA_TORCONTROL_H
#define QUENTA_TORCONTROL_H

#include <netaddress.h>
#include <util/fs.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

/** One reply of the control port. */
struct TorControlReply {
    /** The status code of the last line read; 0 when empty or when a line's code is not a number. */
    int code{0};
    /** Each line without its status code, separator and line end. */
    std::vector<std::string> lines;

    void Clear()
    {
        code = 0;
        lines.clear();
    }
};

class TorControlConnection
{
public:
    using ReplyHandlerCB = std::function<void(TorControlConnection&, const TorControlReply&)>;

    /** Sends are aborted when `interrupt` is set. */
    explicit TorControlConnection(CThreadInterrupt& interrupt);
    ~TorControlConnection();
    TorControlConnection(const TorControlConnection&) = delete;
    TorControlConnection& operator=(const TorControlConnection&) = delete;

    /** Resolves `address` (host or host:port) and connects, dropping any previous connection. */
    bool Connect(const std::string& address);
    /** Closes the socket; waiting handlers are dropped uncalled. */
    void Disconnect();
    /** Whether the socket still reports a live connection. */
    bool IsConnected() const;
    /** Whether data can be read within `timeout`; a socket error disconnects. */
    bool WaitForData(std::chrono::milliseconds timeout);
    /** Reads once and dispatches complete replies; false when the connection should be given up. */
    bool ReceiveAndProcess();
    /** Sends `command` and a line end and queues `handler` for its reply; false (nothing queued) when not sent. */
    bool Command(const std::string& command, ReplyHandlerCB handler);

private:
    /** Consumes the complete lines of the receive buffer; throws std::runtime_error on an oversized reply. */
    bool ProcessBuffer();

    CThreadInterrupt& m_interrupt;
    std::unique_ptr<Sock> m_sock;
    TorControlReply m_reply;
    std::deque<ReplyHandlerCB> m_handlers;
    std::string m_recv_buffer;
};

/** The type of a reply line (the text before the first space) and its arguments (after it). */
std::pair<std::string, std::string> SplitReplyLine(std::string_view line);

/**
 * The KEY=VALUE pairs at the start of `text`, quoted values unescaped; reading stops at the first
 * argument without "=". Empty when a key runs to the end of the text or a quoted value is not closed.
 */
std::map<std::string, std::string> ParseReplyMapping(std::string_view text);

/** The HMAC-SHA256 keyed with `key` over the cookie, the client nonce and the server nonce. */
std::vector<uint8_t> ComputeSafeCookieHash(std::string_view key, std::span<const uint8_t> cookie,
                                           std::span<const uint8_t> client_nonce, std::span<const uint8_t> server_nonce);

/** 127.0.0.1 at `port`: where Tor forwards onion connections by default. */
CService LoopbackOnionTarget(uint16_t port);

/** Where the onion service's private key is kept, in the network's data directory. */
fs::path OnionKeyFilePath();

/** What may be read from the key file: a key as Tor returns it, or the request for a new one. */
bool IsWellFormedOnionKey(std::string_view key);

/** The reply line with the values of secret keys (PrivateKey, ClientAuth...) replaced, for logging. */
std::string RedactReplyLine(std::string_view line);

class TorController
{
public:
    /** Loads the cached key and starts the "torcontrol" thread. */
    TorController(const std::string& control_address, const CService& target);
    ~TorController();
    TorController(const TorController&) = delete;
    TorController& operator=(const TorController&) = delete;

    /** Stops reconnecting and wakes the thread; returns at once. */
    void Interrupt();
    /** Waits for the thread. */
    void Join();

private:
    void ThreadControl();
    void connected_cb(TorControlConnection& conn);
    void disconnected_cb(TorControlConnection& conn);
    void protocolinfo_cb(TorControlConnection& conn, const TorControlReply& reply);
    void authchallenge_cb(TorControlConnection& conn, const TorControlReply& reply);
    void auth_cb(TorControlConnection& conn, const TorControlReply& reply);
    void add_onion_cb(TorControlConnection& conn, const TorControlReply& reply, bool pow_enabled);
    void get_socks_cb(TorControlConnection& conn, const TorControlReply& reply);
    /** Sends ADD_ONION with the current key, asking for PoW defenses or not. */
    void SendAddOnion(TorControlConnection& conn, bool pow_enabled);
    /** Wipes the SAFECOOKIE secrets of the last exchange. */
    void ForgetCookie();

    CThreadInterrupt m_interrupt;
    std::thread m_thread;
    const std::string m_control_address;
    TorControlConnection m_conn;
    std::string m_onion_key;
    /** The key as the key file holds it, so the file is rewritten only when the key changes. */
    std::string m_saved_key;
    std::string m_service_id;
    std::atomic<bool> m_reconnect{true};
    double m_retry_delay{1.0};
    CService m_onion_service;
    const CService m_target;
    std::vector<uint8_t> m_cookie;
    std::vector<uint8_t> m_client_nonce;
};

#endif // QUENTA_TORCONTROL_H
