#include <core_io.h>

#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <util/strencodings.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <vector>

namespace {

bool ScriptWithinLimits(const CScript& script)
{
    return script.HasValidOps() && script.size() <= MAX_SCRIPT_SIZE;
}

/** The transaction when reading it in `params` form takes every byte and throws nothing. */
std::optional<CMutableTransaction> ReadWhole(std::span<const uint8_t> bytes, const TransactionSerParams& params)
{
    try {
        SpanReader reader{bytes};
        CMutableTransaction tx;
        reader >> params(tx);
        if (reader.empty()) return tx;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

} // namespace

bool TxScriptsWithinLimits(const CMutableTransaction& tx)
{
    const bool coinbase{tx.vin.size() == 1 && tx.vin[0].prevout.IsNull()};
    if (!coinbase) {
        for (const CTxIn& input : tx.vin) {
            if (!ScriptWithinLimits(input.scriptSig)) return false;
        }
    }
    for (const CTxOut& output : tx.vout) {
        if (!ScriptWithinLimits(output.scriptPubKey)) return false;
    }
    return true;
}

bool TxFromHex(CMutableTransaction& tx, std::string_view hex, bool try_no_witness, bool try_witness)
{
    if (!IsHexText(hex)) return false;
    const std::vector<uint8_t> bytes{*ParseHexBytes(hex)};

    std::optional<CMutableTransaction> extended;
    if (try_witness) {
        extended = ReadWhole(bytes, TX_WITH_WITNESS);
        if (extended && TxScriptsWithinLimits(*extended)) {
            tx = std::move(*extended);
            return true;
        }
    }
    if (try_no_witness) {
        std::optional<CMutableTransaction> legacy{ReadWhole(bytes, TX_NO_WITNESS)};
        if (legacy && (!extended || TxScriptsWithinLimits(*legacy))) {
            tx = std::move(*legacy);
            return true;
        }
    }
    if (extended) {
        tx = std::move(*extended);
        return true;
    }
    return false;
}
