#include <httprpc.h>

#include <httphandlers.h>
#include <logging.h>
#include <netaddress.h>
#include <rpc/auth.h>
#include <rpc/protocol.h>
#include <rpc/server.h>
#include <sync.h>
#include <util/time.h>

#include <util/thread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view WWW_AUTH_HEADER_DATA{"Basic realm=\"jsonrpc\""};
//! How long a failed login waits for its 401, to slow down password guessing.
constexpr std::chrono::milliseconds FAILED_LOGIN_DELAY{250};

void ReplyUnauthorized(HTTPRequest& req)
{
    req.AddReplyHeader("WWW-Authenticate", std::string{WWW_AUTH_HEADER_DATA});
    req.SendReply(HTTP_UNAUTHORIZED);
}

/**
 * Holds back the 401 of failed logins on one thread of its own, so that a flood of bad passwords
 * keeps no HTTP worker asleep and good calls still get through. Replies leave in the order they
 * were queued, which with one fixed delay is also deadline order. Stop answers what is left at once.
 */
class FailedLoginReplies
{
public:
    void Start() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        LOCK(m_mutex);
        if (m_running) return;
        m_running = true;
        m_thread = std::thread{&util::TraceThread, "rpcauthdelay", [this] { Run(); }};
    }

    void Stop() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        {
            LOCK(m_mutex);
            m_running = false;
        }
        m_cv.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

    /** Queues the 401; false when the queue does not run, so the caller must answer itself. */
    bool Add(std::shared_ptr<HTTPRequest> req, std::chrono::steady_clock::time_point due) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        {
            LOCK(m_mutex);
            if (!m_running) return false;
            req->DeferReply();
            m_queue.emplace_back(due, std::move(req));
        }
        m_cv.notify_all();
        return true;
    }

private:
    void Run() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        while (true) {
            std::vector<std::shared_ptr<HTTPRequest>> due;
            {
                WAIT_LOCK(m_mutex, lock);
                while (m_running && (m_queue.empty() || std::chrono::steady_clock::now() < m_queue.front().first)) {
                    if (m_queue.empty()) {
                        m_cv.wait(lock);
                    } else {
                        m_cv.wait_until(lock, m_queue.front().first);
                    }
                }
                if (!m_running && m_queue.empty()) return;
                const auto now{std::chrono::steady_clock::now()};
                while (!m_queue.empty() && (!m_running || m_queue.front().first <= now)) {
                    due.push_back(std::move(m_queue.front().second));
                    m_queue.pop_front();
                }
            }
            // Replied outside the lock: sending takes the connection's own locks.
            for (const std::shared_ptr<HTTPRequest>& req : due) ReplyUnauthorized(*req);
        }
    }

    Mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<HTTPRequest>>> m_queue GUARDED_BY(m_mutex);
    bool m_running GUARDED_BY(m_mutex){false};
    std::thread m_thread;
};

// Never destroyed, like the worker pool: StopHTTPRPC stops it, and a destructor at process exit
// would meet a still joinable thread when shutdown was cut short.
FailedLoginReplies& g_failed_login_replies{*new FailedLoginReplies};

/** Whether a user with `whitelist` may call `method`; a user without one may call anything here. */
bool MethodAllowed(const std::set<std::string>* whitelist, const std::string& method)
{
    return !whitelist || whitelist->contains(method);
}

UniValue ExecuteBatch(const UniValue& batch, JSONRPCRequest& request)
{
    UniValue replies{UniValue::VARR};
    for (const UniValue& member : batch.Values()) {
        request.id = UniValue{};
        request.version = JSONRPCProtocol::Legacy;
        try {
            request.parse(member);
            UniValue reply{RunJSONRPCRequest(request, /*catch_errors=*/true)};
            if (!request.IsNotification()) replies.Append(std::move(reply));
        } catch (UniValue& error) {
            if (!request.IsNotification()) replies.Append(MakeJSONRPCReply({}, std::move(error), request.id, request.version));
        } catch (const std::exception& e) {
            if (!request.IsNotification()) {
                replies.Append(MakeJSONRPCReply({}, MakeJSONRPCError(RPC_PARSE_ERROR, e.what()), request.id, request.version));
            }
        }
    }
    return replies;
}

} // namespace

UniValue MakeHTTPErrorReply(const UniValue& error, const JSONRPCRequest& request, HTTPStatusCode& status)
{
    status = HTTP_INTERNAL_SERVER_ERROR;
    const int32_t code{error.LookupKey("code").GetInteger<int32_t>()};
    if (code == RPC_INVALID_REQUEST) status = HTTP_BAD_REQUEST;
    if (code == RPC_METHOD_NOT_FOUND) status = HTTP_NOT_FOUND;
    return MakeJSONRPCReply({}, error, request.id, request.version);
}

