// What mempool acceptance reports: the outcome for one transaction
// (`MempoolAcceptResult`) and for a package with its transactions
// (`PackageMempoolAcceptResult`).
//
// A result is built only through its named constructors, each of which sets
// exactly the members its kind carries; readers look at `m_result_type` first
// and read only those members. A result never changes once built.
//
// Thread-safety: plain immutable values; the replaced transactions are shared
// immutable transactions.
#ifndef QUENTA_MEMPOOL_ACCEPT_RESULT_H
#define QUENTA_MEMPOOL_ACCEPT_RESULT_H

#include <consensus/amount.h>
#include <consensus/validation.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <util/check.h>

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <utility>
#include <vector>

struct MempoolAcceptResult {
    enum class ResultType : int32_t {
        ACCEPTED = 0,              //!< accepted, or would be when only testing
        REJECTED = 1,              //!< not accepted; m_state says why
        MEMPOOL_ENTRY = 2,         //!< the identical transaction (same wtxid) is already in the mempool
        MEMPOOL_OTHER_WITNESS = 3, //!< a transaction with the same txid and another witness is in the mempool
    };

    const ResultType m_result_type;
    /** Invalid exactly for REJECTED. */
    const TxValidationState m_state;
    /** ACCEPTED: the mempool transactions the replacement removed, in removal order. */
    const std::list<CTransactionRef> m_replaced_transactions;
    /** ACCEPTED: the transaction's virtual size; MEMPOOL_ENTRY: the entry's. */
    const std::optional<int64_t> m_vsize;
    /** ACCEPTED: inputs minus outputs; MEMPOOL_ENTRY: the entry's fee without prioritisation. */
    const std::optional<CAmount> m_base_fee;
    /** ACCEPTED, and REJECTED when the failure was a fee decision. */
    const std::optional<CFeeRate> m_effective_feerate;
    /** With m_effective_feerate: the transactions whose fees and sizes make up that rate. */
    const std::optional<std::vector<Wtxid>> m_feerate_wtxids;
    /** MEMPOOL_OTHER_WITNESS: the wtxid of the transaction already in the mempool. */
    const std::optional<Wtxid> m_mempool_wtxid;

    /** `state` must be invalid. */
    static MempoolAcceptResult Rejected(TxValidationState state)
    {
        return MempoolAcceptResult{ResultType::REJECTED, std::move(state), {}, {}, {}, {}, {}, {}};
    }

    /** A rejection decided on fees; `state` must be invalid. */
    static MempoolAcceptResult RejectedForFee(TxValidationState state, CFeeRate effective_feerate, std::vector<Wtxid> wtxids)
    {
        return MempoolAcceptResult{ResultType::REJECTED, std::move(state), {}, {}, {}, effective_feerate, std::move(wtxids), {}};
    }

    /** Takes the replaced transactions over; the caller's list is left empty. */
    static MempoolAcceptResult Accepted(std::list<CTransactionRef>&& replaced, int64_t vsize, CAmount base_fee,
                                        CFeeRate effective_feerate, std::vector<Wtxid> wtxids)
    {
        return MempoolAcceptResult{ResultType::ACCEPTED, {}, std::exchange(replaced, {}), vsize, base_fee,
                                   effective_feerate, std::move(wtxids), {}};
    }

    static MempoolAcceptResult AlreadyInMempool(int64_t vsize, CAmount base_fee)
    {
        return MempoolAcceptResult{ResultType::MEMPOOL_ENTRY, {}, {}, vsize, base_fee, {}, {}, {}};
    }

    static MempoolAcceptResult SameTxidInMempool(const Wtxid& mempool_wtxid)
    {
        return MempoolAcceptResult{ResultType::MEMPOOL_OTHER_WITNESS, {}, {}, {}, {}, {}, {}, mempool_wtxid};
    }

private:
    MempoolAcceptResult(ResultType type, TxValidationState state, std::list<CTransactionRef> replaced,
                        std::optional<int64_t> vsize, std::optional<CAmount> base_fee,
                        std::optional<CFeeRate> effective_feerate, std::optional<std::vector<Wtxid>> wtxids,
                        std::optional<Wtxid> mempool_wtxid)
        : m_result_type{type}, m_state{std::move(state)}, m_replaced_transactions{std::move(replaced)},
          m_vsize{vsize}, m_base_fee{base_fee}, m_effective_feerate{effective_feerate},
          m_feerate_wtxids{std::move(wtxids)}, m_mempool_wtxid{mempool_wtxid}
    {
        Assert((m_result_type == ResultType::REJECTED) == !m_state.IsValid());
    }
};

struct PackageMempoolAcceptResult {
    const PackageValidationState m_state;
    /**
     * One result per transaction that was evaluated, keyed and ordered by wtxid bytes
     * (unsigned, first byte first); empty when the package was rejected before any was.
     */
    const std::map<Wtxid, MempoolAcceptResult> m_tx_results;

    PackageMempoolAcceptResult(PackageValidationState state, std::map<Wtxid, MempoolAcceptResult>&& results)
        : m_state{std::move(state)}, m_tx_results{std::move(results)} {}

    PackageMempoolAcceptResult(PackageValidationState state, const Wtxid& wtxid, const MempoolAcceptResult& result)
        : m_state{std::move(state)}, m_tx_results{{wtxid, result}} {}
};

#endif // QUENTA_MEMPOOL_ACCEPT_RESULT_H
