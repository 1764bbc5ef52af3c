#include <serialize.h>
#include <streams.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

/** A small record in the shape of a coin: amount, height, a short script. */
struct SmallRecord {
    int64_t amount{0};
    uint32_t height{0};
    std::vector<unsigned char> script;

    SERIALIZE_METHODS(SmallRecord, obj) { READWRITE(obj.amount, Using<VarIntFormatter<>>(obj.height), obj.script); }
};

std::vector<SmallRecord> MakeRecords()
{
    std::vector<SmallRecord> records(100'000);
    for (size_t i{0}; i < records.size(); ++i) {
        records[i].amount = static_cast<int64_t>(i) * 1000;
        records[i].height = static_cast<uint32_t>(i);
        records[i].script.assign(22, static_cast<unsigned char>(i));
    }
    return records;
}

void DataStreamSerializeRecords(benchmark::State& state)
{
    const std::vector<SmallRecord> records{MakeRecords()};
    for (auto _ : state) {
        DataStream s;
        s << records;
        benchmark::DoNotOptimize(s.data());
        state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(s.size()));
    }
}

void DataStreamUnserializeRecords(benchmark::State& state)
{
    DataStream bytes;
    bytes << MakeRecords();
    for (auto _ : state) {
        DataStream s{bytes};
        std::vector<SmallRecord> back;
        s >> back;
        benchmark::DoNotOptimize(back.data());
        state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(bytes.size()));
    }
}

} // namespace

BENCHMARK(DataStreamSerializeRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(DataStreamUnserializeRecords)->Unit(benchmark::kMillisecond);
