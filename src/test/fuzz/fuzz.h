// Fuzz targets: functions over one byte span that must neither crash nor
// break an invariant (checked with `Assert`) for any input.
//
// A target lives in its own file and registers itself with FUZZ_TARGET:
//
//     FUZZ_TARGET(hex, .seeds = {"00ff", " 0a 0B"})
//     {
//         const std::string_view text{fuzz::AsText(buffer)};
//         ...
//     }
//
// The options after the name are designated initializers of TargetOptions.
// Two drivers run the registered targets: the libFuzzer program of the clang
// FUZZ build, and a GoogleTest case in the normal build that feeds each target
// a few thousand deterministic random and mutated inputs.
//
// Thread-safety: targets register during static initialization; the registry
// is read-only afterwards. A target runs on one thread at a time.
#ifndef QUENTA_TEST_FUZZ_FUZZ_H
#define QUENTA_TEST_FUZZ_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

using FuzzBufferType = std::span<const uint8_t>;
using TargetFunction = void (*)(FuzzBufferType);

struct TargetOptions {
    /**
     * Inputs the mutation test starts from: a few small valid (or nearly
     * valid) inputs that lead the mutations into the deeper paths. Any bytes.
     */
    std::vector<std::string> seeds{};
};

struct Target {
    TargetFunction function;
    TargetOptions options;
};

/** Every registered target by name. */
const std::map<std::string, Target, std::less<>>& Targets();

/** Adds a target; a name may be registered once. Returns true, for use in a static initializer. */
bool RegisterTarget(std::string_view name, TargetFunction function, TargetOptions options);

/** The input as text (bytes unchanged). */
inline std::string_view AsText(FuzzBufferType buffer)
{
    return {reinterpret_cast<const char*>(buffer.data()), buffer.size()};
}

/** The input as std::byte. */
inline std::span<const std::byte> AsBytes(FuzzBufferType buffer) { return std::as_bytes(buffer); }

} // namespace fuzz

/** Defines and registers the fuzz target `name`; the body sees the input as `buffer`. */
#define FUZZ_TARGET(name, ...)                                                                                         \
    static void name##_fuzz_target(fuzz::FuzzBufferType buffer);                                                       \
    [[maybe_unused]] static const bool name##_fuzz_target_registered{                                                  \
        fuzz::RegisterTarget(#name, name##_fuzz_target, fuzz::TargetOptions{__VA_ARGS__})};                            \
    static void name##_fuzz_target(fuzz::FuzzBufferType buffer)

#endif // QUENTA_TEST_FUZZ_FUZZ_H
