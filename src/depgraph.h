// The dependency graph of one cluster, and the chunking of its linearizations.
//
// A `DependencyGraph` holds at most 64 transactions at positions 0..63, each
// with its own fee and size and its full ancestor and descendant sets (both
// include the transaction itself, are transitively closed and mirror each
// other). Removed positions leave holes that `InsertTx` reuses, lowest first;
// the record array never ends in a hole.
//
// A linearization is an order of all used positions; it is topological when
// every transaction follows its ancestors. Its chunking groups it into
// consecutive chunks of non-increasing fee rate (`ChunkFeerates`,
// `ChunkSets`); `PostProcessLinearization` improves any linearization cheaply
// and leaves every chunk connected.
//
// Thread-safety: a plain value, guarded by whoever owns the cluster; the free
// functions keep no state.
#ifndef QUENTA_DEPGRAPH_H
#define QUENTA_DEPGRAPH_H

#include <util/bitset.h>
#include <util/feefrac.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

/** A transaction's position inside one dependency graph, 0..63. */
using DepGraphPos = uint32_t;

/** A set of positions with the sum of their fees and sizes. */
struct TxSetInfo {
    SetType transactions;
    FeeFrac feerate;

    /** Adds a disjoint set. */
    void Add(const TxSetInfo& other) noexcept
    {
        transactions |= other.transactions;
        feerate += other.feerate;
    }
    /** Removes a subset. */
    void Subtract(const TxSetInfo& other) noexcept
    {
        transactions -= other.transactions;
        feerate -= other.feerate;
    }

    friend bool operator==(const TxSetInfo&, const TxSetInfo&) = default;
};

class DependencyGraph
{
    struct Entry {
        FeeFrac feerate;
        SetType ancestors;   //!< includes the position itself
        SetType descendants; //!< includes the position itself
    };
    /** Indexed by position; an entry outside m_positions is a hole. */
    std::vector<Entry> m_entries;
    SetType m_positions;

public:
    /** 1 + the highest used position, or 0 for an empty graph. */
    DepGraphPos PositionRange() const noexcept { return static_cast<DepGraphPos>(m_entries.size()); }
    DepGraphPos TxCount() const noexcept { return m_positions.Count(); }
    const SetType& Positions() const noexcept { return m_positions; }
    /** Requires: pos is used (for all per-position accessors). */
    const SetType& Ancestors(DepGraphPos pos) const noexcept { return m_entries[pos].ancestors; }
    const SetType& Descendants(DepGraphPos pos) const noexcept { return m_entries[pos].descendants; }
    const FeeFrac& TxFeerate(DepGraphPos pos) const noexcept { return m_entries[pos].feerate; }
    /** Writable, for fee changes of one transaction. */
    FeeFrac& TxFeerate(DepGraphPos pos) noexcept { return m_entries[pos].feerate; }

    /** Adds a transaction without dependencies at the lowest free position. Requires: fewer than 64 used. */
    DepGraphPos InsertTx(const FeeFrac& feerate);
    /** Adds parent→child for every listed parent. Requires: none of them closes a cycle. */
    void AddParents(const SetType& parents, DepGraphPos child);
    /**
     * Removes the positions. Relations among the others stay as they were: a
     * transaction that was an ancestor only through a removed one remains an
     * ancestor.
     */
    void RemoveTxs(const SetType& del);

    /** The ancestors of pos that are not ancestors of another ancestor (pos excluded). */
    SetType DirectParents(DepGraphPos pos) const;
    /** The connected component, inside `within`, of the lowest position of `within`. */
    SetType ComponentOf(const SetType& within) const;
    bool IsConnected(const SetType& set) const { return ComponentOf(set) == set; }
    /** True when no transaction is its own strict ancestor. */
    bool IsAcyclic() const;

    /** Allocated records, for memory accounting; `ShrinkToFit` makes it PositionRange(). */
    size_t EntriesCapacity() const noexcept { return m_entries.capacity(); }
    void ShrinkToFit() { m_entries.shrink_to_fit(); }
};

/** The fee rate of each chunk of a linearization, in order. Requires: every used position once. */
std::vector<FeeFrac> ChunkFeerates(const DependencyGraph& graph, std::span<const DepGraphPos> linearization);
/** The chunks of a linearization with their members, in order. */
std::vector<TxSetInfo> ChunkSets(const DependencyGraph& graph, std::span<const DepGraphPos> linearization);

/**
 * Rewrites a linearization into one at least as good (its diagram nowhere
 * below the input's) whose chunks are all connected. A topological input
 * stays topological.
 */
void PostProcessLinearization(const DependencyGraph& graph, std::span<DepGraphPos> linearization);

#endif // QUENTA_DEPGRAPH_H
