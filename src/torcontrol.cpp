#include <torcontrol.h>

#include <chainparams.h>
#include <common/args.h>
#include <crypto/hmac_sha256.h>
#include <init/option_defaults.h>
#include <logging.h>
#include <net_local_addresses.h>
#include <netbase.h>
#include <random.h>
#include <tinyformat.h>
#include <util/cleanse.h>
#include <util/linereader.h>
#include <util/readwritefile.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/thread.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <stdexcept>

namespace {

constexpr size_t MAX_LINE_LENGTH{100000};
constexpr size_t MAX_REPLY_LINES{1000};
constexpr size_t READ_CHUNK{4096};
constexpr std::chrono::milliseconds SEND_TIMEOUT{10000};
constexpr int FIRST_ASYNC_CODE{600};

constexpr std::chrono::milliseconds WAIT_FOR_DATA{1000};
constexpr double RECONNECT_FIRST_DELAY{1.0};
constexpr double RECONNECT_GROWTH{1.5};
constexpr double RECONNECT_MAX_DELAY{600.0};
constexpr size_t TOR_COOKIE_SIZE{32};
constexpr size_t TOR_NONCE_SIZE{32};
constexpr std::string_view TOR_SAFE_SERVERKEY{"Tor safe cookie authentication server-to-controller hash"};
constexpr std::string_view TOR_SAFE_CLIENTKEY{"Tor safe cookie authentication controller-to-server hash"};
constexpr std::string_view NEW_ONION_KEY{"NEW:ED25519-V3"};
constexpr std::string_view ONION_KEY_PREFIX{"ED25519-V3:"};
constexpr std::string_view POW_OPTION{" PoWDefensesEnabled=1"};
constexpr uint16_t DEFAULT_TOR_SOCKS_PORT{9050};
constexpr std::string_view SOCKS_LISTENERS_PREFIX{"net/listeners/socks="};

/** Compares in time that depends on the lengths only, so a forged server hash learns nothing from timing. */
bool EqualInConstantTime(std::span<const uint8_t> a, std::span<const uint8_t> b)
{
    if (a.size() != b.size()) return false;
    uint8_t diff{0};
    for (size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
    return diff == 0;
}

void Wipe(std::vector<uint8_t>& bytes)
{
    SecureErase(bytes.data(), bytes.size());
    bytes.clear();
}

} // namespace

//
// Control connection
//

TorControlConnection::TorControlConnection(CThreadInterrupt& interrupt) : m_interrupt{interrupt} {}

TorControlConnection::~TorControlConnection() { Disconnect(); }

bool TorControlConnection::Connect(const std::string& address)
{
    if (m_sock) Disconnect();
    const std::optional<CService> control{LookupService(address, DEFAULT_TOR_CONTROL_PORT, g_dns_allowed)};
    if (!control) {
        LogWarning("tor: Failed to look up control center %s", address);
        return false;
    }
    // Authentication and the service key cross this connection; only the machine itself should see them.
    if (!control->IsLocal()) {
        LogWarning("tor: Control port %s is not a loopback address: the control connection is not encrypted",
                   control->ToAddrPortString());
    }
    m_sock = ConnectDirectly(*control, /*manual_connection=*/true);
    if (!m_sock) {
        LogWarning("tor: Error connecting to address %s", address);
        return false;
    }
    m_recv_buffer.clear();
    m_reply.Clear();
    m_handlers.clear();
    LogDebug(BCLog::TOR, "Successfully connected to Tor control port\n");
    return true;
}

void TorControlConnection::Disconnect()
{
    m_sock.reset();
    m_recv_buffer.clear();
    m_reply.Clear();
    m_handlers.clear();
}

bool TorControlConnection::IsConnected() const
{
    if (!m_sock) return false;
    std::string reason;
    const bool connected{m_sock->IsConnected(reason)};
    if (!connected && !reason.empty()) LogDebug(BCLog::TOR, "Connection check failed: %s\n", reason);
    return connected;
}

bool TorControlConnection::WaitForData(std::chrono::milliseconds timeout)
{
    if (!m_sock) return false;
    Sock::Event occurred{0};
    if (!m_sock->Wait(timeout, Sock::RECV, &occurred)) return false;
    if (occurred & Sock::ERR) {
        LogDebug(BCLog::TOR, "Socket error detected\n");
        Disconnect();
        return false;
    }
    return occurred & Sock::RECV;
}

bool TorControlConnection::ReceiveAndProcess()
{
    if (!m_sock) return false;
    char buf[READ_CHUNK];
    const ssize_t received{m_sock->Recv(buf, sizeof(buf), 0)};
    if (received < 0) {
        const int err{LastSocketError()};
        if (IOErrorIsTransient(err)) return true;
        LogWarning("tor: Error reading from socket: %s", SocketErrorText(err));
        return false;
    }
    if (received == 0) {
        LogDebug(BCLog::TOR, "End of stream\n");
        return false;
    }
    m_recv_buffer.append(buf, size_t(received));
    try {
        return ProcessBuffer();
    } catch (const std::runtime_error& e) {
        LogWarning("tor: Error processing receive buffer: %s", e.what());
        return false;
    }
}

bool TorControlConnection::ProcessBuffer()
{
    LineReader reader{std::as_bytes(std::span{m_recv_buffer}), MAX_LINE_LENGTH};
    while (const std::optional<std::string_view> line{reader.ReadLine()}) {
        if (m_reply.lines.size() >= MAX_REPLY_LINES) {
            throw std::runtime_error{strprintf("Control port reply exceeded %d lines, disconnecting", MAX_REPLY_LINES)};
        }
        if (line->size() < 4) continue;
        int code{0};
        const auto [end, ec]{std::from_chars(line->data(), line->data() + 3, code)};
        if (ec != std::errc{} || end != line->data() + 3) code = 0;
        m_reply.code = code;
        m_reply.lines.emplace_back(line->substr(4));
        if ((*line)[3] != ' ') continue;
        if (m_reply.code >= FIRST_ASYNC_CODE) {
            LogDebug(BCLog::TOR, "Received async notification %i\n", m_reply.code);
        } else if (!m_handlers.empty()) {
            // Popped only after the call: a command the handler sends queues behind the others.
            m_handlers.front()(*this, m_reply);
            m_handlers.pop_front();
        } else {
            LogDebug(BCLog::TOR, "Received unexpected sync reply %i\n", m_reply.code);
        }
        m_reply.Clear();
    }
    m_recv_buffer.erase(0, reader.Consumed());
    return true;
}

bool TorControlConnection::Command(const std::string& command, ReplyHandlerCB handler)
{
    if (!m_sock) return false;
    std::string line{command + "\r\n"};
    try {
        m_sock->SendAll(std::span<const char>{line}, SEND_TIMEOUT, m_interrupt);
    } catch (const std::runtime_error& e) {
        LogWarning("tor: Error sending command: %s", e.what());
        SecureErase(line.data(), line.size());
        return false;
    }
    SecureErase(line.data(), line.size());
    m_handlers.push_back(std::move(handler));
    return true;
}

//
// Reply texts
//

std::pair<std::string, std::string> SplitReplyLine(std::string_view line)
{
    const size_t space{line.find(' ')};
    if (space == std::string_view::npos) return {std::string{line}, ""};
    return {std::string{line.substr(0, space)}, std::string{line.substr(space + 1)}};
}

namespace {

/** Resolves the escapes of a quoted value (its quotes already removed). */
std::string UnescapeQuoted(std::string_view text)
{
    std::string out;
    const auto is_octal{[](char c) { return c >= '0' && c <= '7'; }};
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c{text[++i]};
        if (c == 'n') {
            out += '\n';
        } else if (c == 't') {
            out += '\t';
        } else if (c == 'r') {
            out += '\r';
        } else if (is_octal(c)) {
            // Up to three digits; a third only after a first digit of 0 to 3, so the value fits a byte.
            size_t digits{1};
            if (i + 1 < text.size() && is_octal(text[i + 1])) {
                ++digits;
                if (i + 2 < text.size() && is_octal(text[i + 2]) && c <= '3') ++digits;
            }
            int value{0};
            for (size_t d = 0; d < digits; ++d) value = value * 8 + (text[i + d] - '0');
            out += char(value);
            i += digits - 1;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

std::map<std::string, std::string> ParseReplyMapping(std::string_view text)
{
    std::map<std::string, std::string> mapping;
    size_t pos{0};
    while (pos < text.size()) {
        const size_t key_end{text.find_first_of("= ", pos)};
        if (key_end == std::string_view::npos) return {};
        if (text[key_end] == ' ') break;
        const std::string key{text.substr(pos, key_end - pos)};
        pos = key_end + 1;
        std::string value;
        if (pos < text.size() && text[pos] == '"') {
            ++pos;
            const size_t start{pos};
            bool escaped{false};
            while (pos < text.size() && (escaped || text[pos] != '"')) {
                escaped = !escaped && text[pos] == '\\';
                ++pos;
            }
            if (pos == text.size()) return {};
            value = UnescapeQuoted(text.substr(start, pos - start));
            ++pos;
        } else {
            const size_t end{std::min(text.find(' ', pos), text.size())};
            value = text.substr(pos, end - pos);
            pos = end;
        }
        if (pos < text.size() && text[pos] == ' ') ++pos;
        mapping[key] = std::move(value);
    }
    return mapping;
}

std::string RedactReplyLine(std::string_view line)
{
    std::string out;
    for (const std::string& item : SplitString(line, ' ')) {
        if (!out.empty()) out += ' ';
        const size_t equals{item.find('=')};
        const std::string_view key{std::string_view{item}.substr(0, equals)};
        const bool secret{key == "PrivateKey" || key.starts_with("ClientAuth")};
        out += secret && equals != std::string::npos ? std::string{key} + "=<redacted>" : item;
    }
    return out;
}

std::vector<uint8_t> ComputeSafeCookieHash(std::string_view key, std::span<const uint8_t> cookie,
                                           std::span<const uint8_t> client_nonce, std::span<const uint8_t> server_nonce)
{
    CHMAC_SHA256 hmac{reinterpret_cast<const unsigned char*>(key.data()), key.size()};
    hmac.Write(cookie.data(), cookie.size());
    hmac.Write(client_nonce.data(), client_nonce.size());
    hmac.Write(server_nonce.data(), server_nonce.size());
    std::vector<uint8_t> hash(CHMAC_SHA256::OUTPUT_SIZE);
    hmac.Finalize(hash.data());
    return hash;
}

CService LoopbackOnionTarget(uint16_t port)
{
    return LookupNumericService("127.0.0.1", port);
}

fs::path OnionKeyFilePath() { return g_option_registry.GetNetDataDir() / "onion_v3_private_key"; }

bool IsWellFormedOnionKey(std::string_view key)
{
    if (key == NEW_ONION_KEY) return true;
    if (!key.starts_with(ONION_KEY_PREFIX)) return false;
    const std::string_view blob{key.substr(ONION_KEY_PREFIX.size())};
    // Nothing that could end the command line or start another argument gets through.
    return !blob.empty() && DecodeBase64(blob).has_value();
}

//
// Controller
//

TorController::TorController(const std::string& control_address, const CService& target)
    : m_control_address{control_address}, m_conn{m_interrupt}, m_target{target}
{
    const fs::path key_file{OnionKeyFilePath()};
    if (auto [read, key]{ReadFileText(key_file)}; read) {
        LogDebug(BCLog::TOR, "Reading cached private key from %s\n", PathToString(key_file));
        if (IsWellFormedOnionKey(key)) {
            m_onion_key = key;
            m_saved_key = key;
        } else if (!key.empty()) {
            LogWarning("tor: The cached onion service key in %s is not well formed; a new key is requested",
                       PathToString(key_file));
        }
        SecureErase(key.data(), key.size());
    }
    m_thread = std::thread{&util::TraceThread, "torcontrol", [this] { ThreadControl(); }};
}

TorController::~TorController()
{
    Interrupt();
    Join();
    if (m_onion_service.IsValid()) RemoveLocal(m_onion_service);
    SecureErase(m_onion_key.data(), m_onion_key.size());
    SecureErase(m_saved_key.data(), m_saved_key.size());
    ForgetCookie();
}

void TorController::Interrupt()
{
    m_reconnect = false;
    m_interrupt.Interrupt();
}

void TorController::Join()
{
    if (m_thread.joinable()) m_thread.join();
}

void TorController::ThreadControl()
{
    LogDebug(BCLog::TOR, "Entering Tor control thread\n");
    while (!m_interrupt) {
        LogDebug(BCLog::TOR, "Attempting to connect to Tor control port %s\n", m_control_address);
        if (m_conn.Connect(m_control_address)) {
            connected_cb(m_conn);
            while (!m_interrupt) {
                if (m_conn.WaitForData(WAIT_FOR_DATA)) {
                    if (!m_conn.ReceiveAndProcess()) break;
                } else if (!m_conn.IsConnected()) {
                    LogDebug(BCLog::TOR, "Lost connection to Tor control port\n");
                    break;
                }
            }
        } else {
            LogWarning("tor: Initiating connection to Tor control port %s failed", m_control_address);
        }
        disconnected_cb(m_conn);
    }
    LogDebug(BCLog::TOR, "Exited Tor control thread\n");
}

void TorController::connected_cb(TorControlConnection& conn)
{
    m_retry_delay = RECONNECT_FIRST_DELAY;
    if (!conn.Command("PROTOCOLINFO 1", [this](TorControlConnection& c, const TorControlReply& r) { protocolinfo_cb(c, r); })) {
        LogWarning("tor: Error sending initial protocolinfo command");
    }
}

void TorController::disconnected_cb(TorControlConnection& conn)
{
    if (m_onion_service.IsValid()) RemoveLocal(m_onion_service);
    m_onion_service = CService{};
    ForgetCookie();
    if (!m_reconnect) return;
    LogDebug(BCLog::TOR, "Not connected to Tor control port %s, retrying in %.2f s\n", m_control_address, m_retry_delay);
    conn.Disconnect();
    (void)m_interrupt.SleepFor(std::chrono::milliseconds{int64_t(m_retry_delay * 1000.0)});
    m_retry_delay = std::min(m_retry_delay * RECONNECT_GROWTH, RECONNECT_MAX_DELAY);
}

void TorController::ForgetCookie()
{
    Wipe(m_cookie);
    Wipe(m_client_nonce);
}

void TorController::protocolinfo_cb(TorControlConnection& conn, const TorControlReply& reply)
{
    if (reply.code != 250) {
        LogWarning("tor: Requesting protocol info failed");
        return;
    }
    std::set<std::string> methods;
    std::string cookie_file;
    for (const std::string& line : reply.lines) {
        const auto [type, args]{SplitReplyLine(line)};
        if (type == "AUTH") {
            const auto mapping{ParseReplyMapping(args)};
            if (const auto it{mapping.find("METHODS")}; it != mapping.end()) {
                const std::vector<std::string> items{SplitString(it->second, ',')};
                methods = {items.begin(), items.end()};
            }
            if (const auto it{mapping.find("COOKIEFILE")}; it != mapping.end()) cookie_file = it->second;
        } else if (type == "VERSION") {
            const auto mapping{ParseReplyMapping(args)};
            if (const auto it{mapping.find("Tor")}; it != mapping.end()) {
                LogDebug(BCLog::TOR, "Connected to Tor version %s\n", it->second);
            }
        }
    }
    for (const std::string& method : methods) LogDebug(BCLog::TOR, "Supported authentication method: %s\n", method);

    const auto auth_handler{[this](TorControlConnection& c, const TorControlReply& r) { auth_cb(c, r); }};
    const std::string password{g_option_registry.GetStringOption("-torpassword", "")};
    if (!password.empty()) {
        if (methods.contains("HASHEDPASSWORD")) {
            LogDebug(BCLog::TOR, "Using HASHEDPASSWORD authentication\n");
            // Hex leaves nothing in the password that the control port could read as syntax.
            std::string command{"AUTHENTICATE " + HexStr(std::as_bytes(std::span{password}))};
            conn.Command(command, auth_handler);
            SecureErase(command.data(), command.size());
        } else {
            LogWarning("tor: Password provided with -torpassword, but HASHEDPASSWORD authentication is not available");
        }
    } else if (methods.contains("NULL")) {
        LogDebug(BCLog::TOR, "Using NULL authentication\n");
        conn.Command("AUTHENTICATE", auth_handler);
    } else if (methods.contains("SAFECOOKIE")) {
        LogDebug(BCLog::TOR, "Using SAFECOOKIE authentication, reading cookie authentication from %s\n", cookie_file);
        // The control port names the file; anything but a plain absolute path is not read.
        const bool plain_path{cookie_file.find('\0') == std::string::npos && PathFromUtf8String(cookie_file).is_absolute()};
        auto [read, cookie]{plain_path ? ReadFileText(PathFromUtf8String(cookie_file), TOR_COOKIE_SIZE)
                                       : std::pair<bool, std::string>{false, ""}};
        if (!read) {
            LogWarning("tor: Authentication cookie %s could not be opened (check permissions)", cookie_file);
        } else if (cookie.size() != TOR_COOKIE_SIZE) {
            LogWarning("tor: Authentication cookie %s is not exactly %i bytes, as is required by the spec", cookie_file,
                       TOR_COOKIE_SIZE);
        } else {
            ForgetCookie();
            m_cookie.assign(cookie.begin(), cookie.end());
            m_client_nonce.resize(TOR_NONCE_SIZE);
            GetRandBytes(m_client_nonce);
            conn.Command("AUTHCHALLENGE SAFECOOKIE " + HexStr(m_client_nonce),
                         [this](TorControlConnection& c, const TorControlReply& r) { authchallenge_cb(c, r); });
        }
        SecureErase(cookie.data(), cookie.size());
    } else if (methods.contains("HASHEDPASSWORD")) {
        LogWarning("tor: The only supported authentication mechanism left is password, but no password provided with -torpassword");
    } else {
        LogWarning("tor: No supported authentication method");
    }
}

void TorController::authchallenge_cb(TorControlConnection& conn, const TorControlReply& reply)
{
    if (reply.code != 250) {
        LogWarning("tor: SAFECOOKIE authentication challenge failed");
        return;
    }
    LogDebug(BCLog::TOR, "SAFECOOKIE authentication challenge successful\n");
    if (reply.lines.empty()) {
        LogWarning("tor: AUTHCHALLENGE reply was empty");
        return;
    }
    const auto [type, args]{SplitReplyLine(reply.lines.front())};
    if (type != "AUTHCHALLENGE") {
        LogWarning("tor: Invalid reply to AUTHCHALLENGE");
        return;
    }
    const auto mapping{ParseReplyMapping(args)};
    if (mapping.empty()) {
        LogWarning("tor: Error parsing AUTHCHALLENGE parameters: %s", SanitizeText(args));
        return;
    }
    const auto hex_value{[&](const char* key) {
        const auto it{mapping.find(key)};
        return it == mapping.end() ? std::vector<uint8_t>{} : ParseHexBytes(it->second).value_or(std::vector<uint8_t>{});
    }};
    const std::vector<uint8_t> server_hash{hex_value("SERVERHASH")};
    const std::vector<uint8_t> server_nonce{hex_value("SERVERNONCE")};
    LogDebug(BCLog::TOR, "AUTHCHALLENGE ServerHash %s ServerNonce %s\n", HexStr(server_hash), HexStr(server_nonce));
    if (server_nonce.size() != TOR_NONCE_SIZE) {
        LogWarning("tor: ServerNonce is not 32 bytes, as required by spec");
        ForgetCookie();
        return;
    }
    const std::vector<uint8_t> expected{ComputeSafeCookieHash(TOR_SAFE_SERVERKEY, m_cookie, m_client_nonce, server_nonce)};
    if (!EqualInConstantTime(expected, server_hash)) {
        LogWarning("tor: ServerHash %s does not match expected ServerHash %s", HexStr(server_hash), HexStr(expected));
        ForgetCookie();
        return;
    }
    std::vector<uint8_t> client_hash{ComputeSafeCookieHash(TOR_SAFE_CLIENTKEY, m_cookie, m_client_nonce, server_nonce)};
    ForgetCookie();
    conn.Command("AUTHENTICATE " + HexStr(client_hash), [this](TorControlConnection& c, const TorControlReply& r) { auth_cb(c, r); });
    Wipe(client_hash);
}

void TorController::auth_cb(TorControlConnection& conn, const TorControlReply& reply)
{
    if (reply.code != 250) {
        LogWarning("tor: Authentication failed");
        return;
    }
    LogDebug(BCLog::TOR, "Authentication successful\n");
    if (g_option_registry.GetStringOption("-onion", "").empty()) {
        conn.Command("GETINFO net/listeners/socks",
                     [this](TorControlConnection& c, const TorControlReply& r) { get_socks_cb(c, r); });
    }
    if (m_onion_key.empty()) m_onion_key = NEW_ONION_KEY;
    SendAddOnion(conn, /*pow_enabled=*/true);
}

void TorController::SendAddOnion(TorControlConnection& conn, bool pow_enabled)
{
    std::string command{strprintf("ADD_ONION %s%s Port=%i,%s", m_onion_key, pow_enabled ? POW_OPTION : "",
                                  CurrentChainParams().GetDefaultPort(), m_target.ToAddrPortString())};
    conn.Command(command, [this, pow_enabled](TorControlConnection& c, const TorControlReply& r) {
        add_onion_cb(c, r, pow_enabled);
    });
    SecureErase(command.data(), command.size());
}

void TorController::add_onion_cb(TorControlConnection& conn, const TorControlReply& reply, bool pow_enabled)
{
    if (reply.code == 250) {
        LogDebug(BCLog::TOR, "ADD_ONION successful (PoW defenses %s)\n", pow_enabled ? "enabled" : "disabled");
        for (const std::string& line : reply.lines) {
            auto mapping{ParseReplyMapping(line)};
            if (const auto it{mapping.find("ServiceID")}; it != mapping.end()) m_service_id = it->second;
            if (const auto it{mapping.find("PrivateKey")}; it != mapping.end()) {
                SecureErase(m_onion_key.data(), m_onion_key.size());
                m_onion_key = it->second;
                SecureErase(it->second.data(), it->second.size());
            }
        }
        if (m_service_id.empty()) {
            LogWarning("tor: Error parsing ADD_ONION parameters:");
            for (const std::string& line : reply.lines) LogWarning("    %s", SanitizeText(RedactReplyLine(line)));
            return;
        }
        m_onion_service = LookupNumericService(m_service_id + ".onion", CurrentChainParams().GetDefaultPort());
        LogInfo("Got tor service ID %s, advertising service %s\n", m_service_id, m_onion_service.ToAddrPortString());
        const fs::path key_file{OnionKeyFilePath()};
        // Only a key Tor returned (or the request for one) is kept; the file changes only with the key.
        if (m_onion_key != m_saved_key && IsWellFormedOnionKey(m_onion_key)) {
            if (WriteSecretFile(key_file, m_onion_key)) {
                LogDebug(BCLog::TOR, "Cached service private key to %s\n", PathToString(key_file));
                SecureErase(m_saved_key.data(), m_saved_key.size());
                m_saved_key = m_onion_key;
            } else {
                LogWarning("tor: Error writing service private key to %s", PathToString(key_file));
            }
        }
        AddLocal(m_onion_service, SCORE_MANUAL);
    } else if (reply.code == 510) {
        LogWarning("tor: Add onion failed with unrecognized command (You probably need to upgrade Tor)");
    } else if (reply.code == 512 && pow_enabled) {
        LogDebug(BCLog::TOR, "ADD_ONION failed with PoW defenses, retrying without\n");
        SendAddOnion(conn, /*pow_enabled=*/false);
    } else {
        LogWarning("tor: Add onion failed; error code %d", reply.code);
    }
}

void TorController::get_socks_cb(TorControlConnection&, const TorControlReply& reply)
{
    std::string location;
    if (reply.code == 250) {
        for (const std::string& line : reply.lines) {
            if (!line.starts_with(SOCKS_LISTENERS_PREFIX)) continue;
            for (std::string item : SplitString(std::string_view{line}.substr(SOCKS_LISTENERS_PREFIX.size()), ' ')) {
                if (item.empty()) continue;
                if (item.size() >= 2 && (item.front() == '"' || item.front() == '\'') && item.back() == item.front()) {
                    item = item.substr(1, item.size() - 2);
                    if (item.empty()) continue;
                }
                location = item;
                if (item.starts_with("127.0.0.1:")) break;
            }
        }
        if (!location.empty()) {
            LogDebug(BCLog::TOR, "Get SOCKS port command yielded %s\n", location);
        } else {
            LogWarning("tor: Get SOCKS port command returned nothing");
        }
    } else if (reply.code == 510) {
        LogWarning("tor: Get SOCKS port command failed with unrecognized command (You probably should upgrade Tor)");
    } else {
        LogWarning("tor: Get SOCKS port command failed; error code %d", reply.code);
    }

    CService endpoint;
    if (!location.empty()) endpoint = LookupNumericService(location, DEFAULT_TOR_SOCKS_PORT);
    if (!endpoint.IsValid()) endpoint = LookupNumericService("127.0.0.1", DEFAULT_TOR_SOCKS_PORT);
    LogDebug(BCLog::TOR, "Configuring onion proxy for %s\n", endpoint.ToAddrPortString());
    // Fresh credentials per connection: Tor then puts every connection on a circuit of its own.
    (void)SetNetworkProxy(NET_ONION, Proxy{endpoint, /*randomize_credentials=*/true});

    const std::vector<std::string> onlynets{g_option_registry.GetOptionValues("-onlynet")};
    if (onlynets.empty() ||
        std::ranges::any_of(onlynets, [](const std::string& net) { return ParseNetworkName(net) == NET_ONION; })) {
        g_reachable_networks.Add(NET_ONION);
    }
}
