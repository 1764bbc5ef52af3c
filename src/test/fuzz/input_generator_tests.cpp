#include <test/fuzz/input_generator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

using fuzz::InputGenerator;

std::vector<std::vector<uint8_t>> Seeds()
{
    return {{'{', '"', 'a', '"', ':', '1', '}'}, {'[', '1', ',', '2', ']'}, std::vector<uint8_t>(40, 'x')};
}

std::vector<std::vector<uint8_t>> Stream(uint64_t rng_seed, size_t max_size, size_t count)
{
    InputGenerator generator{rng_seed, Seeds(), max_size};
    std::vector<std::vector<uint8_t>> out;
    for (size_t i{0}; i < count; ++i) out.push_back(generator.Next());
    return out;
}

TEST(InputGeneratorTest, StartsWithTheEmptyInputAndTheSeeds)
{
    const auto stream{Stream(1, 1000, 4)};
    EXPECT_TRUE(stream[0].empty());
    EXPECT_EQ(std::vector(stream.begin() + 1, stream.end()), Seeds());
}

TEST(InputGeneratorTest, IsDeterministicPerSeed)
{
    EXPECT_EQ(Stream(42, 300, 500), Stream(42, 300, 500));
    EXPECT_NE(Stream(42, 300, 500), Stream(43, 300, 500));
}

TEST(InputGeneratorTest, KeepsWithinTheSizeLimitAndVaries)
{
    constexpr size_t MAX_SIZE{24};
    const auto stream{Stream(7, MAX_SIZE, 3000)};
    std::set<std::vector<uint8_t>> distinct;
    size_t near_seed{0};
    for (const auto& input : stream) {
        ASSERT_LE(input.size(), MAX_SIZE);
        distinct.insert(input);
        // Mutated seeds keep most of a seed's bytes; random strings almost never start with "{" or "[".
        if (!input.empty() && (input[0] == '{' || input[0] == '[')) ++near_seed;
    }
    EXPECT_GT(distinct.size(), stream.size() * 3 / 4);
    EXPECT_GT(near_seed, stream.size() / 4);
}

TEST(InputGeneratorTest, WorksWithoutSeeds)
{
    InputGenerator generator{5, {}, 64};
    std::set<std::vector<uint8_t>> distinct;
    for (int i{0}; i < 200; ++i) {
        const auto input{generator.Next()};
        ASSERT_LE(input.size(), 64U);
        distinct.insert(input);
    }
    EXPECT_GT(distinct.size(), 150U);
}

} // namespace
