// The message layer of the node's HTTP/1.1 server: the request that every
// handler receives, the incremental parser that fills it from a connection's
// receive buffer, the limits that bound what one request may cost, the query
// lookup used by REST, and the composition of replies.
//
// Parsing is incremental and restartable: bytes that complete a piece (a line,
// body bytes) are consumed once; an incomplete line is left in the buffer and
// read again, whole, when more bytes have arrived. Feeding a request at once or
// one byte at a time gives the same result.
//
// Thread-safety: a request is parsed on the server's socket thread only and is
// then used by one worker at a time. `SendReply` may run on any thread; it
// reaches the connection through a weak reference, so a reply for a connection
// that has gone away is dropped. `HeaderList` has no lock.
#ifndef QUENTA_HTTPREQUEST_H
#define QUENTA_HTTPREQUEST_H

#include <netaddress.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class HTTPRemoteClient;
class LineReader;

namespace quenta_http {

/** A request body that would exceed MAX_BODY_SIZE; answered with 413. Every other parse error is a plain std::runtime_error (400). */
class ContentTooLargeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/** Longest line (request line, header, trailer, chunk size or chunk end) without its line feed. */
inline constexpr size_t MAX_LINE_LENGTH{8192};
/** All header and trailer lines of one request, line ends and the empty line included. */
inline constexpr uint64_t MAX_HEADERS_SIZE{8192};
/** Shortest request line: "GET / HTTP/1.1". */
inline constexpr size_t MIN_REQUEST_LINE_LENGTH{14};
/** Largest decoded body. */
inline constexpr uint64_t MAX_BODY_SIZE{0x2000000};

} // namespace quenta_http

enum class HTTPMethod : int32_t {
    UNKNOWN = 0,
    GET = 1,
    POST = 2,
    HEAD = 3,
    PUT = 4,
};

/** "unknown", "GET", "POST", "HEAD" or "PUT"; any other value is an internal error. */
std::string_view MethodName(HTTPMethod method);

/** Numeric HTTP status codes; any other code may be cast in (its reason phrase is empty). */
enum HTTPStatusCode : int32_t {
    HTTP_OK = 200,
    HTTP_NO_CONTENT = 204,
    HTTP_BAD_REQUEST = 400,
    HTTP_UNAUTHORIZED = 401,
    HTTP_FORBIDDEN = 403,
    HTTP_NOT_FOUND = 404,
    HTTP_BAD_METHOD = 405,
    HTTP_CONTENT_TOO_LARGE = 413,
    HTTP_INTERNAL_SERVER_ERROR = 500,
    HTTP_SERVICE_UNAVAILABLE = 503,
};

/** The reason phrase of a status line; empty for codes the server does not use. */
std::string_view ReasonPhrase(HTTPStatusCode status);

enum class HTTPParseState : int32_t {
    REQUEST_LINE = 0,
    HEADERS = 1,
    BODY = 2,
    COMPLETE = 3,
    FAILED = 4,
};

/** Header fields in the order added or received; duplicate names stay separate entries. Names compare ignoring ASCII case. */
class HeaderList
{
public:
    /** The value of the first entry with this name. */
    std::optional<std::string> Find(std::string_view name) const;
    /** The values of every entry with this name, in order; views into the list. */
    std::vector<std::string_view> FindAll(std::string_view name) const;
    /** Removes every entry with this name, keeping the order of the others. */
    void RemoveAll(std::string_view name);
    void Add(std::string name, std::string value);
    /** "name: value\r\n" for each entry, then "\r\n". */
    std::string Serialize() const;

    /**
     * Reads header (or trailer) lines up to and including the empty line that ends them; true
     * then, false when more bytes are needed. Lines are appended only when `store`; all count
     * against MAX_HEADERS_SIZE. Throws std::runtime_error on a malformed line or the size limit.
     */
    bool ReadLines(LineReader& reader, bool store);

    const std::vector<std::pair<std::string, std::string>>& Entries() const { return m_entries; }

private:
    std::vector<std::pair<std::string, std::string>> m_entries;
    /** Header and trailer bytes consumed so far, line ends included. */
    uint64_t m_bytes_read{0};
};

/**
 * The value of `key` in the query of a request target: the text between the first "?" and the
 * next "#" split at "&", keys and values percent-decoded; the first part whose key matches
 * exactly wins, and a part without "=" has the empty value. None when no part matches.
 */
std::optional<std::string> QueryParameterFromTarget(std::string_view target, std::string_view key);

/** A reply's status line and headers, as they go on the wire. */
struct HTTPResponse {
    uint8_t m_version_major;
    uint8_t m_version_minor;
    HTTPStatusCode m_status;
    HeaderList m_headers;

    /** "HTTP/<major>.<minor> <code> <reason>\r\n" followed by the serialized headers. */
    std::string HeaderBlock() const;
};

