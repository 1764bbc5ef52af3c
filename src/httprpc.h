// The JSON-RPC endpoint of the HTTP server: POST "/" and "/wallet/<name>".
//
// The handler checks the Basic credentials, parses the body and runs single
// calls and batches through the RPC table, choosing the HTTP status from the
// outcome: a legacy call's failure maps to 400, 404 or 500; JSON-RPC 2.0 calls
// and batch members carry their errors inside a 200 reply; notifications get
// 204; a whitelist refusal 403 with no body.
//
// Thread-safety: the handler runs on any number of HTTP workers at once; it
// only reads the authentication tables, which are fixed while it is
// registered.
#ifndef QUENTA_HTTPRPC_H
#define QUENTA_HTTPRPC_H

#include <httprequest.h>
#include <json/univalue.h>
#include <rpc/request.h>

#include <any>

/** Sets up authentication and registers the handlers; false (nothing registered) when that fails. */
bool StartHTTPRPC(const std::any& context);
void InterruptHTTPRPC();
/** Unregisters the handlers; the cookie stays until StopRPC. */
void StopHTTPRPC();

/** Serves one request on the endpoint; replies exactly once. */
void HTTPReq_JSONRPC(const std::any& context, HTTPRequest* req);

/**
 * Runs a parsed body (one call or a batch) for `request`, which the caller filled with context,
 * uri, auth_user and peer_address. Returns the reply, or null when no body is to be sent, and
 * sets `status`. Defects of the request never throw; they become replies or statuses.
 */
UniValue ExecuteHTTPRPC(const UniValue& value, JSONRPCRequest& request, HTTPStatusCode& status);

/** The error reply for `error`, with status 400 (-32600), 404 (-32601) or 500. */
UniValue MakeHTTPErrorReply(const UniValue& error, const JSONRPCRequest& request, HTTPStatusCode& status);

#endif // QUENTA_HTTPRPC_H
