// One fuzzed JSON-RPC call: a method picked from `methods`, the rest of the
// input as its parameters, run against `table` with `context`. A result or an
// error with one of the documented codes passes; an internal-bug error, an
// undocumented code or any other failure stops the fuzzer.
//
// Thread-safety: as the table's methods; fuzz targets call it from one thread.
#ifndef QUENTA_TEST_FUZZ_RPC_REQUEST_H
#define QUENTA_TEST_FUZZ_RPC_REQUEST_H

#include <rpc/request.h>
#include <rpc/server.h>
#include <test/fuzz/data_provider.h>
#include <json/univalue.h>
#include <util/check.h>

#include <any>
#include <set>
#include <span>
#include <string>

namespace fuzz {

inline void CheckRpcRequest(const CRPCTable& table, DataProvider& provider, std::span<const std::string> methods,
                            const std::set<int>& documented_codes, const std::any& context)
{
    JSONRPCRequest request;
    request.method = methods[provider.ConsumeIntegralInRange<size_t>(0, methods.size() - 1)];
    if (!request.params.Parse(provider.ConsumeRemainingString())) return;
    if (!request.params.IsArray() && !request.params.IsObject()) return;
    request.context = context;
    try {
        (void)table.executeRequest(request);
    } catch (const UniValue& error) {
        const int code{error.MemberAt("code").GetInteger<int>()};
        Assert(documented_codes.contains(code));
        Assert(!error.MemberAt("message").GetText().starts_with("Internal bug detected"));
    }
}

} // namespace fuzz

#endif // QUENTA_TEST_FUZZ_RPC_REQUEST_H
