// The ring-buffered file reader under arbitrary sequences of reads, skips,
// searches, rewinds and read limits, checked against the plain bytes of the
// file: every byte handed out is the file's byte at that position, a rewind to
// within the limit behind the furthest position reached always succeeds, and a
// failure happens only where the file or the read limit ends.
#include <streams.h>
#include <test/fuzz/data_provider.h>
#include <test/fuzz/fuzz.h>
#include <util/check.h>

#include <algorithm>
#include <cstdio>
#include <ios>
#include <limits>
#include <string>
#include <vector>

FUZZ_TARGET(buffered_file, .seeds = {std::string("\x10\x04\x00\x05\x01\x03\x02\x07\x03\x41", 10) + std::string(40, 'A') + "B"})
{
    fuzz::DataProvider provider{buffer};
    const uint64_t buf_size{provider.ConsumeIntegralInRange<uint64_t>(1, 64)};
    const uint64_t rewind_limit{provider.ConsumeIntegralInRange<uint64_t>(0, buf_size - 1)};
    const size_t ops{provider.ConsumeIntegralInRange<size_t>(0, 40)};
    std::vector<uint8_t> ops_bytes{provider.ConsumeBytes(ops * 2)};
    std::vector<uint8_t> data{provider.ConsumeRemainingBytes()};
    if (data.empty()) return;
    AutoFile file{fmemopen(data.data(), data.size(), "rb")};
    if (file.IsNull()) return;
    BufferedFile reader{file, buf_size, rewind_limit};

    uint64_t limit{std::numeric_limits<uint64_t>::max()};
    // Refills keep the bytes within the rewind limit behind the furthest position reached.
    uint64_t furthest{0};
    fuzz::DataProvider op_provider{ops_bytes};
    while (op_provider.RemainingBytes() > 0) {
        const uint64_t pos{reader.GetPos()};
        const uint8_t arg{op_provider.ConsumeIntegral<uint8_t>()};
        // Reads stop at whichever comes first: the end of the file or the limit.
        const uint64_t end{std::min<uint64_t>(limit, data.size())};
        op_provider.CallOneOf(
            [&] {
                std::vector<std::byte> out(arg % 20);
                try {
                    reader.read(out);
                } catch (const std::ios_base::failure&) {
                    Assert(pos + out.size() > end);
                    return;
                }
                Assert(pos + out.size() <= end);
                Assert(std::ranges::equal(out, std::as_bytes(std::span{data}).subspan(pos, out.size())));
                Assert(reader.GetPos() == pos + out.size());
            },
            [&] {
                const uint64_t target{pos + arg % 32};
                try {
                    reader.SkipTo(target);
                } catch (const std::ios_base::failure&) {
                    Assert(target > end);
                    return;
                }
                Assert(reader.GetPos() == target);
            },
            [&] {
                const uint64_t target{pos >= arg % 24 ? pos - arg % 24 : 0};
                const bool moved{reader.SetPos(target)};
                if (furthest - target <= rewind_limit) Assert(moved);
                if (moved) Assert(reader.GetPos() == target);
            },
            [&] {
                const std::byte wanted{static_cast<std::byte>(arg % 4 + 'A')};
                const auto rest{std::as_bytes(std::span{data}).subspan(std::min<size_t>(pos, data.size()))};
                const auto found{std::find(rest.begin(), rest.end(), wanted)};
                const uint64_t at{pos + static_cast<uint64_t>(found - rest.begin())};
                try {
                    reader.FindByte(wanted);
                } catch (const std::ios_base::failure&) {
                    Assert(found == rest.end() || at >= limit);
                    return;
                }
                Assert(found != rest.end() && at < limit && reader.GetPos() == at);
            },
            [&] {
                limit = arg == 0 ? std::numeric_limits<uint64_t>::max() : pos + arg % 16;
                reader.SetLimit(limit);
            });
        furthest = std::max(furthest, reader.GetPos());
        if (reader.eof()) Assert(reader.GetPos() == data.size());
    }
}