class HTTPRequest : public std::enable_shared_from_this<HTTPRequest>
{
public:
    /** An empty request to be parsed from the bytes that `client` receives. */
    explicit HTTPRequest(std::weak_ptr<HTTPRemoteClient> client = {}) : m_client{std::move(client)} {}
    HTTPRequest(const HTTPRequest&) = delete;
    HTTPRequest& operator=(const HTTPRequest&) = delete;

    HTTPMethod Method() const { return m_method; }
    /** The request target exactly as received (not decoded; query and fragment included). */
    const std::string& Target() const { return m_target; }
    /** The decoded body (chunk framing removed). */
    const std::string& Body() const { return m_body; }
    uint8_t VersionMinor() const { return m_version_minor; }
    HTTPParseState ParseState() const { return m_parse_state; }
    const HeaderList& Headers() const { return m_headers; }

    /** The value of the first request header with this name (any letter case). */
    std::optional<std::string> FindHeader(std::string_view name) const { return m_headers.Find(name); }
    std::optional<std::string> QueryParameter(std::string_view key) const { return QueryParameterFromTarget(m_target, key); }
    /** The peer of the connection, or an unset CService when the connection is gone. */
    CService PeerAddress() const;

    /**
     * Adds a header to the reply. Throws std::invalid_argument when the name or value holds a
     * carriage return, line feed or NUL, which would let the text forge headers or a reply.
     */
    void AddReplyHeader(std::string name, std::string value);

    /**
     * Completes the reply and hands it to the connection (from any thread). A handler replies
     * exactly once and before it returns; later replies to the same request are dropped with a
     * warning. No body is sent for HEAD, 1xx and 204 (a HEAD reply still announces the length
     * the body would have). The connection is kept open unless the request's version and its
     * "Connection" header, or a "Connection: close" in the reply, say otherwise.
     */
    void SendReply(HTTPStatusCode status, std::span<const std::byte> body = {});
    void SendReply(HTTPStatusCode status, std::string_view body) { SendReply(status, std::as_bytes(std::span{body})); }

    /**
     * A reply the server makes itself: adds "Cache-Control: no-store", a plain-text content type
     * unless one is set, and "X-Content-Type-Options: nosniff", then SendReply.
     */
    void SendErrorReply(HTTPStatusCode status, std::string_view text = {});

    /** Whether SendReply has run for this request. */
    bool ReplySent() const { return m_reply_sent.load(); }

    /**
     * Announces that the reply comes later, from another thread that keeps the request alive
     * (through shared_from_this); the worker then returns without answering 500 "no reply".
     */
    void DeferReply() { m_reply_deferred.store(true); }
    bool ReplyDeferred() const { return m_reply_deferred.load(); }

    /** The request line; true when it is complete. Throws std::runtime_error on a malformed line. */
    bool ParseRequestLine(LineReader& reader);
    /** The header block; true when it is complete. Throws std::runtime_error on malformed headers. */
    bool ParseHeaders(LineReader& reader);
    /**
     * The body (Content-Length or chunked, with trailers); true when it is complete. Throws
     * quenta_http::ContentTooLargeError above the body limit, std::runtime_error otherwise.
     */
    bool ParseBody(LineReader& reader);

private:
    friend void ParseBufferedInput(std::string& buffer, HTTPRequest& request);

    /** Builds the status line and headers and decides whether the connection stays open. */
    HTTPResponse MakeResponse(HTTPStatusCode status, size_t body_size, bool& body_allowed, bool& keep_alive);

    HTTPMethod m_method{HTTPMethod::UNKNOWN};
    std::string m_target;
    // HTTP/1.1 until the request line is read, so replies to requests that fail before say so.
    uint8_t m_version_major{1};
    uint8_t m_version_minor{1};
    HeaderList m_headers;
    std::string m_body;
    // Never keeps the connection alive.
    const std::weak_ptr<HTTPRemoteClient> m_client;
    HeaderList m_reply_headers;
    // The chunk being read when the body is chunked.
    uint64_t m_chunk_size{0};
    bool m_chunk_size_known{false};
    uint64_t m_chunk_bytes_read{0};
    HTTPParseState m_parse_state{HTTPParseState::REQUEST_LINE};
    std::atomic<bool> m_reply_sent{false};
    std::atomic<bool> m_reply_deferred{false};
};

/**
 * Parses the bytes in `buffer` into `request` as far as they go and erases the bytes consumed;
 * an incomplete line stays, and so do the bytes after a complete request (a pipelined next
 * request). Does nothing for an empty buffer or a request that is COMPLETE or FAILED. On a parse
 * error the request becomes FAILED, the buffer is cleared and the exception propagates.
 */
void ParseBufferedInput(std::string& buffer, HTTPRequest& request);

#endif // QUENTA_HTTPREQUEST_H
