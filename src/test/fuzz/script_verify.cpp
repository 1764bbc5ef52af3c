// Script verification on arbitrary scripts, witnesses and flag words. It must
// never crash, must report SCRIPT_ERR_OK exactly when it accepts, and every
// flag only restricts: what passes under a flag word passes under any
// consistent subset of it.
//
// The output script is either taken as given or built around the input so that
// the deeper paths run: P2SH of the scriptSig's last push, P2WSH of the
// witness's last element, or a taproot output committing to the witness's
// script and control block.
#include <consensus/amount.h>
#include <crypto/sha256.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/sighash.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

/** P2SH needs nothing; WITNESS needs P2SH; CLEANSTACK needs both. Dropping a bit drops what needs it. */
script_verify_flags Consistent(script_verify_flags flags)
{
    if ((flags & SCRIPT_VERIFY_P2SH) == 0) flags &= ~(SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_CLEANSTACK);
    if ((flags & SCRIPT_VERIFY_WITNESS) == 0) flags &= ~SCRIPT_VERIFY_CLEANSTACK;
    return flags;
}

CScript FromBytes(const Bytes& bytes)
{
    return CScript(bytes.begin(), bytes.end());
}

/** The data of the scriptSig's last push, if it parses to the end. */
Bytes LastPush(const CScript& script)
{
    Bytes data;
    CScript::const_iterator pc{script.begin()};
    opcodetype opcode;
    Bytes item;
    while (pc < script.end()) {
        if (!script.GetOp(pc, opcode, item)) return {};
        data = item;
    }
    return data;
}

/** A taproot output whose commitment the witness's script and control block satisfy, when they can. */
CScript TaprootFor(CScriptWitness& witness)
{
    auto& stack{witness.stack};
    const size_t annex{stack.size() >= 2 && !stack.back().empty() && stack.back()[0] == ANNEX_TAG ? 1U : 0U};
    if (stack.size() < 2 + annex) return CScript{} << OP_1 << Bytes(32, 0x01);
    Bytes& control{stack[stack.size() - 1 - annex]};
    const Bytes& script{stack[stack.size() - 2 - annex]};
    if (control.size() < TAPROOT_CONTROL_BASE_SIZE || control.size() > TAPROOT_CONTROL_MAX_SIZE ||
        (control.size() - TAPROOT_CONTROL_BASE_SIZE) % TAPROOT_CONTROL_NODE_SIZE != 0) {
        return CScript{} << OP_1 << Bytes(32, 0x02);
    }
    const XOnlyPubKey internal{std::span{control}.subspan(1, 32)};
    const uint256 root{ComputeTaprootMerkleRoot(control, ComputeTapleafHash(control[0] & TAPROOT_LEAF_MASK, script))};
    const auto output{internal.ApplyTapTweak(&root)};
    if (!output) return CScript{} << OP_1 << Bytes(32, 0x03);
    control[0] = static_cast<unsigned char>((control[0] & TAPROOT_LEAF_MASK) | (output->second ? 1 : 0));
    return CScript{} << OP_1 << std::span{output->first.data(), 32};
}

} // namespace

FUZZ_TARGET(script_verify,
            .seeds = {
                // Output shape, flags, scriptSig, witness: a few inputs that reach each path.
                std::string{"\x00\xff\xff\x1f\x00\x00\x00\x00\x00\x01\x02\x51\x51\x00\x51"},
                std::string{"\x01\x01\x08\x00\x00\x00\x00\x00\x00\x00\x01\x01\x51\x00"},
                std::string{"\x02\x01\x0a\x02\x00\x00\x00\x00\x00\x00\x00\x02\x01\x01\x01\x51"},
                std::string{"\x03\x01\x0a\x02\x00\x00\x00\x00\x00\x00\x00\x02\x01\x51\x21\xc0" +
                            std::string(32, '\x79')},
            })
{
    fuzz::DataProvider provider{buffer};
    const size_t shape{provider.ConsumeIntegralInRange<size_t>(0, 4)};
    const script_verify_flags flags{Consistent(provider.ConsumeIntegral<uint64_t>())};
    CScript script_sig;
    if (provider.ConsumeBool()) {
        script_sig = FromBytes(provider.ConsumeRandomLengthBytes(200));
    } else {
        // Mostly push-only, as P2SH and witness spends need.
        const size_t pushes{provider.ConsumeIntegralInRange<size_t>(0, 3)};
        for (size_t i{0}; i < pushes; ++i) script_sig.PushData(provider.ConsumeRandomLengthBytes(80));
    }
    CScriptWitness witness;
    const size_t elements{provider.ConsumeIntegralInRange<size_t>(0, 6)};
    for (size_t i{0}; i < elements; ++i) witness.stack.push_back(provider.ConsumeRandomLengthBytes(600));

    CScript script_pubkey;
    switch (shape) {
    case 0:
        script_pubkey = FromBytes(provider.ConsumeRemainingBytes());
        break;
    case 1: {
        const Bytes redeem{LastPush(script_sig)};
        const uint160 id{ScriptId(FromBytes(redeem))};
        script_pubkey = CScript{} << OP_HASH160 << std::span{id.data(), 20} << OP_EQUAL;
        break;
    }
    case 2: {
        uint256 hash;
        const Bytes last{witness.stack.empty() ? Bytes{} : witness.stack.back()};
        CSHA256().Write(last.data(), last.size()).Finalize(hash.data());
        script_pubkey = CScript{} << OP_0 << std::span{hash.data(), 32};
        break;
    }
    case 3:
        script_pubkey = TaprootFor(witness);
        break;
    default:
        script_pubkey = CScript{} << provider.ConsumeIntegralInRange<int64_t>(0, 16)
                                  << provider.ConsumeRandomLengthBytes(42);
        break;
    }

    CMutableTransaction mtx;
    mtx.version = 2;
    mtx.vin.emplace_back(COutPoint{Txid{}, 0}, script_sig, 0x00000010);
    mtx.vin[0].scriptWitness = witness;
    mtx.vout.emplace_back(1000, CScript{} << OP_TRUE);
    mtx.nLockTime = 100;
    const CTransaction tx{mtx};
    PrecomputedTransactionData txdata;
    txdata.Init(tx, {CTxOut{5000, script_pubkey}});
    const GenericTransactionSignatureChecker<CTransaction> checker{&tx, 0, 5000, txdata, MissingDataBehavior::FAIL};

    ScriptError_t error{SCRIPT_ERR_OK};
    const bool ok{VerifyScript(script_sig, script_pubkey, &witness, flags, checker, &error)};
    Assert(ok == (error == SCRIPT_ERR_OK));

    (void)CountWitnessSigOps(script_sig, script_pubkey, witness, flags | SCRIPT_VERIFY_P2SH);

    if (ok) {
        const script_verify_flags fewer{Consistent(flags & provider.ConsumeIntegral<uint64_t>())};
        ScriptError_t fewer_error{SCRIPT_ERR_OK};
        Assert(VerifyScript(script_sig, script_pubkey, &witness, fewer, checker, &fewer_error));
        Assert(fewer_error == SCRIPT_ERR_OK);
    }
}
