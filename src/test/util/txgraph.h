// Test helpers for the transaction graph: a handle that carries a test id,
// the fallback order over those ids, and a graph built with it.
#ifndef QUENTA_TEST_UTIL_TXGRAPH_H
#define QUENTA_TEST_UTIL_TXGRAPH_H

#include <txgraph.h>

#include <algorithm>
#include <compare>
#include <cstdint>
#include <memory>
#include <vector>

namespace test_util {

/** A graph handle named by a test id; moving it moves the id along. */
class TestRef : public TxGraph::Ref
{
public:
    uint64_t id;

    explicit TestRef(uint64_t id_in) : id{id_in} {}
    TestRef(TestRef&& other) noexcept = default;
};

/** The fallback order: ascending test id. */
inline std::strong_ordering CompareTestIds(const TxGraph::Ref& a, const TxGraph::Ref& b)
{
    return static_cast<const TestRef&>(a).id <=> static_cast<const TestRef&>(b).id;
}

inline std::unique_ptr<TxGraph> MakeTestGraph(uint32_t max_count, uint64_t max_size, uint64_t good_enough_cost = 75'000)
{
    return MakeTxGraph(max_count, max_size, good_enough_cost, CompareTestIds);
}

inline uint64_t IdOf(const TxGraph::Ref* ref) { return static_cast<const TestRef*>(ref)->id; }

/** The test ids of graph answers, in the order given. */
inline std::vector<uint64_t> Ids(const std::vector<TxGraph::Ref*>& refs)
{
    std::vector<uint64_t> ids;
    for (const TxGraph::Ref* ref : refs) ids.push_back(IdOf(ref));
    return ids;
}

/** The test ids of graph answers, sorted. */
inline std::vector<uint64_t> SortedIds(const std::vector<TxGraph::Ref*>& refs)
{
    std::vector<uint64_t> ids{Ids(refs)};
    std::sort(ids.begin(), ids.end());
    return ids;
}

} // namespace test_util

#endif // QUENTA_TEST_UTIL_TXGRAPH_H
