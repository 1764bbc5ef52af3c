#include <node/coins_view_args.h>

#include <common/args.h>
#include <txdb_coins.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace node {

void ReadCoinsViewArgs(const ArgsManager& args, CoinsViewOptions& options)
{
    if (const std::optional<int64_t> value{args.GetOptionalInt<int64_t>("-dbbatchsize")}) {
        // A negative size would turn into an enormous one.
        options.batch_write_bytes = static_cast<size_t>(std::max<int64_t>(*value, 0));
    }
    if (const std::optional<int> value{args.GetOptionalInt<int>("-dbcrashratio")}) {
        options.simulate_crash_ratio = std::max(*value, 0);
    }
}

} // namespace node