UniValue ExecuteHTTPRPC(const UniValue& value, JSONRPCRequest& request, HTTPStatusCode& status)
{
    status = HTTP_OK;
    const std::set<std::string>* const whitelist{FindRPCWhitelist(request.auth_user)};
    if (!whitelist && RPCWhitelistForAll()) {
        LogWarning("RPC User %s not allowed to call any methods", request.auth_user);
        status = HTTP_FORBIDDEN;
        return {};
    }
    try {
        if (value.IsObject()) {
            request.parse(value);
            if (!MethodAllowed(whitelist, request.method)) {
                LogWarning("RPC User %s not allowed to call method %s", request.auth_user, request.method);
                status = HTTP_FORBIDDEN;
                return {};
            }
            UniValue reply{RunJSONRPCRequest(request, /*catch_errors=*/request.version == JSONRPCProtocol::Version2)};
            if (request.IsNotification()) {
                status = HTTP_NO_CONTENT;
                return {};
            }
            return reply;
        }
        if (value.IsArray()) {
            // With a whitelist nothing of the batch runs unless every member may.
            if (whitelist) {
                for (const UniValue& member : value.Values()) {
                    if (!member.IsObject()) throw MakeJSONRPCError(RPC_INVALID_REQUEST, "Invalid Request object");
                    const std::string& method{member.LookupKey("method").AsString()};
                    if (!MethodAllowed(whitelist, method)) {
                        LogWarning("RPC User %s not allowed to call method %s", request.auth_user, method);
                        status = HTTP_FORBIDDEN;
                        return {};
                    }
                }
            }
            UniValue replies{ExecuteBatch(value, request)};
            if (!value.Empty() && replies.Empty()) {
                status = HTTP_NO_CONTENT;
                return {};
            }
            return replies;
        }
        throw MakeJSONRPCError(RPC_PARSE_ERROR, "Top-level object parse error");
    } catch (const UniValue& error) {
        return MakeHTTPErrorReply(error, request, status);
    } catch (const std::exception& e) {
        return MakeHTTPErrorReply(MakeJSONRPCError(RPC_PARSE_ERROR, e.what()), request, status);
    }
}

void HTTPReq_JSONRPC(const std::any& context, HTTPRequest* req)
{
    if (req->Method() != HTTPMethod::POST) {
        req->SendReply(HTTP_BAD_METHOD, "JSONRPC server handles only POST requests");
        return;
    }
    const std::optional<std::string> authorization{req->FindHeader("authorization")};
    if (!authorization) {
        req->AddReplyHeader("WWW-Authenticate", std::string{WWW_AUTH_HEADER_DATA});
        req->SendReply(HTTP_UNAUTHORIZED);
        return;
    }

    JSONRPCRequest request;
    request.context = context;
    request.peer_address = req->PeerAddress().ToAddrPortString();
    request.uri = req->Target();
    if (!CheckRPCAuthorization(*authorization, request.auth_user)) {
        LogWarning("ThreadRPCServer incorrect password attempt from %s", request.peer_address);
        const auto due{std::chrono::steady_clock::now() + FAILED_LOGIN_DELAY};
        // A request not owned by the server (a direct call) cannot outlive this call: sleep instead.
        if (std::shared_ptr<HTTPRequest> owned{req->weak_from_this().lock()};
            !owned || !g_failed_login_replies.Add(std::move(owned), due)) {
            PauseThreadMicros(std::chrono::duration_cast<std::chrono::microseconds>(FAILED_LOGIN_DELAY).count());
            ReplyUnauthorized(*req);
        }
        return;
    }

    HTTPStatusCode status{HTTP_OK};
    UniValue reply;
    UniValue body;
    if (body.Parse(req->Body())) {
        reply = ExecuteHTTPRPC(body, request, status);
    } else {
        reply = MakeHTTPErrorReply(MakeJSONRPCError(RPC_PARSE_ERROR, "Parse error"), request, status);
    }
    if (reply.IsNull()) {
        req->SendReply(status);
        return;
    }
    req->AddReplyHeader("Content-Type", "application/json");
    req->SendReply(status, reply.WriteText() + "\n");
}

bool StartHTTPRPC(const std::any& context)
{
    LogDebug(BCLog::RPC, "Starting HTTP RPC server\n");
    if (!InitRPCAuthentication()) return false;
    g_failed_login_replies.Start();
    const auto handler{[context](HTTPRequest* req, const std::string&) { HTTPReq_JSONRPC(context, req); }};
    RegisterHTTPHandler("/", /*exact_match=*/true, handler);
    RegisterHTTPHandler("/wallet/", /*exact_match=*/false, handler);
    return true;
}

void InterruptHTTPRPC()
{
    LogDebug(BCLog::RPC, "Interrupting HTTP RPC server\n");
}

void StopHTTPRPC()
{
    LogDebug(BCLog::RPC, "Stopping HTTP RPC server\n");
    UnregisterHTTPHandler("/", /*exact_match=*/true);
    UnregisterHTTPHandler("/wallet/", /*exact_match=*/false);
    g_failed_login_replies.Stop();
}
