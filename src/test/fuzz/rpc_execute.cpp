// Arbitrary POST bodies through the JSON-RPC endpoint's executor: it never
// throws, answers with one of its documented statuses, and sends a body
// exactly when the status calls for one.
#include <httprpc.h>
#include <rpc/server.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>

#include <string>

using namespace std::string_literals;

FUZZ_TARGET(rpc_execute, .seeds = {R"({"method":"help","id":1})"s, R"([{"jsonrpc":"2.0","method":"uptime","id":7},5,{"id":1}])"s,
                                   R"({"jsonrpc":"2.0","method":"getrpcinfo"})"s, R"({"method":"help","params":{"command":"stop","x":1}})"s})
{
    if (QueryRPCWarmup()) FinishRPCWarmup();
    UniValue value;
    if (!value.Parse(fuzz::AsText(buffer))) return;
    JSONRPCRequest request;
    request.uri = "/";
    request.auth_user = "fuzz";
    HTTPStatusCode status{HTTP_SERVICE_UNAVAILABLE};
    const UniValue reply{ExecuteHTTPRPC(value, request, status)};
    switch (status) {
    case HTTP_OK:
    case HTTP_BAD_REQUEST:
    case HTTP_NOT_FOUND:
    case HTTP_INTERNAL_SERVER_ERROR:
        Assert(reply.IsObject() || reply.IsArray());
        break;
    case HTTP_NO_CONTENT:
    case HTTP_FORBIDDEN:
        Assert(reply.IsNull());
        break;
    default:
        Assert(false);
    }
}
