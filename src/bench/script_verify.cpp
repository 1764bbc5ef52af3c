// Verifying one input: a P2WPKH spend with a cold signature cache (every
// check verifies), with a warm one (the check is a cache hit, as for a block
// whose transactions were already seen in the mempool) and without any cache;
// and a taproot key-path spend.
#include <crypto/sha256.h>
#include <key.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/sigcache.h>
#include <script/sighash.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

constexpr CAmount AMOUNT{100'000};
constexpr script_verify_flags FLAGS{SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_NULLDUMMY |
                                    SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY | SCRIPT_VERIFY_CHECKSEQUENCEVERIFY |
                                    SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT};

/** One signed input, its spent output and the transaction's digests. */
struct SignedInput {
    CTransactionRef tx;
    CTxOut spent;
    std::unique_ptr<PrecomputedTransactionData> txdata;
};

CMutableTransaction Unsigned()
{
    CMutableTransaction tx;
    tx.vin.emplace_back(Txid::FromUint256(uint256::FromHex(std::string(64, '3')).value()), 1);
    tx.vout.emplace_back(AMOUNT - 500, CScript{} << OP_TRUE);
    return tx;
}

SignedInput P2wpkhInput()
{
    const CKey key{MakeRandomKey()};
    const CPubKey pub{key.GetPubKey()};
    const CKeyID id{pub.GetKeyId()};
    CMutableTransaction tx{Unsigned()};
    const CScript script_code{CScript{} << OP_DUP << OP_HASH160 << std::span{id.data(), 20} << OP_EQUALVERIFY
                                        << OP_CHECKSIG};
    std::vector<unsigned char> sig;
    key.SignECDSA(SignatureHash(script_code, tx, 0, SIGHASH_ALL, AMOUNT, SigVersion::WITNESS_V0), sig);
    sig.push_back(SIGHASH_ALL);
    tx.vin[0].scriptWitness.stack = {sig, std::vector<unsigned char>(pub.data(), pub.data() + pub.size())};
    SignedInput input{MakeTransactionRef(std::move(tx)), CTxOut{AMOUNT, CScript{} << OP_0 << std::span{id.data(), 20}},
                      std::make_unique<PrecomputedTransactionData>()};
    input.txdata->Init(*input.tx, {input.spent});
    return input;
}

SignedInput TaprootInput()
{
    const CKey key{MakeRandomKey()};
    const auto output{XOnlyPubKey{key.GetPubKey()}.ApplyTapTweak(nullptr)};
    CMutableTransaction tx{Unsigned()};
    const CTxOut spent{AMOUNT, CScript{} << OP_1 << std::span{output->first.data(), 32}};
    PrecomputedTransactionData signing;
    signing.Init(tx, {spent}, /*force=*/true);
    ScriptExecutionData execdata;
    execdata.m_annex_init = true;
    uint256 hash;
    (void)SignatureHashSchnorr(hash, execdata, tx, 0, SIGHASH_DEFAULT, SigVersion::TAPROOT, signing,
                               MissingDataBehavior::ABORT);
    std::vector<unsigned char> sig(64);
    const uint256 no_scripts{};
    key.SignBIP340(hash, sig, &no_scripts, uint256{});
    tx.vin[0].scriptWitness.stack = {sig};
    SignedInput input{MakeTransactionRef(std::move(tx)), spent, std::make_unique<PrecomputedTransactionData>()};
    input.txdata->Init(*input.tx, {input.spent});
    return input;
}

bool VerifyWith(const SignedInput& input, const BaseSignatureChecker& checker)
{
    const CTxIn& in{input.tx->vin[0]};
    return VerifyScript(in.scriptSig, input.spent.scriptPubKey, &in.scriptWitness, FLAGS, checker);
}

void RunPlain(benchmark::State& state, const SignedInput& input)
{
    for (auto _ : state) {
        const GenericTransactionSignatureChecker<CTransaction> checker{input.tx.get(), 0, AMOUNT, *input.txdata,
                                                                        MissingDataBehavior::ABORT};
        if (!VerifyWith(input, checker)) state.SkipWithError("verification failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void P2wpkhNoCache(benchmark::State& state)
{
    const EccContextHolder ecc;
    SHA256AutoDetect();
    RunPlain(state, P2wpkhInput());
}

/** With a signature cache that never holds the entry: lookups, verification and (store) insertion. */
void P2wpkhCacheMiss(benchmark::State& state)
{
    const EccContextHolder ecc;
    SHA256AutoDetect();
    const SignedInput input{P2wpkhInput()};
    SignatureCache cache{32 << 20};
    for (auto _ : state) {
        // store = false: a missing entry stays missing, so every check verifies.
        const CachingTransactionSignatureChecker checker{input.tx.get(), 0, AMOUNT, false, cache, *input.txdata};
        if (!VerifyWith(input, checker)) state.SkipWithError("verification failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void P2wpkhCacheHit(benchmark::State& state)
{
    const EccContextHolder ecc;
    SHA256AutoDetect();
    const SignedInput input{P2wpkhInput()};
    SignatureCache cache{32 << 20};
    {
        const CachingTransactionSignatureChecker warm{input.tx.get(), 0, AMOUNT, true, cache, *input.txdata};
        VerifyWith(input, warm);
    }
    for (auto _ : state) {
        const CachingTransactionSignatureChecker checker{input.tx.get(), 0, AMOUNT, true, cache, *input.txdata};
        if (!VerifyWith(input, checker)) state.SkipWithError("verification failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void TaprootKeyPath(benchmark::State& state)
{
    const EccContextHolder ecc;
    SHA256AutoDetect();
    RunPlain(state, TaprootInput());
}

} // namespace

BENCHMARK(P2wpkhNoCache);
BENCHMARK(P2wpkhCacheMiss);
BENCHMARK(P2wpkhCacheHit);
BENCHMARK(TaprootKeyPath);
