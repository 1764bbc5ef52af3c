// Output script classification over arbitrary scripts: the solutions always
// describe the shape that was found, the key scripts rebuild from them, and a
// tapscript multi-signature match stays within its limits.
#include <pubkey.h>
#include <script/solver.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>

#include <string>
#include <vector>

FUZZ_TARGET(script_solver,
            .seeds = {std::string("\x51\x21\x02") + std::string(32, '\x11') + "\x51\xae",
                      std::string("\x20") + std::string(32, '\x01') + "\xac\x51\x9c",
                      std::string("\x6a\x04\xde\xad\xbe\xef"), std::string("\x00\x14", 2) + std::string(20, '\xab')})
{
    const std::vector<unsigned char> bytes(buffer.begin(), buffer.end());
    const CScript script(bytes.begin(), bytes.end());
    std::vector<std::vector<unsigned char>> solutions;
    const OutputScriptType type{Solver(script, solutions)};
    Assert(!GetTxnOutputType(type).empty());

    switch (type) {
    case OutputScriptType::NONSTANDARD:
    case OutputScriptType::ANCHOR:
    case OutputScriptType::NULLDATA:
        Assert(solutions.empty());
        break;
    case OutputScriptType::PUBKEY:
        Assert(solutions.size() == 1);
        Assert(GetScriptForRawPubKey(CPubKey{solutions[0]}) == script);
        break;
    case OutputScriptType::MULTISIG: {
        Assert(solutions.size() >= 3);
        const int required{solutions.front()[0]};
        const size_t count{solutions.back()[0]};
        Assert(required >= 1 && static_cast<size_t>(required) <= count && count <= MAX_PUBKEYS_PER_MULTISIG);
        Assert(count == solutions.size() - 2);
        std::vector<CPubKey> keys;
        for (size_t i = 1; i + 1 < solutions.size(); ++i) keys.emplace_back(solutions[i]);
        // The canonical rebuild classifies the same, whatever pushes the original used.
        std::vector<std::vector<unsigned char>> rebuilt;
        Assert(Solver(GetScriptForMultisig(required, keys), rebuilt) == OutputScriptType::MULTISIG);
        Assert(rebuilt == solutions);
        break;
    }
    case OutputScriptType::SCRIPTHASH:
    case OutputScriptType::PUBKEYHASH:
    case OutputScriptType::WITNESS_V0_KEYHASH:
        Assert(solutions.size() == 1 && solutions[0].size() == 20);
        break;
    case OutputScriptType::WITNESS_V0_SCRIPTHASH:
    case OutputScriptType::WITNESS_V1_TAPROOT:
        Assert(solutions.size() == 1 && solutions[0].size() == 32);
        break;
    case OutputScriptType::WITNESS_UNKNOWN:
        Assert(solutions.size() == 2 && solutions[0].size() == 1 && solutions[0][0] >= 1 && solutions[0][0] <= 16);
        break;
    }

    if (const auto multi_a{MatchMultiA(script)}) {
        Assert(!multi_a->second.empty() && multi_a->second.size() <= MAX_PUBKEYS_PER_MULTI_A);
        Assert(multi_a->first >= 1 && static_cast<size_t>(multi_a->first) <= multi_a->second.size());
        for (const auto& key : multi_a->second) {
            Assert(key.size() == 32 && key.data() > script.data() && key.data() + 32 < script.data() + script.size());
        }
    }
}
