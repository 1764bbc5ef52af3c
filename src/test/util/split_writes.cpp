#include <test/util/split_writes.h>

namespace test {

std::vector<unsigned char> Bytes(std::string_view text)
{
    return {text.begin(), text.end()};
}

const std::vector<std::vector<size_t>>& SplitPatterns()
{
    static const std::vector<std::vector<size_t>> patterns{
        {SIZE_MAX}, {1}, {0, 1}, {7}, {8}, {9}, {55}, {56}, {63}, {64}, {65}, {111}, {112}, {127}, {128}, {129},
        {135}, {136}, {137}, {1, 63, 64, 65, 0, 2}, {3, 128, 5, 200, 13},
    };
    return patterns;
}

} // namespace test
