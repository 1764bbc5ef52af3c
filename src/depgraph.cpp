#include <depgraph.h>

#include <util/check.h>

DepGraphPos DependencyGraph::InsertTx(const FeeFrac& feerate)
{
    const DepGraphPos pos{(~m_positions).First()};
    Assert(pos < SetType::Size());
    const Entry entry{feerate, SetType::Singleton(pos), SetType::Singleton(pos)};
    if (pos < m_entries.size()) {
        m_entries[pos] = entry;
    } else {
        m_entries.push_back(entry);
    }
    m_positions.Set(pos);
    return pos;
}

void DependencyGraph::AddParents(const SetType& parents, DepGraphPos child)
{
    const SetType new_parents{parents - m_entries[child].ancestors};
    if (new_parents.None()) return;
    SetType gained;
    for (const DepGraphPos parent : new_parents) gained |= m_entries[parent].ancestors;
    gained -= m_entries[child].ancestors;
    const SetType child_descendants{m_entries[child].descendants};
    for (const DepGraphPos a : gained) m_entries[a].descendants |= child_descendants;
    for (const DepGraphPos d : child_descendants) m_entries[d].ancestors |= gained;
}

void DependencyGraph::RemoveTxs(const SetType& del)
{
    m_positions -= del;
    while (!m_entries.empty() && !m_positions[m_entries.size() - 1]) m_entries.pop_back();
    for (const DepGraphPos pos : m_positions) {
        m_entries[pos].ancestors &= m_positions;
        m_entries[pos].descendants &= m_positions;
    }
}

SetType DependencyGraph::DirectParents(DepGraphPos pos) const
{
    SetType others{m_entries[pos].ancestors};
    others.Reset(pos);
    SetType parents{others};
    for (const DepGraphPos a : others) {
        if (parents[a]) {
            parents -= m_entries[a].ancestors;
            parents.Set(a);
        }
    }
    return parents;
}

SetType DependencyGraph::ComponentOf(const SetType& within) const
{
    SetType component;
    SetType frontier;
    if (within.Any()) frontier.Set(within.First());
    while (frontier.Any()) {
        SetType grown{component};
        for (const DepGraphPos pos : frontier) grown |= m_entries[pos].ancestors | m_entries[pos].descendants;
        grown &= within;
        frontier = grown - component;
        component = grown;
    }
    return component;
}

bool DependencyGraph::IsAcyclic() const
{
    for (const DepGraphPos pos : m_positions) {
        if ((m_entries[pos].ancestors & m_entries[pos].descendants) != SetType::Singleton(pos)) return false;
    }
    return true;
}

namespace {

const FeeFrac& RateOf(const FeeFrac& chunk) { return chunk; }
const FeeFrac& RateOf(const TxSetInfo& chunk) { return chunk.feerate; }
void Absorb(FeeFrac& chunk, const FeeFrac& earlier) { chunk += earlier; }
void Absorb(TxSetInfo& chunk, const TxSetInfo& earlier) { chunk.Add(earlier); }

/**
 * Each transaction starts a chunk that swallows the chunks before it while it
 * pays a strictly higher fee rate; equal fee rates stay apart.
 */
template <typename Chunk, typename MakeChunk>
std::vector<Chunk> Chunks(std::span<const DepGraphPos> linearization, MakeChunk make_chunk)
{
    std::vector<Chunk> chunks;
    chunks.reserve(linearization.size());
    for (const DepGraphPos pos : linearization) {
        Chunk chunk{make_chunk(pos)};
        while (!chunks.empty() && ByRatio{RateOf(chunk)} > ByRatio{RateOf(chunks.back())}) {
            Absorb(chunk, chunks.back());
            chunks.pop_back();
        }
        chunks.push_back(chunk);
    }
    return chunks;
}

} // namespace

std::vector<FeeFrac> ChunkFeerates(const DependencyGraph& graph, std::span<const DepGraphPos> linearization)
{
    return Chunks<FeeFrac>(linearization, [&](DepGraphPos pos) { return graph.TxFeerate(pos); });
}

