#include <core_io.h>

#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <exception>
#include <optional>
#include <vector>

namespace {

bool ScriptWithinLimits(const CScript& script)
{
    return script.HasValidOps() && script.size() <= static_cast<size_t>(MAX_SCRIPT_SIZE);
}

/** The transaction the bytes hold when they hold exactly one in this reading. */
std::optional<CMutableTransaction> ReadWhole(const std::vector<uint8_t>& bytes, const TransactionSerParams& params)
{
    try {
        SpanReader reader{bytes};
        CMutableTransaction tx;
        reader >> params(tx);
        if (!reader.empty()) return std::nullopt;
        return tx;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

UniValue AmountToUniv(CAmount amount)
{
    // Negating the parts, not the amount, keeps the most negative value exact.
    const bool negative{amount < 0};
    int64_t quotient{amount / COIN};
    int64_t remainder{amount % COIN};
    if (negative) {
        quotient = -quotient;
        remainder = -remainder;
    }
    UniValue value;
    Assert(value.AssignNumText(strprintf("%s%d.%08d", negative ? "-" : "", quotient, remainder)));
    return value;
}

bool TxScriptsWithinLimits(const CMutableTransaction& tx)
{
    const bool coinbase{tx.vin.size() == 1 && tx.vin[0].prevout.IsNull()};
    if (!coinbase) {
        for (const CTxIn& in : tx.vin) {
            if (!ScriptWithinLimits(in.scriptSig)) return false;
        }
    }
    for (const CTxOut& out : tx.vout) {
        if (!ScriptWithinLimits(out.scriptPubKey)) return false;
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
        if (legacy && (TxScriptsWithinLimits(*legacy) || !extended)) {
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
