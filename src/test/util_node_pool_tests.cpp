// The node pool: one-object allocations are recycled and packed, other
// requests pass through to the heap, and a container built on it behaves
// like one on the ordinary heap.
#include <util/node_pool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace {

TEST(NodePoolTest, FreedNodesAreReusedAndBlocksPacked)
{
    NodePool pool;
    void* const a{pool.Allocate(40)};
    void* const b{pool.Allocate(40)};
    // Rounded up to the strictest scalar alignment, and placed one after the other.
    EXPECT_EQ(static_cast<std::byte*>(b) - static_cast<std::byte*>(a), 48);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % alignof(std::max_align_t), 0u);
    pool.Free(a, 40);
    EXPECT_EQ(pool.Allocate(40), a);
    // A larger request is not the pool's business.
    void* const large{pool.Allocate(100)};
    EXPECT_NE(large, nullptr);
    pool.Free(large, 100);
    pool.Free(a, 40);
    pool.Free(b, 40);
}

TEST(NodePoolTest, SetOnThePoolMatchesStandardSet)
{
    NodePool pool;
    std::set<uint64_t, std::less<>, NodePoolAllocator<uint64_t>> pooled{std::less<>{}, NodePoolAllocator<uint64_t>{pool}};
    std::set<uint64_t> plain;
    std::mt19937_64 rng{7};
    std::vector<decltype(pooled)::node_type> spare;
    for (int i{0}; i < 20'000; ++i) {
        const uint64_t value{rng() % 5000};
        switch (rng() % 3) {
        case 0:
            pooled.insert(value);
            plain.insert(value);
            break;
        case 1:
            pooled.erase(value);
            plain.erase(value);
            break;
        case 2: // detach a node and reinsert it later under another value
            if (auto it{pooled.find(value)}; it != pooled.end()) {
                spare.push_back(pooled.extract(it));
                plain.erase(value);
            } else if (!spare.empty() && !plain.contains(value)) {
                spare.back().value() = value;
                pooled.insert(std::move(spare.back()));
                spare.pop_back();
                plain.insert(value);
            }
            break;
        }
    }
    EXPECT_TRUE(std::equal(pooled.begin(), pooled.end(), plain.begin(), plain.end()));
}

} // namespace
