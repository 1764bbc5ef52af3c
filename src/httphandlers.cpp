#include <httphandlers.h>

#include <logging.h>
#include <sync.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace {

struct PathHandlerEntry {
    std::string prefix;
    bool exact_match;
    HTTPRequestHandler handler;
};

GlobalMutex g_path_handlers_mutex;
std::vector<PathHandlerEntry> g_path_handlers GUARDED_BY(g_path_handlers_mutex);

/** A 500 that closes the connection, unless the handler replied before it failed. */
void ReplyHandlerFailure(HTTPRequest& request, std::string_view text)
{
    if (request.ReplySent()) return;
    request.AddReplyHeader("Connection", "close");
    request.SendErrorReply(HTTP_INTERNAL_SERVER_ERROR, text);
}

void RunHandler(HTTPRequest& request, const std::string& path, const HTTPRequestHandler& handler)
{
    try {
        handler(&request, path);
    } catch (const std::exception& e) {
        LogWarning("Unexpected error while processing request for '%s'. Error msg: '%s'", request.Target(), e.what());
        ReplyHandlerFailure(request, e.what());
        return;
    } catch (...) {
        LogWarning("Unknown error while processing request for '%s'", request.Target());
        ReplyHandlerFailure(request, "unknown error");
        return;
    }
    if (!request.ReplySent() && !request.ReplyDeferred()) {
        LogWarning("The handler for '%s' returned without a reply", request.Target());
        ReplyHandlerFailure(request, "no reply");
    }
}

} // namespace

// Never destroyed: StopHTTPServer stops it, and a destructor running at process exit would lock
// after the exiting thread's lock bookkeeping is gone.
ThreadPool& g_http_worker_pool{*new ThreadPool{"http"}};
std::atomic<int32_t> g_work_queue_depth{100};

void RegisterHTTPHandler(const std::string& prefix, bool exact_match, const HTTPRequestHandler& handler)
{
    LogDebug(BCLog::HTTP, "Registering HTTP handler for %s (exactmatch %d)\n", prefix, exact_match);
    LOCK(g_path_handlers_mutex);
    g_path_handlers.push_back({prefix, exact_match, handler});
}

void UnregisterHTTPHandler(const std::string& prefix, bool exact_match)
{
    LOCK(g_path_handlers_mutex);
    const auto it{std::ranges::find_if(g_path_handlers, [&](const PathHandlerEntry& entry) {
        return entry.prefix == prefix && entry.exact_match == exact_match;
    })};
    if (it == g_path_handlers.end()) return;
    LogDebug(BCLog::HTTP, "Unregistering HTTP handler for %s (exactmatch %d)\n", prefix, exact_match);
    g_path_handlers.erase(it);
}

void MaybeDispatchRequestToWorker(std::shared_ptr<HTTPRequest> request)
{
    if (request->Method() == HTTPMethod::UNKNOWN) {
        LogDebug(BCLog::HTTP, "HTTP request from %s rejected: Unknown HTTP request method\n", request->PeerAddress().ToAddrPortString());
        request->SendErrorReply(HTTP_BAD_METHOD);
        return;
    }
    LOCK(g_path_handlers_mutex);
    const std::string& target{request->Target()};
    const auto entry{std::ranges::find_if(g_path_handlers, [&](const PathHandlerEntry& e) {
        return e.exact_match ? target == e.prefix : target.starts_with(e.prefix);
    })};
    if (entry == g_path_handlers.end()) {
        request->SendErrorReply(HTTP_NOT_FOUND);
        return;
    }
    // Only this thread submits, so the queue cannot grow between the check and the submission.
    if (g_http_worker_pool.WorkQueueSize() >= static_cast<size_t>(g_work_queue_depth.load())) {
        LogWarning("Request rejected because http work queue depth exceeded, it can be increased with the -rpcworkqueue= setting");
        request->SendErrorReply(HTTP_SERVICE_UNAVAILABLE, "Work queue depth exceeded");
        return;
    }
    const auto submitted{g_http_worker_pool.Submit(
        [request, path = target.substr(entry->prefix.size()), handler = entry->handler] { RunHandler(*request, path, handler); })};
    if (!submitted) {
        LogWarning("HTTP request rejected during server shutdown: '%s'", SubmitErrorString(submitted.error()));
        request->SendErrorReply(HTTP_SERVICE_UNAVAILABLE, "Request rejected during server shutdown");
    }
}

void RejectRequest(std::unique_ptr<HTTPRequest> request)
{
    LogDebug(BCLog::HTTP, "Rejecting request while shutting down");
    request->SendErrorReply(HTTP_SERVICE_UNAVAILABLE);
}
