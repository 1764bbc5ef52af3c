// What the HTTP server does with a complete request: it looks up the handler
// registered for the longest-standing matching URL prefix and queues the call
// on a pool of worker threads, so that its socket thread never runs
// application code. The JSON-RPC endpoint and REST register their paths here.
//
// A handler replies through HTTPRequest::SendReply before it returns. One that
// throws gets a 500 reply with the exception's text and the connection closed;
// one that returns without replying gets a 500 as well, so no connection waits
// forever for a reply.
//
// Thread-safety: handlers may be registered and unregistered from any thread
// (g_path_handlers_mutex). The dispatchers run on the server's socket thread;
// handlers run concurrently on the workers and must be safe to do so.
#ifndef QUENTA_HTTPHANDLERS_H
#define QUENTA_HTTPHANDLERS_H

#include <httprequest.h>
#include <util/threadpool.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

/** Handles one request; `path` is the request target after the registered prefix. */
using HTTPRequestHandler = std::function<void(HTTPRequest* request, const std::string& path)>;

/**
 * Adds a handler for targets equal to `prefix` (exact_match) or starting with it. Entries are
 * tried in registration order; the first match handles the request.
 */
void RegisterHTTPHandler(const std::string& prefix, bool exact_match, const HTTPRequestHandler& handler);
/** Removes the first entry with exactly this prefix and flag; nothing when there is none. */
void UnregisterHTTPHandler(const std::string& prefix, bool exact_match);

/** The workers ("http.00", "http.01", …) that run the handlers; started and stopped with the server. */
extern ThreadPool& g_http_worker_pool;
/** Queued requests not yet taken by a worker beyond which new ones get 503 (-rpcworkqueue). */
extern std::atomic<int32_t> g_work_queue_depth;

/**
 * The server's normal dispatcher: 405 for an unknown method, 404 when no handler matches, 503
 * when the work queue is full or the pool is not running; otherwise queues the handler call.
 */
void MaybeDispatchRequestToWorker(std::shared_ptr<HTTPRequest> request);

/** The dispatcher once the server is interrupted: every request gets an empty 503. */
void RejectRequest(std::unique_ptr<HTTPRequest> request);

#endif // QUENTA_HTTPHANDLERS_H
