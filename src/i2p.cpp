#include <i2p.h>

#include <crypto/sha256.h>
#include <logging.h>
#include <random.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/cleanse.h>
#include <util/readwritefile.h>
#include <util/strencodings.h>

#include <chrono>
#include <stdexcept>
#include <utility>

namespace i2p {

namespace {

/** A std::string whose characters are wiped when it goes away, for texts that carry the key. */
struct WipedString {
    std::string text;
    ~WipedString() { SecureErase(text.data(), text.size()); }
};

} // namespace

std::string I2PBase64Swap(std::string text)
{
    for (char& c : text) {
        switch (c) {
        case '+': c = '-'; break;
        case '-': c = '+'; break;
        case '/': c = '~'; break;
        case '~': c = '/'; break;
        default: break;
        }
    }
    return text;
}

std::string I2PBase64Encode(std::span<const uint8_t> data)
{
    WipedString standard{EncodeBase64(data)};
    return I2PBase64Swap(standard.text);
}

Binary I2PBase64Decode(std::string_view text)
{
    const WipedString standard{I2PBase64Swap(std::string{text})};
    auto decoded{DecodeBase64(standard.text)};
    if (!decoded) throw std::runtime_error{strprintf("Cannot decode Base64 (%u characters)", text.size())};
    Binary out(decoded->begin(), decoded->end());
    SecureErase(decoded->data(), decoded->size());
    return out;
}

CNetAddr I2PDestinationToAddress(std::span<const uint8_t> destination)
{
    uint8_t hash[CSHA256::OUTPUT_SIZE];
    CSHA256{}.Write(destination.data(), destination.size()).Finalize(hash);
    const std::string name{EncodeBase32(hash, /*pad=*/false) + ".b32.i2p"};
    CNetAddr address;
    if (!address.SetFromSpecialName(name)) throw std::runtime_error{strprintf("Cannot parse I2P address: \"%s\"", name)};
    return address;
}

namespace sam {

namespace {

/** Send timeout of a request, and the wait and read step of Accept. */
constexpr std::chrono::milliseconds MAX_WAIT_FOR_IO{1000};
/** How long a reply line may take. */
constexpr std::chrono::milliseconds REPLY_TIMEOUT{std::chrono::minutes{3}};
constexpr size_t SESSION_ID_LENGTH{10};

/** The reply as it may appear in an error: the whole line between double quotes. */
std::string Quoted(const SamReply& reply) { return strprintf("\"%s\"", reply.full); }

} // namespace

const std::string& SamReply::Value(const std::string& key) const
{
    const auto it{keys.find(key)};
    if (it == keys.end() || !it->second.has_value()) {
        throw std::runtime_error{strprintf("Missing %s= in the reply to \"%s\"", key, request)};
    }
    return *it->second;
}

std::string MaskRequest(std::string_view request)
{
    static constexpr std::string_view SESSION_CREATE{"SESSION CREATE"};
    if (request.starts_with(SESSION_CREATE)) return std::string{SESSION_CREATE} + " ...";
    return std::string{request};
}

SamReply ParseReply(std::string line, std::string masked_request)
{
    SamReply reply{.full = std::move(line), .request = std::move(masked_request), .keys = {}};
    size_t start{0};
    while (true) {
        const size_t end{reply.full.find(' ', start)};
        const std::string_view word{std::string_view{reply.full}.substr(start, end == std::string::npos ? std::string::npos : end - start)};
        const size_t eq{word.find('=')};
        if (eq == std::string_view::npos) {
            reply.keys.try_emplace(std::string{word}, std::nullopt);
        } else {
            reply.keys.try_emplace(std::string{word.substr(0, eq)}, std::string{word.substr(eq + 1)});
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return reply;
}

Session::Session(fs::path private_key_file, const Proxy& sam_proxy, std::shared_ptr<CThreadInterrupt> interrupt)
    : m_key_file{std::move(private_key_file)}, m_sam_proxy{sam_proxy}, m_interrupt{std::move(interrupt)}, m_transient{false}
{
}

Session::Session(const Proxy& sam_proxy, std::shared_ptr<CThreadInterrupt> interrupt)
    : m_sam_proxy{sam_proxy}, m_interrupt{std::move(interrupt)}, m_transient{true}
{
}

Session::~Session()
{
    LOCK(m_mutex);
    Disconnect();
}

bool Session::Listen(Connection& conn)
{
    try {
        LOCK(m_mutex);
        CreateIfNotCreatedAlready();
        conn.local_addr = m_own_address;
        conn.sock = StartStreamAccept();
        return true;
    } catch (const std::runtime_error& e) {
        LogError("Couldn't listen: %s\n", e.what());
        CheckControlSock();
    }
    return false;
}

bool Session::Accept(Connection& conn)
{
    std::string error;
    bool close_session{false};
    while (!m_interrupt->IsInterrupted()) {
        Sock::Event occurred{0};
        if (!conn.sock->Wait(MAX_WAIT_FOR_IO, Sock::RECV, &occurred)) {
            error = "wait on socket failed";
            break;
        }
        if (occurred == 0) continue;

        std::string line;
        try {
            line = conn.sock->RecvUntil('\n', MAX_WAIT_FOR_IO, *m_interrupt, MAX_MSG_SIZE);
        } catch (const std::runtime_error& e) {
            error = e.what();
            break;
        }
        try {
            conn.peer_addr = CService{I2PDestinationToAddress(I2PBase64Decode(line)), 0};
            return true;
        } catch (const std::runtime_error& e) {
            if (line.find("RESULT=I2P_ERROR") != std::string::npos) {
                error = strprintf("unexpected reply that hints the session is unusable: %s", line);
                close_session = true;
            } else {
                error = e.what();
            }
            break;
        }
    }

    if (m_interrupt->IsInterrupted()) {
        LogDebug(BCLog::I2P, "Accept was interrupted\n");
    } else {
        LogDebug(BCLog::I2P, "Error accepting%s: %s\n", close_session ? " (will close the session)" : "", error);
    }
    if (close_session) {
        LOCK(m_mutex);
        Disconnect();
    } else {
        CheckControlSock();
    }
    return false;
}

bool Session::Connect(const CService& to, Connection& conn, bool& proxy_error)
{
    // SAM 3.1 has no ports; a peer announcing another port is not one we can reach.
    if (to.GetPort() != 0) {
        LogDebug(BCLog::I2P, "Error connecting to %s, connection refused due to arbitrary port %s\n",
                 to.ToAddrPortString(), to.GetPort());
        proxy_error = false;
        return false;
    }
    proxy_error = true;
    conn.peer_addr = to;

    try {
        std::unique_ptr<Sock> sock;
        std::string session_id;
        {
            LOCK(m_mutex);
            CreateIfNotCreatedAlready();
            session_id = m_session_id;
            conn.local_addr = m_own_address;
            sock = OpenControlSocket();
        }

        const SamReply lookup{Exchange(*sock, strprintf("NAMING LOOKUP NAME=%s", to.ToAddrString()), true)};
        const std::string& destination{lookup.Value("VALUE")};

        const SamReply reply{Exchange(*sock, strprintf("STREAM CONNECT ID=%s DESTINATION=%s SILENT=false", session_id, destination), false)};
        const std::string& result{reply.Value("RESULT")};
        if (result == "OK") {
            conn.sock = std::move(sock);
            return true;
        }
        if (result == "INVALID_ID") {
            LOCK(m_mutex);
            Disconnect();
            throw std::runtime_error{"Invalid session id"};
        }
        if (result == "CANT_REACH_PEER" || result == "TIMEOUT") proxy_error = false;
        throw std::runtime_error{Quoted(reply)};
    } catch (const std::runtime_error& e) {
        LogDebug(BCLog::I2P, "Error connecting to %s: %s\n", to.ToAddrPortString(), e.what());
        CheckControlSock();
        return false;
    }
}

SamReply Session::Exchange(const Sock& sock, const std::string& request, bool check_result) const
{
    {
        WipedString line{request + "\n"};
        sock.SendAll(std::span<const char>{line.text}, MAX_WAIT_FOR_IO, *m_interrupt);
    }
    SamReply reply{ParseReply(sock.RecvUntil('\n', REPLY_TIMEOUT, *m_interrupt, MAX_MSG_SIZE), MaskRequest(request))};
    if (check_result && reply.Value("RESULT") != "OK") {
        throw std::runtime_error{strprintf("Reply to \"%s\": had a RESULT not equal to OK.", reply.request)};
    }
    return reply;
}

void Session::CreateIfNotCreatedAlready()
{
    std::string errmsg;
    if (m_control_sock && m_control_sock->IsConnected(errmsg)) return;

    uint256 random;
    GetRandBytes(random);
    const std::string session_id{random.GetHex().substr(0, SESSION_ID_LENGTH)};
    LogDebug(BCLog::I2P, "Creating %s I2P SAM session %s with %s\n", m_transient ? "transient" : "persistent",
             session_id, m_sam_proxy.ToString());

    auto sock{OpenControlSocket()};
    if (m_transient) {
        const SamReply reply{Exchange(*sock,
                                      strprintf("SESSION CREATE STYLE=STREAM ID=%s DESTINATION=TRANSIENT SIGNATURE_TYPE=7 "
                                                "i2cp.leaseSetEncType=4,0 inbound.quantity=1 outbound.quantity=1",
                                                session_id),
                                      true)};
        m_key = I2PBase64Decode(reply.Value("DESTINATION"));
    } else {
        auto [read_ok, data]{ReadFileText(m_key_file)};
        if (read_ok) {
            m_key.assign(data.begin(), data.end());
            SecureErase(data.data(), data.size());
        } else {
            CreateAndStoreKey(*sock);
        }
        const WipedString encoded{I2PBase64Encode(m_key)};
        (void)Exchange(*sock,
                       strprintf("SESSION CREATE STYLE=STREAM ID=%s DESTINATION=%s i2cp.leaseSetEncType=4,0 "
                                 "inbound.quantity=3 outbound.quantity=3",
                                 session_id, encoded.text),
                       true);
    }

    m_own_address = CService{I2PDestinationToAddress(OwnDestination()), 0};
    m_session_id = session_id;
    m_control_sock = std::move(sock);
    LogInfo("%s I2P SAM session %s created, my address=%s\n", m_transient ? "Transient" : "Persistent", m_session_id,
            m_own_address.ToAddrPortString());
}

std::unique_ptr<Sock> Session::OpenControlSocket()
{
    auto sock{m_sam_proxy.Connect()};
    // Like every socket of the factory, it is non-blocking, as the socket loop expects of peer sockets.
    if (!sock) throw std::runtime_error{strprintf("Cannot connect to %s", m_sam_proxy.ToString())};
    (void)Exchange(*sock, std::string{HELLO_REQUEST}, true);
    return sock;
}

void Session::GenerateDestination(const Sock& sock)
{
    const SamReply reply{Exchange(sock, "DEST GENERATE SIGNATURE_TYPE=7", false)};
    m_key = I2PBase64Decode(reply.Value("PRIV"));
}

void Session::CreateAndStoreKey(const Sock& sock)
{
    GenerateDestination(sock);
    const WipedString data{std::string(m_key.begin(), m_key.end())};
    if (!WriteSecretFile(m_key_file, data.text)) {
        throw std::runtime_error{strprintf("Cannot save I2P private key to %s", QuotedPath(m_key_file))};
    }
}

std::unique_ptr<Sock> Session::StartStreamAccept()
{
    auto sock{OpenControlSocket()};
    const SamReply reply{Exchange(*sock, strprintf("STREAM ACCEPT ID=%s SILENT=false", m_session_id), false)};
    const std::string& result{reply.Value("RESULT")};
    if (result == "OK") return sock;
    if (result == "INVALID_ID") {
        // The bridge forgot the session; the next use creates a new one.
        Disconnect();
    }
    throw std::runtime_error{Quoted(reply)};
}

Binary Session::OwnDestination() const
{
    if (m_key.size() < MIN_PRIVATE_KEY_SIZE) {
        throw std::runtime_error{strprintf("The private key is too short (%d < %d)", m_key.size(), MIN_PRIVATE_KEY_SIZE)};
    }
    const size_t cert_len{static_cast<size_t>(m_key[CERT_LEN_POS]) << 8 | m_key[CERT_LEN_POS + 1]};
    const size_t dest_len{MIN_PRIVATE_KEY_SIZE + cert_len};
    if (dest_len > m_key.size()) {
        throw std::runtime_error{strprintf("Certificate length (%d) designates that the private key should be %d bytes, but it is only %d bytes",
                                           cert_len, dest_len, m_key.size())};
    }
    return Binary(m_key.begin(), m_key.begin() + static_cast<ptrdiff_t>(dest_len));
}

void Session::Disconnect()
{
    if (m_control_sock) {
        if (m_session_id.empty()) {
            LogInfo("Destroying incomplete I2P SAM session\n");
        } else {
            LogInfo("Destroying I2P SAM session %s\n", m_session_id);
        }
        m_control_sock.reset();
    }
    m_session_id.clear();
    // Releasing the storage wipes it; a persistent session reads its file again.
    Binary{}.swap(m_key);
}

void Session::CheckControlSock()
{
    LOCK(m_mutex);
    std::string errmsg;
    if (m_control_sock && !m_control_sock->IsConnected(errmsg)) {
        LogDebug(BCLog::I2P, "Control socket error: %s\n", errmsg);
        Disconnect();
    }
}

} // namespace sam
} // namespace i2p
