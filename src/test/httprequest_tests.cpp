#include <httprequest.h>

#include <httpremoteclient.h>
#include <test/util/http_parse.h>
#include <test/util/scripted_sock.h>
#include <util/linereader.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <cerrno>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

/** A request that follows every parsed one in the buffer; it must be left untouched. */
const std::string PIPELINED{"GET /next HTTP/1.1\r\n\r\n"};

struct ParseRow {
    std::string name{};
    std::string input{};
    /** Empty for a complete or incomplete request. */
    std::string error{};
    bool too_large{false};
    /** For requests: whether they complete, and what they hold. */
    bool complete{true};
    HTTPMethod method{HTTPMethod::GET};
    std::string target{"/"};
    std::string body{};
    int minor{1};
    std::vector<std::pair<std::string, std::string>> headers{};
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

/** A header block (request line excluded) of exactly `size` bytes: one long header, its line end and the empty line. */
std::string HeaderBlockOfSize(size_t size) { return "X: " + Repeat('a', size - 7) + "\r\n\r\n"; }

std::vector<ParseRow> ParseRows()
{
    const std::string get{"GET / HTTP/1.1\r\n"};
    return {
        // Request line.
        {.name = "shortest request line", .input = get + "\r\n"},
        {.name = "line of 13 characters", .input = "GET / HTTP/1.\r\n\r\n", .error = "HTTP request line too short"},
        {.name = "NUL in request line", .input = "GET /a\0b HTTP/1.1\r\n\r\n"s, .error = "Invalid request line contains NUL"},
        {.name = "version without minor", .input = "GET /abc HTTP/1\r\n\r\n", .error = "HTTP request line malformed"},
        {.name = "doubled space", .input = "GET  /abc HTTP/1.1\r\n\r\n", .error = "HTTP request line malformed"},
        {.name = "two parts", .input = "GET /abcdefghijk\r\n\r\n", .error = "HTTP request line malformed"},
        {.name = "not HTTP", .input = "GET / XTTP/1.1/\r\n\r\n", .error = "HTTP request line malformed"},
        {.name = "HTTP/ later in version", .input = "GET / xHTTP/1.1\r\n\r\n", .error = "HTTP request line malformed"},
        {.name = "three version numbers", .input = "GET / HTTP/1.1.1\r\n\r\n", .error = "HTTP request line malformed"},
        {.name = "HTTP/2.0", .input = "GET / HTTP/2.0\r\n\r\n", .error = "HTTP bad version"},
        {.name = "HTTP/1.10", .input = "GET / HTTP/1.10\r\n\r\n", .error = "HTTP bad version"},
        {.name = "HTTP/1.x", .input = "GET / HTTP/1.x\r\n\r\n", .error = "HTTP bad version"},
        {.name = "HTTP/1.0", .input = "GET /old HTTP/1.0\r\n\r\n", .target = "/old", .minor = 0},
        {.name = "HTTP/1.9", .input = "GET / HTTP/1.9\r\n\r\n", .minor = 9},
        {.name = "lower-case method", .input = "get / HTTP/1.1\r\n\r\n", .method = HTTPMethod::UNKNOWN},
        {.name = "unknown method", .input = "DELETE /x HTTP/1.1\r\n\r\n", .method = HTTPMethod::UNKNOWN, .target = "/x"},
        {.name = "method only line", .input = "POST  HTTP/1.1\r\n\r\n", .method = HTTPMethod::POST, .target = ""},
        {.name = "HEAD", .input = "HEAD /h HTTP/1.1\r\n\r\n", .method = HTTPMethod::HEAD, .target = "/h"},
        {.name = "PUT", .input = "PUT /p?q=1 HTTP/1.1\r\n\r\n", .method = HTTPMethod::PUT, .target = "/p?q=1"},
        {.name = "bare line feeds", .input = "GET / HTTP/1.1\nA: b\n\n", .headers = {{"A", "b"}}},
        {.name = "line over 8192 bytes", .input = "GET /" + Repeat('a', 8190), .error = "max_line_length exceeded by LineReader"},
        {.name = "request line of 8192 bytes", .input = "GET /" + Repeat('a', 8178) + " HTTP/1.1\n\r\n", .target = "/" + Repeat('a', 8178)},
        // Headers.
        {.name = "value trimmed", .input = get + "X-A: \t v w  \r\nX-A:\r\n\r\n", .headers = {{"X-A", "v w"}, {"X-A", ""}}},
        {.name = "empty name", .input = get + ": v\r\n\r\n", .error = "Empty HTTP header name"},
        {.name = "space in name", .input = get + "X A: v\r\n\r\n", .error = "Invalid header field-name contains whitespace"},
        {.name = "folded line", .input = get + "A: b\r\n c\r\n\r\n", .error = "HTTP header missing colon (:)"},
        {.name = "tab before colon", .input = get + "A\t: b\r\n\r\n", .error = "Invalid header field-name contains whitespace"},
        {.name = "missing colon", .input = get + "Xv\r\n\r\n", .error = "HTTP header missing colon (:)"},
        {.name = "inner carriage return", .input = get + "X: a\rb\r\n\r\n", .error = "Header contains invalid character"},
        {.name = "NUL in header", .input = get + "X: a\0b\r\n\r\n"s, .error = "Header contains invalid character"},
        {.name = "headers of 8192 bytes", .input = get + HeaderBlockOfSize(8192), .headers = {{"X", Repeat('a', 8185)}}},
        {.name = "headers of 8193 bytes", .input = get + HeaderBlockOfSize(8193), .error = "HTTP headers exceed size limit"},
        // Content-Length.
        {.name = "length body", .input = "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", .method = HTTPMethod::POST, .body = "hello",
         .headers = {{"Content-Length", "5"}}},
        {.name = "length body incomplete", .input = "POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\nhello", .complete = false},
        {.name = "equal lengths", .input = "POST / HTTP/1.1\r\ncontent-length: 2\r\nContent-Length: 2\r\n\r\nab", .method = HTTPMethod::POST,
         .body = "ab", .headers = {{"content-length", "2"}, {"Content-Length", "2"}}},
        {.name = "5 and 05", .input = get + "Content-Length: 5\r\nContent-Length: 05\r\n\r\nhello", .error = "Differing Content-Length values"},
        {.name = "signed length", .input = get + "Content-Length: +5\r\n\r\nhello", .error = "Cannot parse Content-Length value"},
        {.name = "negative length", .input = get + "Content-Length: -1\r\n\r\n", .error = "Cannot parse Content-Length value"},
        {.name = "hexadecimal length", .input = get + "Content-Length: 0x5\r\n\r\nhello", .error = "Cannot parse Content-Length value"},
        {.name = "empty length", .input = get + "Content-Length:\r\n\r\n", .error = "Cannot parse Content-Length value"},
        {.name = "length 2^64", .input = get + "Content-Length: 18446744073709551616\r\n\r\n", .error = "Cannot parse Content-Length value"},
        {.name = "largest length", .input = get + "Content-Length: 33554432\r\n\r\n", .complete = false},
        {.name = "length above limit", .input = get + "Content-Length: 33554433\r\n\r\n", .error = "Max body size exceeded", .too_large = true},
        {.name = "POST without body", .input = "POST / HTTP/1.1\r\n\r\n", .method = HTTPMethod::POST},
        // Chunked.
        {.name = "chunks", .input = "POST / HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\n\r\n1a;ext=1\r\n" + Repeat('z', 26) + "\r\n 2 \r\nab\r\n0\r\n\r\n",
         .method = HTTPMethod::POST, .body = Repeat('z', 26) + "ab", .headers = {{"Transfer-Encoding", "CHUNKED"}}},
        {.name = "trailers not stored", .input = get + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: 1\r\n\r\n", .body = "x",
         .headers = {{"Transfer-Encoding", "chunked"}}},
        {.name = "trailers counted", .input = "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + Repeat('a', 0) + "X: " + Repeat('b', 8000) +
                                              "\r\n\r\n0\r\nT: " + Repeat('c', 200) + "\r\n\r\n",
         .error = "HTTP headers exceed size limit"},
        {.name = "last chunk without trailer end", .input = get + "Transfer-Encoding: chunked\r\n\r\n0\r\n", .complete = false},
        {.name = "chunk without its end", .input = get + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc", .complete = false},
        {.name = "size line starting with ;", .input = get + "Transfer-Encoding: chunked\r\n\r\n;ext\r\n", .error = "Cannot parse chunk length value"},
        {.name = "empty size line", .input = get + "Transfer-Encoding: chunked\r\n\r\n\r\n", .error = "Cannot parse chunk length value"},
        {.name = "size not hexadecimal", .input = get + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", .error = "Cannot parse chunk length value"},
        {.name = "size with prefix", .input = get + "Transfer-Encoding: chunked\r\n\r\n0x1\r\n", .error = "Cannot parse chunk length value"},
        {.name = "chunk too long", .input = get + "Transfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", .error = "Improperly terminated chunk"},
        {.name = "chunk above limit", .input = get + "Transfer-Encoding: chunked\r\n\r\n2000001\r\n", .error = "Chunk will exceed max body size",
         .too_large = true},
        {.name = "chunks adding up above limit", .input = get + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n2000000\r\n",
         .error = "Chunk will exceed max body size", .too_large = true},
        {.name = "chunk size above 64 bits", .input = get + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
         .error = "Cannot parse chunk length value"},
        // Transfer codings other than a lone "chunked" are refused rather than guessed at.
        {.name = "other coding", .input = get + "Transfer-Encoding: gzip\r\n\r\n", .error = "Unsupported HTTP Transfer-Encoding"},
        {.name = "coding list", .input = get + "Transfer-Encoding: gzip, chunked\r\nContent-Length: 1\r\n\r\nx",
         .error = "Unsupported HTTP Transfer-Encoding"},
        {.name = "two codings", .input = get + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         .error = "Unsupported HTTP Transfer-Encoding"},
        {.name = "coding and length", .input = get + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         .error = "HTTP request with both Transfer-Encoding and Content-Length"},
    };
}

TEST(HTTPRequestParse, WholeAndByteByByte)
{
    for (const ParseRow& row : ParseRows()) {
        SCOPED_TRACE(row.name);
        // Complete requests are followed by a pipelined one that must stay in the buffer.
        const bool complete{row.error.empty() && row.complete};
        const std::string input{complete ? row.input + PIPELINED : row.input};
        const test::HTTPParseOutcome whole{test::ParseInPieces(input)};
        if (!row.error.empty()) {
            EXPECT_EQ(whole.state, HTTPParseState::FAILED);
            EXPECT_EQ(whole.error, row.error);
            EXPECT_EQ(whole.too_large, row.too_large);
            EXPECT_EQ(whole.rest, "");
        } else {
            EXPECT_NE(whole.state, HTTPParseState::FAILED) << whole.error;
            EXPECT_EQ(whole.state == HTTPParseState::COMPLETE, complete);
            if (complete) {
                EXPECT_EQ(whole.method, row.method);
                EXPECT_EQ(whole.target, row.target);
                EXPECT_EQ(whole.minor, row.minor);
                EXPECT_EQ(whole.body, row.body);
                EXPECT_EQ(whole.headers, row.headers);
                EXPECT_EQ(whole.rest, PIPELINED);
            }
        }
        EXPECT_EQ(test::ParseInSteps(input, 1), whole);
        EXPECT_EQ(test::ParseInSteps(input, 7), whole);
    }
}

TEST(HTTPRequestParse, FailedRequestParsesNoMore)
{
    HTTPRequest request;
    std::string buffer{"GET / HTTP/3.0\r\n\r\n"};
    EXPECT_THROW(ParseBufferedInput(buffer, request), std::runtime_error);
    buffer = "GET / HTTP/1.1\r\n\r\n";
    ParseBufferedInput(buffer, request);
    EXPECT_EQ(request.ParseState(), HTTPParseState::FAILED);
    EXPECT_EQ(buffer.size(), 18U);
}

TEST(HTTPQueryParameter, Lookup)
{
    const struct {
        std::string target, key;
        std::optional<std::string> value;
    } rows[]{
        {"/rest/x?a=1&b&a=2#c=3", "a", "1"},
        {"/rest/x?a=1&b&a=2#c=3", "b", ""},
        {"/rest/x?a=1&b&a=2#c=3", "c", std::nullopt},
        {"/rest/x?a=1&b&a=2#c=3", "A", std::nullopt},
        {"/rest/x", "a", std::nullopt},
        {"/p?%61=x%20y", "a", "x y"},
        {"/p?a=1&%61=2", "a", "1"},
        {"/p?b=1&%61=2", "a", "2"},
        {"/p?a=1=2", "a", "1=2"},
        {"/p?", "", ""},
        {"/p?x=1?y=2", "x", "1?y=2"},
        {"/p#f?a=1", "a", "1"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(QueryParameterFromTarget(row.target, row.key), row.value) << row.target << " " << row.key;
    }
}

TEST(HTTPHeaderList, CaseInsensitiveOperations)
{
    HeaderList headers;
    headers.Add("Content-Type", "a");
    headers.Add("X", "1");
    headers.Add("content-TYPE", "b");
    EXPECT_EQ(headers.Find("CONTENT-type"), "a");
    EXPECT_EQ(headers.FindAll("content-type"), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_EQ(headers.Find("Content-Typ"), std::nullopt);
    headers.RemoveAll("Content-type");
    EXPECT_EQ(headers.Serialize(), "X: 1\r\n\r\n");
}

TEST(HTTPResponse, StatusLine)
{
    EXPECT_EQ((HTTPResponse{1, 1, HTTP_OK, {}}.HeaderBlock()), "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ((HTTPResponse{1, 0, HTTP_CONTENT_TOO_LARGE, {}}.HeaderBlock()), "HTTP/1.0 413 Content too large\r\n\r\n");
    EXPECT_EQ((HTTPResponse{1, 1, static_cast<HTTPStatusCode>(418), {}}.HeaderBlock()), "HTTP/1.1 418 \r\n\r\n");
}

/** A request parsed from `text` on a connection whose socket records what the server sends. */
struct ReplyFixture {
    explicit ReplyFixture(const std::string& text)
        : sock{std::make_shared<test::ScriptedSock>()},
          client{std::make_shared<HTTPRemoteClient>(0, CService{}, sock, nullptr)},
          request{client}
    {
        std::string buffer{text};
        ParseBufferedInput(buffer, request);
        EXPECT_EQ(request.ParseState(), HTTPParseState::COMPLETE);
    }
    std::shared_ptr<test::ScriptedSock> sock;
    std::shared_ptr<HTTPRemoteClient> client;
    HTTPRequest request;
};

/** Everything after the header block. */
std::string BodyOf(const std::string& sent) { return sent.substr(sent.find("\r\n\r\n") + 4); }

TEST(HTTPReply, ExactBytes)
{
    SetMockTime(1767225600); // 2026-01-01 00:00:00 UTC
    ReplyFixture f{"POST / HTTP/1.1\r\nHost: x\r\n\r\n"};
    f.request.AddReplyHeader("Content-Type", "application/json");
    f.request.SendReply(HTTP_OK, "{}\n");
    SetMockTime(0);
    EXPECT_EQ(f.sock->Sent(),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: Thu, 01 Jan 2026 00:00:00 GMT\r\n"
              "Content-Length: 3\r\n\r\n{}\n");
    EXPECT_FALSE(f.client->m_disconnect);
}

TEST(HTTPReply, Table)
{
    struct Row {
        std::string name;
        std::string request;
        HTTPStatusCode status;
        std::string body;
        std::vector<std::pair<std::string, std::string>> handler_headers;
        /** Headers that must appear exactly once with this value, and names that must not appear. */
        std::vector<std::pair<std::string, std::string>> present;
        std::vector<std::string> absent;
        std::string sent_body;
        bool closes;
        std::string status_line{"HTTP/1.1 200 OK"};
    };
    const std::vector<Row> rows{
        {"1.0 without keep-alive", "GET / HTTP/1.0\r\n\r\n", HTTP_OK, "hi", {}, {{"Content-Type", "text/html; charset=ISO-8859-1"}},
         {"Date", "Content-Length", "Connection"}, "hi", true, "HTTP/1.0 200 OK"},
        {"1.0 with keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", HTTP_OK, "hi", {},
         {{"Connection", "keep-alive"}, {"Content-Length", "2"}}, {"Date"}, "hi", false, "HTTP/1.0 200 OK"},
        {"1.1 keeps", "GET / HTTP/1.1\r\n\r\n", HTTP_OK, "hi", {}, {{"Content-Length", "2"}}, {"Connection"}, "hi", false},
        {"204 is bare", "GET / HTTP/1.1\r\n\r\n", HTTP_NO_CONTENT, "x", {}, {}, {"Content-Length", "Content-Type"}, "", false,
         "HTTP/1.1 204 No Content"},
        {"1xx is bare", "GET / HTTP/1.1\r\n\r\n", static_cast<HTTPStatusCode>(100), "x", {}, {}, {"Content-Length", "Content-Type"}, "",
         false, "HTTP/1.1 100 "},
        {"close in capitals", "GET / HTTP/1.1\r\nConnection: CLOSE\r\n\r\n", HTTP_OK, "", {{"Connection", "keep-alive"}},
         {{"Connection", "close"}, {"Content-Length", "0"}}, {}, "", true},
        {"handler closes", "GET / HTTP/1.1\r\n\r\n", HTTP_OK, "a", {{"connection", "Close"}}, {{"Connection", "close"}}, {"connection"}, "a",
         true},
        {"handler closes 1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", HTTP_OK, "a", {{"Connection", "close"}},
         {{"Connection", "close"}, {"Content-Length", "1"}}, {}, "a", true, "HTTP/1.0 200 OK"},
        {"teapot", "GET / HTTP/1.1\r\n\r\n", static_cast<HTTPStatusCode>(418), "", {}, {}, {}, "", false, "HTTP/1.1 418 "},
        {"HEAD announces the length", "HEAD / HTTP/1.1\r\n\r\n", HTTP_OK, "hello", {}, {{"Content-Length", "5"}}, {}, "", false},
        {"handler type kept", "GET / HTTP/1.1\r\n\r\n", HTTP_OK, "x", {{"content-type", "text/plain"}}, {{"content-type", "text/plain"}}, {},
         "x", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReplyFixture f{row.request};
        for (const auto& [name, value] : row.handler_headers) f.request.AddReplyHeader(name, value);
        f.request.SendReply(row.status, row.body);
        const std::string sent{f.sock->Sent()};
        EXPECT_EQ(sent.substr(0, sent.find("\r\n")), row.status_line);
        for (const auto& [name, value] : row.present) {
            size_t count{0};
            for (size_t at{sent.find("\r\n" + name + ": ")}; at != std::string::npos; at = sent.find("\r\n" + name + ": ", at + 1)) ++count;
            EXPECT_EQ(count, 1U) << name;
            EXPECT_NE(sent.find("\r\n" + name + ": " + value + "\r\n"), std::string::npos) << name;
        }
        for (const std::string& name : row.absent) EXPECT_EQ(sent.find("\r\n" + name + ":"), std::string::npos) << name;
        EXPECT_EQ(BodyOf(sent), row.sent_body);
        EXPECT_EQ(f.client->m_disconnect.load(), row.closes);
    }
}

TEST(HTTPReply, ServerMadeReplyIsPlainText)
{
    ReplyFixture f{"GET /x HTTP/1.1\r\n\r\n"};
    f.request.SendErrorReply(HTTP_NOT_FOUND, "<b>x</b>");
    const std::string sent{f.sock->Sent()};
    EXPECT_EQ(sent.rfind("HTTP/1.1 404 Not Found\r\nCache-Control: no-store\r\nContent-Type: text/plain; charset=utf-8\r\n"
                         "X-Content-Type-Options: nosniff\r\nDate: ",
                         0),
              0U)
        << sent;
    EXPECT_NE(sent.find("\r\nContent-Length: 8\r\n\r\n<b>x</b>"), std::string::npos);
}

TEST(HTTPReply, HeaderInjectionRefused)
{
    ReplyFixture f{"GET / HTTP/1.1\r\n\r\n"};
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"X", "a\r\nSet-Cookie: s=1"}, {"X", "a\nb"}, {"X", "a\rb"}, {"X", "a\0b"s}, {"X\r\nY", "v"}, {"X\0"s, "v"}}) {
        EXPECT_THROW(f.request.AddReplyHeader(name, value), std::invalid_argument);
    }
    f.request.SendReply(HTTP_OK, "");
    EXPECT_EQ(f.sock->Sent().find("Set-Cookie"), std::string::npos);
}

TEST(HTTPReply, OnlyTheFirstReplyIsSent)
{
    ReplyFixture f{"GET / HTTP/1.1\r\n\r\n"};
    f.request.SendReply(HTTP_OK, "one");
    f.request.SendReply(HTTP_INTERNAL_SERVER_ERROR, "two");
    EXPECT_EQ(BodyOf(f.sock->Sent()), "one");
    EXPECT_TRUE(f.request.ReplySent());
}

TEST(HTTPReply, GoneConnectionDropsTheReply)
{
    auto f{std::make_unique<ReplyFixture>("GET / HTTP/1.1\r\n\r\n")};
    HTTPRequest request{f->client};
    f.reset();
    EXPECT_EQ(request.PeerAddress(), CService{});
    request.SendReply(HTTP_OK, "lost");
    EXPECT_TRUE(request.ReplySent());
}

TEST(HTTPReply, PartialSendKeepsTheRest)
{
    ReplyFixture f{"GET / HTTP/1.1\r\n\r\n"};
    f.sock->m_max_send = 10;
    f.request.SendReply(HTTP_OK, std::string(100, 'b'));
    EXPECT_EQ(f.sock->Sent().size(), 10U);
    EXPECT_TRUE(f.client->SendReady());
    while (f.client->SendReady()) EXPECT_TRUE(f.client->MaybeSendBytesFromBuffer());
    EXPECT_EQ(BodyOf(f.sock->Sent()), std::string(100, 'b'));
    EXPECT_FALSE(f.client->m_disconnect);
}

TEST(HTTPReply, SendErrorClosesTheConnection)
{
    ReplyFixture f{"GET / HTTP/1.1\r\n\r\n"};
    f.sock->m_send_error = ECONNRESET;
    f.request.SendReply(HTTP_OK, "x");
    EXPECT_TRUE(f.client->m_disconnect);
    EXPECT_FALSE(f.client->SendReady());
}

} // namespace
