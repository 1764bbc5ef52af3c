#include <rpc/request.h>

#include <logging.h>
#include <rpc/protocol.h>
#include <util/strencodings.h>

#include <stdexcept>

UniValue MakeJSONRPCError(int32_t code, const std::string& message)
{
    UniValue error{UniValue::VOBJ};
    error.AppendKeyValue("code", code);
    error.AppendKeyValue("message", message);
    return error;
}

UniValue MakeJSONRPCReply(UniValue result, UniValue error, const std::optional<UniValue>& id, JSONRPCProtocol version)
{
    const bool legacy{version == JSONRPCProtocol::Legacy};
    UniValue reply{UniValue::VOBJ};
    if (!legacy) reply.AppendKeyValue("jsonrpc", "2.0");
    if (error.IsNull()) {
        reply.AppendKeyValue("result", std::move(result));
        if (legacy) reply.AppendKeyValue("error", UniValue{});
    } else {
        if (legacy) reply.AppendKeyValue("result", UniValue{});
        reply.AppendKeyValue("error", std::move(error));
    }
    if (id) reply.AppendKeyValue("id", *id);
    return reply;
}

UniValue MakeJSONRPCRequest(const std::string& method, const UniValue& params, const UniValue& id)
{
    UniValue request{UniValue::VOBJ};
    request.AppendKeyValue("method", method);
    request.AppendKeyValue("params", params);
    request.AppendKeyValue("id", id);
    request.AppendKeyValue("jsonrpc", "2.0");
    return request;
}

std::vector<UniValue> OrderBatchReplies(const UniValue& replies)
{
    if (!replies.IsArray()) throw std::runtime_error{"Batch must be an array"};
    const size_t count{replies.Size()};
    std::vector<UniValue> ordered(count);
    for (const UniValue& reply : replies.Values()) {
        if (!reply.IsObject()) throw std::runtime_error{"Batch member must be an object"};
        const int32_t id{reply.LookupKey("id").GetInteger<int32_t>()};
        if (id < 0 || static_cast<size_t>(id) >= count) throw std::runtime_error{"Batch member id is larger than batch size"};
        ordered[static_cast<size_t>(id)] = reply;
    }
    return ordered;
}

void JSONRPCRequest::parse(const UniValue& value)
{
    if (!value.IsObject()) throw MakeJSONRPCError(RPC_INVALID_REQUEST, "Invalid Request object");

    if (value.FindKey("id")) {
        id = value.LookupKey("id");
    } else {
        id.reset();
    }

    version = JSONRPCProtocol::Legacy;
    const UniValue& jsonrpc{value.LookupKey("jsonrpc")};
    if (!jsonrpc.IsNull()) {
        if (!jsonrpc.IsStr()) throw MakeJSONRPCError(RPC_INVALID_REQUEST, "jsonrpc field must be a string");
        if (jsonrpc.GetText() == "2.0") {
            version = JSONRPCProtocol::Version2;
        } else if (jsonrpc.GetText() != "1.0") {
            throw MakeJSONRPCError(RPC_INVALID_REQUEST, "JSON-RPC version not supported");
        }
    }

    const UniValue& method_value{value.LookupKey("method")};
    if (method_value.IsNull()) throw MakeJSONRPCError(RPC_INVALID_REQUEST, "Missing method");
    if (!method_value.IsStr()) throw MakeJSONRPCError(RPC_INVALID_REQUEST, "Method must be a string");
    method = method_value.GetText();

    if (LogCategoryEnabled(BCLog::RPC)) {
        std::string id_text;
        if (id && id->IsBool()) {
            id_text = id->IsTrue() ? "1" : "";
        } else if (id && !id->IsNull()) {
            id_text = SanitizeText(id->GetText());
        }
        if (g_log_ip_addresses) {
            LogDebug(BCLog::RPC, "ThreadRPCServer method=%s user=%s peeraddr=%s id=%s\n", SanitizeText(method), auth_user,
                     peer_address, id_text);
        } else {
            LogDebug(BCLog::RPC, "ThreadRPCServer method=%s user=%s id=%s\n", SanitizeText(method), auth_user, id_text);
        }
    }

    const UniValue& params_value{value.LookupKey("params")};
    if (params_value.IsArray() || params_value.IsObject()) {
        params = params_value;
    } else if (params_value.IsNull()) {
        params = UniValue{UniValue::VARR};
    } else {
        throw MakeJSONRPCError(RPC_INVALID_REQUEST, "Params must be an array or object");
    }
}
