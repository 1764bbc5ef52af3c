#include <util/rbf.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct FakeInput {
    uint32_t nSequence;
};

struct FakeTransaction {
    std::vector<FakeInput> vin;
};

TEST(RbfTest, SignalsReplaceability)
{
    struct Case {
        std::vector<uint32_t> sequences;
        bool replaceable;
    };
    const std::vector<Case> cases{
        {{}, false},
        {{0xffffffff}, false},
        {{0xfffffffe}, false},
        {{0xfffffffd}, true},
        {{0}, true},
        {{0xffffffff, 0xfffffffe, 0xfffffffd}, true},
        {{0xffffffff, 0xfffffffe}, false},
    };
    for (const auto& c : cases) {
        FakeTransaction tx;
        for (const uint32_t sequence : c.sequences) tx.vin.push_back({sequence});
        EXPECT_EQ(SignalsReplaceability(tx), c.replaceable) << c.sequences.size();
    }
    EXPECT_EQ(MAX_RBF_SEQUENCE, 0xfffffffdu);
}

} // namespace
