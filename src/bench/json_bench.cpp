#include <json/univalue.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

/** About 1 MB of RPC-like JSON: an array of objects with strings, numbers, flags and nested arrays. */
UniValue MakeDocument()
{
    UniValue doc{UniValue::VARR};
    for (int i{0}; doc.WriteText().size() < 1'000'000 && i < 100'000; i += 50) {
        for (int j{i}; j < i + 50; ++j) {
            UniValue entry{UniValue::VOBJ};
            entry.SetKeyValue("txid", std::string(64, "0123456789abcdef"[j % 16]));
            entry.SetKeyValue("vout", j % 7);
            entry.SetKeyValue("amount", 0.00012345 * j);
            entry.SetKeyValue("confirmations", int64_t{1'000'000} + j);
            entry.SetKeyValue("spendable", j % 3 == 0);
            entry.SetKeyValue("label", "payment \"" + std::to_string(j) + "\"\t\xc3\xa9");
            UniValue path{UniValue::VARR};
            for (int k{0}; k < 4; ++k) path.Append(k * j);
            entry.SetKeyValue("path", path);
            doc.Append(entry);
        }
    }
    return doc;
}

void JsonParse(benchmark::State& state)
{
    const std::string text{MakeDocument().WriteText()};
    for (auto _ : state) {
        UniValue value;
        benchmark::DoNotOptimize(value.Parse(text));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void JsonWrite(benchmark::State& state)
{
    const UniValue doc{MakeDocument()};
    const unsigned indent{static_cast<unsigned>(state.range(0))};
    size_t size{0};
    for (auto _ : state) {
        const std::string text{doc.WriteText(indent)};
        size = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

} // namespace

BENCHMARK(JsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(JsonWrite)->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond);
