// JSON-RPC calls per second through the whole endpoint (cookie login, body
// parse, dispatch, reply) over 16 keep-alive connections, against the same
// server answering a trivial handler in the same run; "ratio" is the RPC rate
// over the trivial rate (the design needs at least 0.6). The method is a
// stand-in of the shape of getblockcount: no arguments, a small number back.
#include <bench/http_load.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <httphandlers.h>
#include <httprpc.h>
#include <httpserver.h>
#include <rpc/auth.h>
#include <rpc/auth_cookie.h>
#include <rpc/method.h>
#include <rpc/server.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/strencodings.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <string>

namespace {

constexpr int CONNECTIONS{16};
constexpr int REQUESTS_PER_CONNECTION{2000};

RPCMethod getblockcount()
{
    return RPCMethod{"getblockcount", "Returns a fixed height.", {}, RPCResult{RPCResult::Type::NUM, "", ""}, RPCExamples{""},
                     [](const RPCMethod&, const JSONRPCRequest&) -> UniValue { return 123456; }};
}

std::string Post(const std::string& target, const std::string& authorization, const std::string& body)
{
    return "POST " + target + " HTTP/1.1\r\nHost: bench\r\nAuthorization: Basic " + authorization +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void HTTPRPCGetBlockCount(benchmark::State& state)
{
    const fs::path datadir{fs::temp_directory_path() / ("quenta-bench-rpc-" + std::to_string(getpid()))};
    fs::create_directories(datadir / "regtest");
    SelectBaseChainParams(ChainType::CHAIN_REGTEST);
    g_option_registry.ResetRegistry();
    g_option_registry.SetUnknownOptionFlags(ArgsManager::ANY_VALUE);
    const std::string datadir_option{"-datadir=" + PathToString(datadir)};
    const char* const argv[]{"bench", "-regtest", datadir_option.c_str(), "-rpcport=0"};
    std::string error;
    if (!g_option_registry.ParseCommandLine(4, argv, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const CRPCCommand command{"blockchain", &getblockcount};
    g_rpc_table.appendCommand("getblockcount", &command);
    if (QueryRPCWarmup()) FinishRPCWarmup();
    RegisterHTTPHandler("/trivial", true, [](HTTPRequest* request, const std::string&) { request->SendReply(HTTP_OK, "ok"); });
    if (!InitHTTPServer() || !StartHTTPRPC(std::any{})) {
        state.SkipWithError("cannot start the server");
        return;
    }
    StartHTTPServer();
    uint16_t port{0};
    for (const CService& address : g_active_http_server->ListeningAddresses()) {
        if (address.IsIPv4()) port = address.GetPort();
    }
    std::string cookie;
    ReadAuthCookie(cookie);
    const std::string authorization{EncodeBase64(cookie)};
    const std::string rpc_request{Post("/", authorization, R"({"jsonrpc":"2.0","method":"getblockcount","id":1})")};
    const std::string trivial_request{Post("/trivial", authorization, "")};
    const size_t rpc_reply_size{bench::FetchHTTPReply(port, rpc_request).size()};
    const size_t trivial_reply_size{bench::FetchHTTPReply(port, trivial_request).size()};

    std::chrono::nanoseconds rpc{0}, trivial{0};
    for (auto _ : state) {
        rpc += bench::RunHTTPLoad(port, rpc_request, rpc_reply_size, CONNECTIONS, REQUESTS_PER_CONNECTION);
        trivial += bench::RunHTTPLoad(port, trivial_request, trivial_reply_size, CONNECTIONS, REQUESTS_PER_CONNECTION);
    }
    const double requests{static_cast<double>(state.iterations()) * CONNECTIONS * REQUESTS_PER_CONNECTION};
    const double rpc_rate{requests / std::chrono::duration<double>(rpc).count()};
    const double trivial_rate{requests / std::chrono::duration<double>(trivial).count()};
    state.counters["calls_per_s"] = rpc_rate;
    state.counters["trivial_per_s"] = trivial_rate;
    state.counters["ratio"] = rpc_rate / trivial_rate;

    InterruptHTTPServer();
    StopHTTPRPC();
    StopHTTPServer();
    UnregisterHTTPHandler("/trivial", true);
    g_rpc_table.removeCommand("getblockcount", &command);
    ResetRPCAuthenticationForTesting();
    DeleteAuthCookie();
    g_option_registry.ResetRegistry();
    fs::remove_all(datadir);
}

} // namespace

BENCHMARK(HTTPRPCGetBlockCount)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
