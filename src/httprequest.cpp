#include <httprequest.h>

#include <httpremoteclient.h>
#include <logging.h>
#include <util/check.h>
#include <util/linereader.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/time.h>

#include <algorithm>
#include <charconv>

using quenta_http::MAX_BODY_SIZE;
using quenta_http::MAX_HEADERS_SIZE;

namespace {

bool ContainsAnyOf(std::string_view text, std::string_view chars) { return text.find_first_of(chars) != std::string_view::npos; }

/** Whether the first header of this name has this value, ignoring ASCII case in both. */
bool FirstHeaderEquals(const HeaderList& headers, std::string_view name, std::string_view value)
{
    const auto found{headers.Find(name)};
    return found && SpanEquals(*found, value);
}

/** A whole text as an unsigned number of the given base; no sign, prefix or blank. */
std::optional<uint64_t> ParseUnsigned(std::string_view text, int base)
{
    uint64_t value;
    const auto [end, ec]{std::from_chars(text.data(), text.data() + text.size(), value, base)};
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace

std::string_view MethodName(HTTPMethod method)
{
    switch (method) {
    case HTTPMethod::UNKNOWN: return "unknown";
    case HTTPMethod::GET: return "GET";
    case HTTPMethod::POST: return "POST";
    case HTTPMethod::HEAD: return "HEAD";
    case HTTPMethod::PUT: return "PUT";
    }
    Assert(false);
    return {};
}

std::string_view ReasonPhrase(HTTPStatusCode status)
{
    switch (status) {
    case HTTP_OK: return "OK";
    case HTTP_NO_CONTENT: return "No Content";
    case HTTP_BAD_REQUEST: return "Bad Request";
    case HTTP_UNAUTHORIZED: return "Unauthorized";
    case HTTP_FORBIDDEN: return "Forbidden";
    case HTTP_NOT_FOUND: return "Not Found";
    case HTTP_BAD_METHOD: return "Method Not Allowed";
    case HTTP_CONTENT_TOO_LARGE: return "Content too large";
    case HTTP_INTERNAL_SERVER_ERROR: return "Internal Server Error";
    case HTTP_SERVICE_UNAVAILABLE: return "Service Unavailable";
    }
    return {};
}

std::optional<std::string> HeaderList::Find(std::string_view name) const
{
    for (const auto& [entry_name, value] : m_entries) {
        if (SpanEquals(entry_name, name)) return value;
    }
    return std::nullopt;
}

std::vector<std::string_view> HeaderList::FindAll(std::string_view name) const
{
    std::vector<std::string_view> values;
    for (const auto& [entry_name, value] : m_entries) {
        if (SpanEquals(entry_name, name)) values.emplace_back(value);
    }
    return values;
}

void HeaderList::RemoveAll(std::string_view name)
{
    std::erase_if(m_entries, [&](const auto& entry) { return SpanEquals(entry.first, name); });
}

void HeaderList::Add(std::string name, std::string value) { m_entries.emplace_back(std::move(name), std::move(value)); }

std::string HeaderList::Serialize() const
{
    std::string out;
    for (const auto& [name, value] : m_entries) {
        out.append(name).append(": ").append(value).append("\r\n");
    }
    out.append("\r\n");
    return out;
}

bool HeaderList::ReadLines(LineReader& reader, bool store)
{
    const size_t start{reader.Consumed()};
    while (true) {
        const std::optional<std::string_view> line{reader.ReadLine()};
        const uint64_t consumed{reader.Consumed() - start};
        if (!line) {
            m_bytes_read += consumed;
            return false;
        }
        if (m_bytes_read + consumed > MAX_HEADERS_SIZE) throw std::runtime_error{"HTTP headers exceed size limit"};
        if (line->empty()) {
            m_bytes_read += consumed;
            return true;
        }
        if (ContainsAnyOf(*line, std::string_view{"\0\n\r", 3})) throw std::runtime_error{"Header contains invalid character"};
        const size_t colon{line->find(':')};
        if (colon == std::string_view::npos) throw std::runtime_error{"HTTP header missing colon (:)"};
        const std::string_view name{line->substr(0, colon)};
        if (ContainsAnyOf(name, WHITESPACE_CHARS)) throw std::runtime_error{"Invalid header field-name contains whitespace"};
        if (name.empty()) throw std::runtime_error{"Empty HTTP header name"};
        if (store) Add(std::string{name}, std::string{TrimStringView(line->substr(colon + 1))});
    }
}

std::optional<std::string> QueryParameterFromTarget(std::string_view target, std::string_view key)
{
    const size_t question{target.find('?')};
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view query{target.substr(question + 1)};
    query = query.substr(0, query.find('#'));
    for (const std::string_view part : SplitStringView(query, "&")) {
        const size_t equals{part.find('=')};
        if (UrlDecodeString(part.substr(0, equals)) != key) continue;
        if (equals == std::string_view::npos) return std::string{};
        return UrlDecodeString(part.substr(equals + 1));
    }
    return std::nullopt;
}

std::string HTTPResponse::HeaderBlock() const
{
    std::string out{"HTTP/"};
    out.append(FormatValueToString(m_version_major)).append(".").append(FormatValueToString(m_version_minor));
    out.append(" ").append(FormatValueToString(static_cast<int32_t>(m_status))).append(" ");
    out.append(ReasonPhrase(m_status)).append("\r\n");
    out.append(m_headers.Serialize());
    return out;
}

CService HTTPRequest::PeerAddress() const
{
    if (const auto client{m_client.lock()}) return client->Address();
    return {};
}

void HTTPRequest::AddReplyHeader(std::string name, std::string value)
{
    constexpr std::string_view forbidden{"\0\r\n", 3};
    if (ContainsAnyOf(name, forbidden) || ContainsAnyOf(value, forbidden)) {
        throw std::invalid_argument{"HTTP reply header contains a line break or NUL"};
    }
    m_reply_headers.Add(std::move(name), std::move(value));
}

HTTPResponse HTTPRequest::MakeResponse(HTTPStatusCode status, size_t body_size, bool& body_allowed, bool& keep_alive)
{
    HTTPResponse response{m_version_major, m_version_minor, status, std::move(m_reply_headers)};
    m_reply_headers = {};
    HeaderList& headers{response.m_headers};
    body_allowed = !(status >= 100 && status < 200) && status != HTTP_NO_CONTENT;
    if (m_version_minor == 0) {
        keep_alive = FirstHeaderEquals(m_headers, "Connection", "keep-alive");
        if (keep_alive) {
            headers.Add("Connection", "keep-alive");
            if (body_allowed) headers.Add("Content-Length", FormatValueToString(body_size));
        }
    } else {
        headers.Add("Date", FormatRFC1123DateTime(GetTimeSeconds()));
        keep_alive = true;
        if (body_allowed) headers.Add("Content-Length", FormatValueToString(body_size));
    }
    if (body_allowed && !headers.Find("Content-Type")) headers.Add("Content-Type", "text/html; charset=ISO-8859-1");
    // A reply that announces the close must be followed by one, or the peer and the server
    // disagree about where the next response starts.
    const auto reply_connection{headers.FindAll("Connection")};
    const bool reply_says_close{std::ranges::any_of(reply_connection, [](std::string_view v) { return SpanEquals(v, "close"); })};
    if (FirstHeaderEquals(m_headers, "Connection", "close") || reply_says_close) {
        headers.RemoveAll("Connection");
        headers.Add("Connection", "close");
        keep_alive = false;
    }
    return response;
}

void HTTPRequest::SendReply(HTTPStatusCode status, std::span<const std::byte> body)
{
    if (m_reply_sent.exchange(true)) {
        LogWarning("A second reply to the HTTP request for '%s' was dropped\n", m_target);
        return;
    }
    bool body_allowed, keep_alive;
    const HTTPResponse response{MakeResponse(status, body.size(), body_allowed, keep_alive)};
    // HEAD and bodiless statuses send the header block alone: any byte after it would be read
    // by the peer as the start of the next response.
    const bool send_body{body_allowed && m_method != HTTPMethod::HEAD};
    if (const auto client{m_client.lock()}) client->Send(response, send_body ? body : std::span<const std::byte>{}, keep_alive);
}

void HTTPRequest::SendErrorReply(HTTPStatusCode status, std::string_view text)
{
    m_reply_headers.Add("Cache-Control", "no-store");
    // The text may echo request bytes: never let a browser read it as markup.
    if (!m_reply_headers.Find("Content-Type")) m_reply_headers.Add("Content-Type", "text/plain; charset=utf-8");
    m_reply_headers.Add("X-Content-Type-Options", "nosniff");
    SendReply(status, text);
}

bool HTTPRequest::ParseRequestLine(LineReader& reader)
{
    const std::optional<std::string_view> line{reader.ReadLine()};
    if (!line) return false;
    if (line->size() < quenta_http::MIN_REQUEST_LINE_LENGTH) throw std::runtime_error{"HTTP request line too short"};
    if (line->find('\0') != std::string_view::npos) throw std::runtime_error{"Invalid request line contains NUL"};
    const std::vector<std::string_view> parts{SplitStringView(*line, " ")};
    if (parts.size() != 3) throw std::runtime_error{"HTTP request line malformed"};

    const std::string_view version{parts[2]};
    if (version.size() <= 4 || version.rfind("HTTP/") != 0) throw std::runtime_error{"HTTP request line malformed"};
    const std::vector<std::string_view> numbers{SplitStringView(version.substr(5), ".")};
    if (numbers.size() != 2) throw std::runtime_error{"HTTP request line malformed"};
    const auto is_digit{[](std::string_view n) { return n.size() == 1 && n[0] >= '0' && n[0] <= '9'; }};
    if (!is_digit(numbers[0]) || !is_digit(numbers[1]) || numbers[0][0] != '1') throw std::runtime_error{"HTTP bad version"};

    const std::string_view method{parts[0]};
    m_method = method == "GET"  ? HTTPMethod::GET :
               method == "POST" ? HTTPMethod::POST :
               method == "HEAD" ? HTTPMethod::HEAD :
               method == "PUT"  ? HTTPMethod::PUT :
                                  HTTPMethod::UNKNOWN;
    m_target = parts[1];
    m_version_major = 1;
    m_version_minor = static_cast<uint8_t>(numbers[1][0] - '0');
    return true;
}

bool HTTPRequest::ParseHeaders(LineReader& reader) { return m_headers.ReadLines(reader, /*store=*/true); }

bool HTTPRequest::ParseBody(LineReader& reader)
{
    const std::vector<std::string_view> content_lengths{m_headers.FindAll("Content-Length")};
    const std::vector<std::string_view> transfer_codings{m_headers.FindAll("Transfer-Encoding")};
    if (!transfer_codings.empty()) {
        // Only a lone "chunked" frames the body: any other coding, or a length beside it, lets a
        // proxy in front of the node and this server disagree about where the request ends.
        if (transfer_codings.size() != 1 || !SpanEquals(transfer_codings[0], "chunked")) {
            throw std::runtime_error{"Unsupported HTTP Transfer-Encoding"};
        }
        if (!content_lengths.empty()) throw std::runtime_error{"HTTP request with both Transfer-Encoding and Content-Length"};
        while (true) {
            if (reader.Remaining() == 0) return false;
            if (!m_chunk_size_known) {
                const std::optional<std::string_view> line{reader.ReadLine()};
                if (!line) return false;
                const std::string_view size_text{TrimStringView(line->substr(0, line->find(';')))};
                const std::optional<uint64_t> size{ParseUnsigned(size_text, 16)};
                if (!size) throw std::runtime_error{"Cannot parse chunk length value"};
                if (m_body.size() > MAX_BODY_SIZE || MAX_BODY_SIZE - m_body.size() < *size) {
                    throw quenta_http::ContentTooLargeError{"Chunk will exceed max body size"};
                }
                m_chunk_size = *size;
                m_chunk_size_known = true;
            }
            if (m_chunk_size == 0) return m_headers.ReadLines(reader, /*store=*/false);
            if (m_chunk_bytes_read < m_chunk_size) {
                const size_t take{static_cast<size_t>(std::min<uint64_t>(reader.Remaining(), m_chunk_size - m_chunk_bytes_read))};
                m_body.append(reader.ReadLength(take));
                m_chunk_bytes_read += take;
                if (m_chunk_bytes_read < m_chunk_size) return false;
            }
            const std::optional<std::string_view> end{reader.ReadLine()};
            if (!end) return false;
            if (!end->empty()) throw std::runtime_error{"Improperly terminated chunk"};
            m_chunk_size_known = false;
            m_chunk_bytes_read = 0;
        }
    }

    if (content_lengths.empty()) return true;
    if (!std::ranges::all_of(content_lengths, [&](std::string_view v) { return v == content_lengths[0]; })) {
        throw std::runtime_error{"Differing Content-Length values"};
    }
    const std::optional<uint64_t> length{ParseUnsigned(content_lengths[0], 10)};
    if (!length) throw std::runtime_error{"Cannot parse Content-Length value"};
    if (*length > MAX_BODY_SIZE) throw quenta_http::ContentTooLargeError{"Max body size exceeded"};
    const size_t take{static_cast<size_t>(std::min<uint64_t>(reader.Remaining(), *length - m_body.size()))};
    m_body.append(reader.ReadLength(take));
    return m_body.size() == *length;
}

void ParseBufferedInput(std::string& buffer, HTTPRequest& request)
{
    if (buffer.empty()) return;
    LineReader reader{std::as_bytes(std::span{buffer}), quenta_http::MAX_LINE_LENGTH};
    HTTPParseState& state{request.m_parse_state};
    try {
        if (state == HTTPParseState::REQUEST_LINE && request.ParseRequestLine(reader)) state = HTTPParseState::HEADERS;
        if (state == HTTPParseState::HEADERS && request.ParseHeaders(reader)) state = HTTPParseState::BODY;
        if (state == HTTPParseState::BODY && request.ParseBody(reader)) state = HTTPParseState::COMPLETE;
    } catch (...) {
        state = HTTPParseState::FAILED;
        buffer.clear();
        throw;
    }
    buffer.erase(0, reader.Consumed());
}
