#include <httprpc.h>

#include <httphandlers.h>
#include <logging.h>
#include <netaddress.h>
#include <rpc/auth.h>
#include <rpc/protocol.h>
#include <rpc/server.h>
#include <util/time.h>

#include <exception>
#include <set>
#include <string>

namespace {

constexpr std::string_view WWW_AUTH_HEADER_DATA{"Basic realm=\"jsonrpc\""};
//! How long a failed login waits for its 401, to slow down password guessing.
constexpr int64_t FAILED_LOGIN_DELAY_US{250'000};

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
        PauseThreadMicros(FAILED_LOGIN_DELAY_US);
        req->AddReplyHeader("WWW-Authenticate", std::string{WWW_AUTH_HEADER_DATA});
        req->SendReply(HTTP_UNAUTHORIZED);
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
}