std::vector<TxSetInfo> ChunkSets(const DependencyGraph& graph, std::span<const DepGraphPos> linearization)
{
    return Chunks<TxSetInfo>(linearization,
                             [&](DepGraphPos pos) { return TxSetInfo{SetType::Singleton(pos), graph.TxFeerate(pos)}; });
}

namespace {

/**
 * One working record of post-processing, indexed by position + 1; record 0
 * is the sentinel that closes the list of groups into a ring. The group
 * fields are meaningful in the record of a group's last transaction.
 */
struct PostRecord {
    SetType transactions;  //!< the group's members
    SetType deps;          //!< what the group must stay on one side of: descendants or ancestors
    FeeFrac feerate;       //!< the group's sum, fee negated in the backward pass
    uint32_t first{0};     //!< record of the group's first transaction
    uint32_t prev_group{0}; //!< record ending the group before (for the sentinel: the last group)
    uint32_t prev_tx{0};   //!< record of the previous transaction in the same group, 0 for the first
};

/**
 * One pass: each transaction, in pass order, becomes a group at the end that
 * moves forward past groups of lower fee rate it does not depend on and
 * absorbs those it depends on. The backward pass runs over the reversed
 * linearization with descendants and negated fees, so it moves low fee rates
 * back; the forward pass moves high fee rates forward.
 */
void PostProcessPass(const DependencyGraph& graph, std::span<DepGraphPos> linearization, bool backward,
                     std::vector<PostRecord>& records)
{
    records[0].prev_group = 0;
    const size_t count{linearization.size()};
    for (size_t step{0}; step < count; ++step) {
        const DepGraphPos pos{linearization[backward ? count - 1 - step : step]};
        const uint32_t cur{pos + 1};
        PostRecord& rec{records[cur]};
        rec.transactions = SetType::Singleton(pos);
        rec.deps = backward ? graph.Descendants(pos) : graph.Ancestors(pos);
        rec.feerate = graph.TxFeerate(pos);
        if (backward) rec.feerate.fee = -rec.feerate.fee;
        rec.first = cur;
        rec.prev_tx = 0;
        rec.prev_group = records[0].prev_group;
        records[0].prev_group = cur;

        uint32_t next{0};
        uint32_t prev{rec.prev_group};
        // The sentinel's empty fee rate is never strictly lower, which ends the walk.
        while (ByRatio{rec.feerate} > ByRatio{records[prev].feerate}) {
            PostRecord& before{records[prev]};
            if (rec.deps.Overlaps(before.transactions)) {
                rec.transactions |= before.transactions;
                rec.deps |= before.deps;
                rec.feerate += before.feerate;
                records[rec.first].prev_tx = prev;
                rec.first = before.first;
                rec.prev_group = before.prev_group;
            } else {
                // ..., before, cur, next becomes ..., cur, before, next.
                records[next].prev_group = prev;
                rec.prev_group = before.prev_group;
                before.prev_group = cur;
                next = prev;
            }
            prev = rec.prev_group;
        }
    }

    // Walk the groups last to first, each from its last record back; the
    // forward pass fills the linearization from the back, the backward pass
    // (whose list is reversed) from the front.
    size_t written{0};
    for (uint32_t group{records[0].prev_group}; group != 0; group = records[group].prev_group) {
        for (uint32_t tx{group}; tx != 0; tx = records[tx].prev_tx) {
            linearization[backward ? written : count - 1 - written] = tx - 1;
            ++written;
        }
    }
    Assume(written == count);
}

} // namespace

void PostProcessLinearization(const DependencyGraph& graph, std::span<DepGraphPos> linearization)
{
    std::vector<PostRecord> records(graph.PositionRange() + 1);
    PostProcessPass(graph, linearization, /*backward=*/true, records);
    PostProcessPass(graph, linearization, /*backward=*/false, records);
}
