// Transactions from arbitrary bytes, in both serialized forms: a transaction
// that decodes writes back exactly the bytes it was read from, its sizes and
// weight agree with that encoding, and the context-free checks never crash.
#include <consensus/tx_check.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>

#include <algorithm>
#include <ios>
#include <optional>
#include <string>

namespace {

/** The transaction the bytes begin with in the given form, and how many bytes it took. */
std::optional<std::pair<CMutableTransaction, size_t>> Read(fuzz::FuzzBufferType buffer, const TransactionSerParams& params)
{
    SpanReader reader{buffer};
    CMutableTransaction tx;
    try {
        reader >> params(tx);
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
    return std::make_pair(std::move(tx), buffer.size() - reader.size());
}

} // namespace

FUZZ_TARGET(transaction, .seeds = {std::string("\x01\x00\x00\x00\x01", 5) + std::string(36, '\x00') + std::string("\x01\x51\xff\xff\xff\xff\x01", 7) +
                                       std::string(8, '\x01') + std::string("\x01\x51\x00\x00\x00\x00", 6),
                                   std::string("\x02\x00\x00\x00\x00\x01\x01", 7) + std::string(36, '\x07') + std::string("\x00\xfe\xff\xff\xff\x00\x01\x01\x33\x00\x00\x00\x00", 13)})
{
    for (const TransactionSerParams& params : {TX_WITH_WITNESS, TX_NO_WITNESS}) {
        const auto read{Read(buffer, params)};
        if (!read) continue;
        const CTransaction tx{read->first};
        DataStream written;
        written << params(tx);
        Assert(std::ranges::equal(written, fuzz::AsBytes(buffer.first(read->second))));
        Assert(tx.GetTotalSize() == SerializedSize(TX_WITH_WITNESS(tx)));
        Assert(GetTransactionWeight(tx) == static_cast<int64_t>(3 * SerializedSize(TX_NO_WITNESS(tx)) + tx.GetTotalSize()));
        if (!tx.HasWitness()) Assert(tx.GetHash().ToUint256() == tx.GetWitnessHash().ToUint256());
        TxValidationState state;
        if (!CheckTransaction(tx, state)) Assert(state.IsInvalid() && !state.RejectReason().empty());
    }
}
