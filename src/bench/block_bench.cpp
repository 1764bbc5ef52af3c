// Reading and hashing a block of about 1 MB: two-input, two-output witness
// transactions, the common shape on the network.
#include <consensus/merkle.h>
#include <crypto/sha256.h>
#include <primitives/block.h>
#include <streams.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

CMutableTransaction TypicalTransaction(uint32_t n)
{
    CMutableTransaction mtx;
    for (uint32_t i{0}; i < 2; ++i) {
        uint256 prev;
        prev.data()[0] = static_cast<unsigned char>(n);
        prev.data()[1] = static_cast<unsigned char>(n >> 8);
        prev.data()[2] = static_cast<unsigned char>(i);
        mtx.vin.emplace_back(COutPoint(Txid::FromUint256(prev), i), CScript{}, 0xfffffffd);
        // A DER signature with its hash type, and a compressed key.
        mtx.vin.back().scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 0x02)};
    }
    for (uint32_t i{0}; i < 2; ++i) {
        CScript script;
        script << OP_0;
        script.PushData(std::vector<unsigned char>(20, static_cast<unsigned char>(n + i)));
        mtx.vout.emplace_back(1000 + n, script);
    }
    return mtx;
}

/** The block's bytes, with the fastest SHA-256 transforms installed as the node does at start-up. */
DataStream OneMegabyteBlock(benchmark::State& state)
{
    state.SetLabel(SHA256AutoDetect());
    CBlock block;
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint(), CScript{} << 1000);
    coinbase.vout.emplace_back(50 * COIN, CScript{} << OP_TRUE);
    block.vtx.push_back(MakeTransactionRef(coinbase));
    DataStream ss;
    for (uint32_t n{1}; ss.size() < 1'000'000; ++n) {
        block.vtx.push_back(MakeTransactionRef(TypicalTransaction(n)));
        ss.clear();
        ss << TX_WITH_WITNESS(block);
    }
    return ss;
}

/** Reading a whole block: parsing plus both ids of every transaction. */
void BlockDeserialize(benchmark::State& state)
{
    const DataStream bytes{OneMegabyteBlock(state)};
    for (auto _ : state) {
        DataStream ss{bytes};
        CBlock block;
        ss >> TX_WITH_WITNESS(block);
        benchmark::DoNotOptimize(block.vtx.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BlockDeserialize)->Unit(benchmark::kMillisecond);

/** Parsing alone: the block's transactions read into builders, which compute no ids. */
void BlockTransactionsParse(benchmark::State& state)
{
    const DataStream bytes{OneMegabyteBlock(state)};
    for (auto _ : state) {
        DataStream ss{bytes};
        CBlockHeader header;
        std::vector<CMutableTransaction> txs;
        ss >> header >> TX_WITH_WITNESS(txs);
        benchmark::DoNotOptimize(txs.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BlockTransactionsParse)->Unit(benchmark::kMillisecond);

/** Hashing alone: the id of every transaction and the Merkle root over them. */
void BlockTransactionIdsAndMerkleRoot(benchmark::State& state)
{
    DataStream ss{OneMegabyteBlock(state)};
    const size_t size{ss.size()};
    CBlockHeader header;
    std::vector<CMutableTransaction> txs;
    ss >> header >> TX_WITH_WITNESS(txs);
    for (auto _ : state) {
        std::vector<uint256> ids;
        ids.reserve(txs.size() + 1);
        for (const auto& tx : txs) ids.push_back(tx.GetHash().ToUint256());
        benchmark::DoNotOptimize(ComputeMerkleRoot(std::move(ids)));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["transactions"] = static_cast<double>(txs.size());
}
BENCHMARK(BlockTransactionIdsAndMerkleRoot)->Unit(benchmark::kMillisecond);

/** The block id and both Merkle roots of an already read block. */
void BlockMerkleRoots(benchmark::State& state)
{
    DataStream ss{OneMegabyteBlock(state)};
    CBlock block;
    ss >> TX_WITH_WITNESS(block);
    for (auto _ : state) {
        bool mutated{false};
        benchmark::DoNotOptimize(BlockMerkleRoot(block, &mutated));
        benchmark::DoNotOptimize(BlockWitnessMerkleRoot(block));
        benchmark::DoNotOptimize(block.GetHash());
    }
}
BENCHMARK(BlockMerkleRoots)->Unit(benchmark::kMicrosecond);

} // namespace
